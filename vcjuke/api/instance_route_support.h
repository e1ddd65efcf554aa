// Steps shared by the routes below /api/v1/bot/i/:instanceId/: the
// privilege refusal, the action quota and the plug-in forwards.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth.h"
#include "model/user.h"
#include "router/http.h"
#include "util/plugin_http_client.h"

namespace vcjuke {

// When the session's user lacks `privilege`: logs `refusal` followed by the
// session's user name on the instance (DEBUG), answers 403 and returns
// true. Returns false, writing nothing, when the user holds it.
bool RefusedWithout(router::ResponseWriter& w, AuthenticatedInstanceRequest& r, Privilege privilege,
                    const char* refusal);

// Takes one action of the instance's quota. When the quota is used up,
// answers {"success": false, "error": "Too many actions."} and returns
// false.
bool TakeAction(router::ResponseWriter& w, BotInstance& instance);

// Logs "Invalid URL: <url>" on the instance (INFO), the URL cut as
// LoggedUserText cuts it and, when it is past the bound, followed by why:
// an over-long URL is refused before it is fetched, kept or logged whole.
void LogInvalidUrl(BotInstance& instance, std::string_view url);

// Sends a request to the plug-in of the instance's client at
// "http://<Host>:<Port><path>" and returns the reply body (whatever its
// status), or nothing when it cannot be built or sent, or no reply came
// within `timeout`. Runs on the calling thread.
std::optional<std::string> ForwardToPlugin(BotInstance& instance, HttpRequest request,
                                           const std::string& path);

}  // namespace vcjuke
