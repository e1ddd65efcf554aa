// Starting and stopping playback on one instance (PRIV_PLAYBACK for all):
//   POST playUrl?url=&plugin=&title=   an http(s) URL, or one sealed by a
//                                      search plug-in; not added to the library
//   POST play/byId/:id                 a library item; leaves any playlist
//   POST play/byList/:playlistId/:index  an entry of a playlist, which then
//                                      goes on; unknown playlist or index: 404
//   POST playNext, playPrevious, stop
// (paths below /api/v1/bot/i/:instanceId/). A start runs BotInstance::Play
// on the request's thread and answers once the source is open: {"success":
// true}, or {"success": false} when it was refused (action quota) or could
// not be opened.
#pragma once

#include "api/auth.h"

namespace vcjuke {

void apiInstancePlayUrl(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstancePlayById(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstancePlayNext(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstancePlayPrevious(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstancePlayByList(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceStop(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

}  // namespace vcjuke
