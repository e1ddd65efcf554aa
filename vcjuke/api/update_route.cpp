#include "api/update_route.h"

#include <atomic>

#include "api/auth.h"
#include "http/reply.h"

namespace vcjuke {

namespace {
std::atomic<UpdateRunner> g_update_runner{nullptr};
}

void SetUpdateRunner(UpdateRunner runner) {
    g_update_runner = runner;
}

void apiUpdate(router::ResponseWriter& w, router::Request& r, const router::Params&) {
    // Replacing the executable is the administrator's decision alone.
    if (!RequestCarriesAdminToken(r)) return WriteStatusReply(w, 401);
    UpdateRunResult result;
    if (UpdateRunner run = g_update_runner.load()) result = run();
    // The page tells the administrator what happened, so the reply says it.
    if (result.error) return WriteJsonBody(w, FixedErrorJson(*result.error));
    WriteJsonBody(w, result.installed ? R"({"success": true, "installed": true})"
                                      : R"({"success": true, "installed": false})");
}

void RegisterUpdateRoute(router::Router& r) {
    r.POST("/api/v1/update", apiUpdate);
}

}  // namespace vcjuke
