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
    if (UpdateRunner run = g_update_runner.load()) run();
    WriteJsonBody(w, kJsonSuccess);
}

void RegisterUpdateRoute(router::Router& r) {
    r.POST("/api/v1/update", apiUpdate);
}

}  // namespace vcjuke
