// The web API of a real program as the browser application uses it, for the
// end-to-end suites: the bot's identifier, an administrator's login, the
// bot's only instance, and requests carrying the session. Not thread-safe:
// one per suite, used from the test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clientlink/standin_support.h"
#include "http/test_server.h"

namespace vcjuke::e2e {

using Response = webtest::http::response<webtest::http::string_body>;
using clientlink_test::Json;

class WebSession {
public:
    // The program's base directory and web port.
    WebSession(std::string base, std::uint16_t webPort) : base_(std::move(base)), port_(webPort) {}

    // One request; nothing while the program does not answer. The session
    // goes along when logged in and `headers` is empty.
    std::optional<Response> Fetch(const std::string& method, const std::string& target,
                                  const std::string& body = {},
                                  const std::string& headers = {}) const;
    // A request that must answer 200 (a test failure otherwise), as JSON.
    Json FetchJson(const std::string& method, const std::string& target,
                   const std::string& body = {}) const;

    // Waits up to `timeout` for the web server, then logs in as "admin" with
    // the first start's password and finds the bot's only instance (by its
    // client directory). Fails the test when any step fails.
    void LogIn(std::chrono::milliseconds timeout);
    // Forgets the session (a new program must be logged in again).
    void LogOut() { token_.clear(); }

    // A route of the instance: "/api/v1/bot/i/<id>" + `suffix`.
    std::string Instance(const std::string& suffix) const;
    Json Status() const { return FetchJson("GET", Instance("/status")); }

    const std::string& botId() const { return botId_; }
    const std::string& instanceId() const { return instanceId_; }
    // The stand-in client's record directory of the instance.
    std::string Records() const;

private:
    std::string base_;
    std::uint16_t port_;
    std::string token_, botId_, instanceId_;
};

}  // namespace vcjuke::e2e
