// The update route: POST /api/v1/update runs one self-update and answers
// once the run has ended, saying what it found: {"success": true,
// "installed": true} when it put a newer release in place (the program then
// needs a restart), {"success": true, "installed": false} when there was
// none, {"success": false, "error": "<text>"} when the run failed. The run
// also logs its outcome in the process log. Only a request carrying the
// admin token may start a run (401 otherwise).
#pragma once

#include <optional>
#include <string>

#include "router/handle.h"
#include "router/router.h"

namespace vcjuke {

// What one self-update run did.
struct UpdateRunResult {
    bool installed = false;
    std::optional<std::string> error;  // set when the run failed
};

// One self-update run, serialised with every other run; returns when it
// has ended.
using UpdateRunner = UpdateRunResult (*)();

// Installs the run the route starts. The program installs it once, before
// the web server starts; without one the route starts nothing and answers
// that nothing was installed.
void SetUpdateRunner(UpdateRunner runner);

void apiUpdate(router::ResponseWriter& w, router::Request& r, const router::Params&);

void RegisterUpdateRoute(router::Router& r);

}  // namespace vcjuke
