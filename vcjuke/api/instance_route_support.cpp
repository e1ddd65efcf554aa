/*
 * Shared steps for instance handlers. The two checks write the refusal themselves and return
 * opposite senses: RefusedWithout gives true to stop, TakeAction gives false. In both cases the
 * caller must return without writing again.
 */
#include "api/instance_route_support.h"

#include "clientlink/plugin_requests.h"
#include "http/reply.h"
#include "core/log.h"
#include "instance/bot_instance.h"
#include "util/url_check.h"

namespace vcjuke {

bool RefusedWithout(router::ResponseWriter& w, AuthenticatedInstanceRequest& r, Privilege privilege,
                    const char* refusal) {
    if (User::HasPrivilege(&r.SessionUser, privilege)) return false;
    r.Instance->Log(LOG_DEBUG, refusal, r.Session.Username);
    WriteStatusReply(w, 403);
    return true;
}

bool TakeAction(router::ResponseWriter& w, BotInstance& instance) {
    if (instance.AccountAction()) return true;
    WriteJsonBody(w, FixedErrorJson("Too many actions."));
    return false;
}

void LogInvalidUrl(BotInstance& instance, std::string_view url) {
    const std::string why = UrlTooLong(url) ? " (" + UrlTooLongReason(url) + ")" : "";
    instance.Log(LOG_INFO, "Invalid URL: " + LoggedUserText(url) + why);
}

std::optional<std::string> ForwardToPlugin(BotInstance& instance, HttpRequest request,
                                           const std::string& path) {
    // Built once, on the first call, then shared by the threads of all later requests.
    static PluginHttpClient client;
    // Replaces whatever URL the caller left in the request; its other fields go out as given.
    request.url = PluginUrl(instance.Host, instance.Port, path);
    HttpResult result = client.Perform(request);
    if (!result.ok()) return std::nullopt;
    return std::move(result.response->body);
}

}  // namespace vcjuke
