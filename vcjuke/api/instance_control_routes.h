// Small control and read routes of one instance:
//   POST volume/set/:volume  0..100 (PRIV_PLAYBACK); not a decimal number: 404
//   POST volume/up, volume/down  +-5 within 0..100 (PRIV_PLAYBACK, one action)
//   POST shuffle/:val, repeat/:val  on for "1", off for anything else
//   GET  recent  the recently played item identifiers
//   GET  log     the instance's 100-slot ring log, oldest first (one action)
// (paths below /api/v1/bot/i/:instanceId/). A used-up action quota answers
// {"success": false, "error": "Too many actions."}. Every handler runs on
// the request's thread.
#pragma once

#include "api/auth.h"

namespace vcjuke {

void apiInstanceVolumeSet(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceVolumeUp(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceVolumeDown(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceShuffle(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceRepeat(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceRecent(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// The ring is copied under its lock and written after releasing it, so
// log writers of the instance never wait for a slow client.
void apiInstanceLog(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

}  // namespace vcjuke
