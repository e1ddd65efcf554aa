// The live web stream routes of an instance: a short-lived stream token for
// the logged-in user, and the stream itself, which an audio element opens
// with that token in its path (it cannot send a bearer header).
//
//   POST /api/v1/bot/i/:instanceId/streamToken   (auth, instance; PRIV_LOGIN)
//        {"success": true, "token": "<transit token of purpose stream>"}; 403
//   GET  /api/v1/bot/i/:instanceId/stream/:token (no wrapper)
//        "audio/ogg; codecs=opus" without end; 404 while EnableWebStream is
//        off or for an unknown instance (another bot's counts as unknown);
//        403 for a token that is undecodable, 30 s old or older, of an
//        unknown bot, or not signed for the stream.
//
// A stream request occupies its connection thread while it listens; it ends
// when the client leaves (the next page fails to go out), when the listener
// falls too far behind, or when the instance is deleted.
#pragma once

#include "api/auth.h"
#include "router/handle.h"
#include "router/router.h"

namespace vcjuke {

void apiInstanceStreamToken(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceStream(router::ResponseWriter& w, router::Request& r, const router::Params& ps);

void RegisterStreamRoutes(router::Router& r);

}  // namespace vcjuke
