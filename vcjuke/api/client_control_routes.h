// The voice-chat client of one instance:
//   POST spawn, respawn, kill   start, restart, stop it (PRIV_STARTSTOP; one
//                               action each)
//   POST avatar, DELETE avatar  set (the first 1 MiB of the body) or remove
//                               the client's avatar (PRIV_EDITBOT)
//   GET  channels               the channels and clients the client sees
// (paths below /api/v1/bot/i/:instanceId/). The avatar and channel routes
// forward to the instance's plug-in and answer its reply body unchanged;
// every forward has a time-out, so an unresponsive plug-in cannot hold the
// request for ever. Every handler runs on the request's thread; spawn
// starts the client on a thread of its own and answers at once.
#pragma once

#include <chrono>
#include <cstdint>

#include "api/auth.h"

namespace vcjuke {

// What reaches the plug-in of an avatar upload; the rest is dropped.
inline constexpr std::uint64_t kAvatarBytes = 1048576;
inline constexpr std::chrono::seconds kAvatarUploadTimeout{30};
inline constexpr std::chrono::seconds kPluginForwardTimeout{5};

void apiInstanceSpawn(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceRespawn(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceKill(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceDeleteAvatar(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceUploadAvatar(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceChannels(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

}  // namespace vcjuke
