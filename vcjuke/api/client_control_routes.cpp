#include "api/client_control_routes.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "api/instance_route_support.h"
#include "core/config.h"
#include "http/reply.h"
#include "http/request_body.h"
#include "instance/bot_instance.h"
#include "util/guarded_thread.h"

namespace vcjuke {

namespace {

bool Configured(BotInstance& instance) {
    std::lock_guard lock(instance.MutexInstance);
    return !instance.ServerHost.empty() && instance.ServerPort != 0 && !instance.Nick.empty();
}

// The body the plug-in answered, or `failure` when it did not.
void AnswerForward(router::ResponseWriter& w, const std::optional<std::string>& reply,
                   const char* failure) {
    if (reply) return WriteJsonBody(w, *reply);
    WriteJsonBody(w, FixedErrorJson(failure));
}

}  // namespace

void apiInstanceSpawn(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_STARTSTOP, "User may not spawn")) return;
    if (!Configured(*r.Instance)) {
        return WriteJsonBody(w, FixedErrorJson("Instance not configured properly. Need at least "
                                               "host/ip, port and nickname."));
    }
    if (!TakeAction(w, *r.Instance)) return;
    // Start returns only when the client ends; a running client makes it
    // log "Already online." and return (a first run's client then stays up).
    GuardedThread("Client start", [instance = r.Instance] { instance->Start(); }).detach();
    WriteJsonBody(w, kJsonSuccess);
}

void apiInstanceRespawn(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_STARTSTOP, "User may not respawn")) return;
    if (!TakeAction(w, *r.Instance)) return;
    // The client's end starts the new one.
    WriteJsonBody(w, r.Instance->Kill(true) ? kJsonSuccess : kJsonFailure);
    r.Instance->Logf(LOG_INFO, "RESPAWN [%s] OK", r.Session.Username.c_str());
}

void apiInstanceKill(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_STARTSTOP, "User may not start")) return;
    if (!TakeAction(w, *r.Instance)) return;
    const bool killed = r.Instance->Kill(false);
    WriteJsonBody(w, killed ? kJsonSuccess : kJsonFailure);
    r.Instance->Logf(LOG_INFO, killed ? "KILL [%s] OK" : "KILL [%s] FAILED",
                     r.Session.Username.c_str());
}

void apiInstanceDeleteAvatar(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_EDITBOT, "User may not edit bot")) return;
    if (!r.Instance->Running) return WriteJsonBody(w, FixedErrorJson("Instance not running."));
    HttpRequest request;
    request.method = "DELETE";
    request.timeout = kPluginForwardTimeout;
    AnswerForward(w, ForwardToPlugin(*r.Instance, std::move(request), "/api/v1/avatar"),
                  "Could not delete avatar.");
}

void apiInstanceUploadAvatar(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    if (RefusedWithout(w, r, PRIV_EDITBOT, "User may not edit bot")) return;
    if (!r.Instance->Running) return WriteJsonBody(w, FixedErrorJson("Instance not running."));
    // The whole request is taken in before the plug-in is asked, so that a
    // slow client never holds the plug-in's connection; beyond the first
    // MiB it is dropped (bounded by the upload limit).
    std::error_code ec;
    std::optional<std::string> image = ReadBodyPrefix(
        r.Request, kAvatarBytes,
        std::max<std::uint64_t>(kAvatarBytes, static_cast<std::uint64_t>(Config().UploadLimit)),
        ec);
    if (!image) return WriteJsonBody(w, FixedErrorJson("Could not upload."));
    HttpRequest request;
    request.method = "POST";
    request.body = std::move(*image);
    request.timeout = kAvatarUploadTimeout;
    AnswerForward(w, ForwardToPlugin(*r.Instance, std::move(request), "/api/v1/avatar"),
                  "Could not upload.");
}

void apiInstanceChannels(router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
    std::optional<std::string> reply;
    if (r.Instance->Running) {
        HttpRequest request;
        request.method = "GET";
        request.timeout = kPluginForwardTimeout;
        reply = ForwardToPlugin(*r.Instance, std::move(request), "/api/v1/channels");
    }
    WriteJsonBody(w, reply ? *reply : "[]");
}

}  // namespace vcjuke
