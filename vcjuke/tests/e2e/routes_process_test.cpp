// The web interface of the real program: it listens on the configured
// port, finds its only bot, logs the first administrator in and serves the
// application's pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/test_server.h"
#include "support/bot_process.h"
#include "support/shell.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::uint16_t FreeLoopbackPort() {
    webtest::net::io_context ioc;
    webtest::tcp::acceptor a(
        ioc, webtest::tcp::endpoint(webtest::net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// The reply, or none while nothing listens.
std::optional<webtest::http::response<webtest::http::string_body>> TryFetch(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view headers = {}, std::string_view body = {}) {
    try {
        return webtest::Fetch(port, method, target, headers, body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST(RunningBotWeb, ServesLoginAndPagesOnTheConfiguredPort) {
    TempDir dir;
    LinkBotBinary(dir.path());
    const std::uint16_t port = FreeLoopbackPort();
    WriteFile(dir.path() + "/config.ini",
              InstallationConfig(dir.path()) + "ListenPort = " + std::to_string(port) + "\n");
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());

    std::optional<webtest::http::response<webtest::http::string_body>> botId;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        botId = TryFetch(port, "GET", "/api/v1/botId");
        if (botId && botId->body().find("null") == std::string::npos) break;
    }
    ASSERT_TRUE(botId) << bot.out() << bot.err();
    auto answer = nlohmann::json::parse(botId->body());
    ASSERT_TRUE(answer["defaultBotId"].is_string()) << botId->body();
    const std::string id = answer["defaultBotId"];

    auto login = TryFetch(
        port, "POST", "/api/v1/bot/login", {},
        nlohmann::json{{"username", "admin"}, {"password", "wicker"}, {"botId", id}}.dump());
    ASSERT_TRUE(login);
    ASSERT_EQ(login->result_int(), 200) << login->body();
    auto reply = nlohmann::json::parse(login->body());
    EXPECT_EQ(reply["botId"], id);

    auto me = TryFetch(port, "GET", "/api/v1/bot/user",
                       "Authorization: Bearer " + reply["token"].get<std::string>() + "\r\n");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(me->body())["username"], "admin");

    auto wrong = TryFetch(
        port, "POST", "/api/v1/bot/login", {},
        nlohmann::json{{"username", "admin"}, {"password", "guess"}, {"botId", id}}.dump());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->result_int(), 401);

    auto page = TryFetch(port, "GET", "/", "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200);
    EXPECT_EQ((*page)["Content-Encoding"], "gzip");
    EXPECT_THAT(webtest::Gunzip(page->body()), HasSubstr("/js/base.js"));

    auto deep = TryFetch(port, "GET", "/settings");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->result_int(), 301);
    EXPECT_EQ((*deep)["Location"], "/#/settings");

    bot.Signal(SIGTERM);
    ProcessResult end = bot.Wait(15s);
    EXPECT_TRUE(end.exited) << end.err;
}

TEST(RunningBotWeb, ListensOnLoopbackPort8087ByDefault) {
    TempDir dir;
    LinkBotBinary(dir.path());
    WriteFile(dir.path() + "/config.ini", InstallationConfig(dir.path()));
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());
    std::optional<webtest::http::response<webtest::http::string_body>> reply;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        reply = TryFetch(8087, "GET", "/api/v1/botId");
        if (reply && reply->body().find("null") == std::string::npos) break;
    }
    ASSERT_TRUE(reply) << bot.err();
    EXPECT_EQ(reply->result_int(), 200);
    // This bot answered, not some other program on the port.
    auto id = nlohmann::json::parse(reply->body(), nullptr, false).value("defaultBotId", "");
    EXPECT_TRUE(PathExists(dir.path() + "/data/db/" + id + ".sqlite")) << reply->body();
    EXPECT_THAT(ReadFile(dir.path() + "/config.ini"), HasSubstr("ListenHost = '127.0.0.1'"));
    bot.Signal(SIGTERM);
    EXPECT_TRUE(bot.Wait(15s).exited);
}

// Output of a shell command.
std::string ShellOutput(const std::string& command) { return RunShell(command).output; }

TEST(RunningBotWeb, ServesHttpsWithTheConfiguredCertificate) {
    TempDir dir;
    LinkBotBinary(dir.path());
    ASSERT_EQ(std::system(("cd " + dir.path() +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 "
                           ">/dev/null 2>&1")
                              .c_str()),
              0);
    const std::uint16_t port = FreeLoopbackPort();
    WriteFile(dir.path() + "/config.ini",
              InstallationConfig(dir.path()) + "ListenPort = " + std::to_string(port) +
                  "\nUseSSL = true\nSSLCertFile = \"cert.pem\"\nSSLKeyFile = \"key.pem\"\n");
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/botId";
    std::string reply;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        reply = ShellOutput("curl -sk --max-time 5 " + url);
        if (reply.find("defaultBotId\":\"") != std::string::npos) break;
    }
    EXPECT_THAT(reply, HasSubstr("defaultBotId\":\"")) << bot.err();
    // Plain HTTP on the same port gets no API answer.
    EXPECT_THAT(ShellOutput("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) +
                            "/api/v1/botId"),
                ::testing::Not(HasSubstr("defaultBotId")));

    bot.Signal(SIGTERM);
    EXPECT_TRUE(bot.Wait(15s).exited);
}


}  // namespace
}  // namespace vcjuke::testing
