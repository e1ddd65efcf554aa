// The routes below /api/v1/bot/i/:instanceId/ that control one instance:
// status and settings, volume, shuffle, repeat, recent and log, playback,
// client control, seek and queue. Each is wrapped in auth(instance(...)),
// so it answers 401/403 for the session and 404 for an instance the
// session's bot does not have, before its handler runs.
#pragma once

#include "router/router.h"

namespace vcjuke {

void RegisterInstanceRoutes(router::Router& r);

}  // namespace vcjuke
