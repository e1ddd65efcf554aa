// Seeking and the queue of one instance:
//   POST  seek/:val             to val percent (0..100) of the current track;
//                               one action of the quota
//   GET   queue                 the queued item identifiers, front first
//   PATCH queue                 replaces the queue by a JSON array of at most
//                               100 identifiers (PRIV_ADMINQUEUE)
//   POST  queue/append/:uuid    a library item at the end (PRIV_ENQUEUE; not
//                               a folder); starts the queue when nothing plays
//   POST  queue/prepend/:uuid   a library item in front (PRIV_ENQUEUE)
// (paths below /api/v1/bot/i/:instanceId/). Every handler runs on the
// request's thread.
#pragma once

#include "api/auth.h"

namespace vcjuke {

// A value that is no number, or not finite, answers {"success": false}.
void apiInstanceSeek(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceQueue(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceSetQueue(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
// A full queue answers {"success": false} and logs "... NOK".
void apiInstanceQueueAppend(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);
void apiInstanceQueuePrepend(router::ResponseWriter& w, AuthenticatedInstanceRequest& r);

}  // namespace vcjuke
