// An in-process web interface over real loopback sockets: a temporary base
// directory with the global database, two bots ("A" with alias "radio" and
// "B") with users, the configured signing key and admin token, and the
// route table served on an ephemeral port.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/route_table.h"
#include "api/session_token.h"
#include "http/test_server.h"
#include "instance/bot.h"
#include "support/bot_process.h"

namespace vcjuke::routestest {

// The admin token of the fixture: 16 bytes as 24 Base64 characters.
inline constexpr const char* kAdminToken = "MDEyMzQ1Njc4OWFiY2RlZg==";

struct TestUser {
    std::string id;
    std::string name;
    std::string password;
};

class RouteFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the route table (after the test changed options_) and serves
    // it. `extra` may add routes first.
    void Serve(const std::function<void(router::Router&)>& extra = {});
    std::uint16_t Port() const { return server_->Port(); }
    // Stops the server: returns once every connection has ended.
    void StopServer() { server_.reset(); }

    webtest::http::response<webtest::http::string_body> Get(const std::string& target,
                                                            const std::string& headers = {});
    webtest::http::response<webtest::http::string_body> Post(const std::string& target,
                                                             const std::string& body,
                                                             const std::string& headers = {});

    // A signed session token of a user of a bot, issued at `issuedAt`.
    std::string SessionToken(const Bot& bot, const TestUser& user, std::int64_t issuedAt);
    static std::string Bearer(const std::string& token) {
        return "Authorization: Bearer " + token + "\r\n";
    }

    std::shared_ptr<Bot> AddBot(const std::string& alias);
    TestUser AddUser(Bot& bot, const std::string& name, std::int64_t privileges);
    // The bot's ring-log messages.
    static std::vector<std::string> Messages(const Bot& bot);

    testing::TempDir dir_;
    RouteTableOptions options_;
    // Lines the page handlers logged (written from the server's threads).
    std::vector<std::string> ProcessLog();
    std::shared_ptr<Bot> botA_, botB_;
    TestUser adminA_, userA_, userB_;

private:
    std::mutex logMutex_;
    std::vector<std::string> processLog_;
    std::unique_ptr<webtest::RunningServer> server_;
};

}  // namespace vcjuke::routestest
