// The update route: POST /api/v1/update runs one self-update and answers
// {"success": true} once the run has ended, whatever it found; the run
// reports its outcome in the process log itself. Only a request carrying
// the admin token may start a run (401 otherwise).
#pragma once

#include "router/handle.h"
#include "router/router.h"

namespace vcjuke {

// One self-update run, serialised with every other run; returns when it
// has ended.
using UpdateRunner = void (*)();

// Installs the run the route starts. The program installs it once, before
// the web server starts; without one the route starts nothing.
void SetUpdateRunner(UpdateRunner runner);

void apiUpdate(router::ResponseWriter& w, router::Request& r, const router::Params&);

void RegisterUpdateRoute(router::Router& r);

}  // namespace vcjuke
