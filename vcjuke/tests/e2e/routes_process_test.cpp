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
#include "support/reserved_port.h"
#include "support/shell.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The reply, or none while nothing listens.
std::optional<webtest::http::response<webtest::http::string_body>> TryFetch(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view headers = {}, std::string_view body = {}) {
    // Whatever exception the fetch throws becomes an empty optional, so a polling loop can call
    // this before the bot listens and simply try again. After a loop the optional has to be
    // asserted before it is read.
    try {
        return webtest::Fetch(port, method, target, headers, body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each step feeds the next: the polled bot id goes into the login body, and the token from the
// login reply goes into the request for the user.
TEST(RunningBotWeb, ServesLoginAndPagesOnTheConfiguredPort) {
    // Declared before the process, so the directory is destroyed after it and the bot does not
    // lose its files while its object still exists.
    TempDir dir;
    LinkBotBinary(dir.path());
    const std::uint16_t port = ReservedLoopbackPort();
    WriteFile(dir.path() + "/config.ini",
              InstallationConfig(dir.path()) + "ListenPort = " + std::to_string(port) + "\n");
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());

    // Lives outside the loop so that the last reply is still there for the assertions.
    std::optional<webtest::http::response<webtest::http::string_body>> botId;
    // Polls for up to 20 seconds. The pause sits in the loop's increment, so a break skips it.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        botId = TryFetch(port, "GET", "/api/v1/botId");
        // A server that answers before it has a bot to name sends null, which counts as not ready.
        // If the time runs out in that state, the assertion on the optional passes and the
        // is_string check is the one that fails.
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

    // Headers are handed over as raw lines, so the string has to bring its own line ending.
    auto me = TryFetch(port, "GET", "/api/v1/bot/user",
                       "Authorization: Bearer " + reply["token"].get<std::string>() + "\r\n");
    ASSERT_TRUE(me);
    EXPECT_EQ(me->result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(me->body())["username"], "admin");

    // The same request with only the password changed: the 401 shows that the 200 above depended
    // on the password.
    auto wrong = TryFetch(
        port, "POST", "/api/v1/bot/login", {},
        nlohmann::json{{"username", "admin"}, {"password", "guess"}, {"botId", id}}.dump());
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->result_int(), 401);

    // With gzip accepted the body arrives compressed, so it has to be unpacked before its text can
    // be searched.
    auto page = TryFetch(port, "GET", "/", "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->result_int(), 200);
    EXPECT_EQ((*page)["Content-Encoding"], "gzip");
    EXPECT_THAT(webtest::Gunzip(page->body()), HasSubstr("/js/base.js"));

    // A path of the application opened directly is sent to the root page with the path behind the
    // '#', a part that browsers keep to themselves and do not send to the server.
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
    // No ListenPort is added here, so the bot takes its default. That port is fixed, unlike the
    // reserved ones of the other tests, and has to be free on the machine.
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
    // The id must name a database file inside this test's own directory, which an answer from a
    // different installation would not do.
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
    // Makes a self-signed certificate for one day. -nodes leaves the key without a passphrase,
    // which nobody could type in here, and the cd puts both files where the relative names in the
    // configuration expect them. A missing openssl ends the test at this point.
    ASSERT_EQ(std::system(("cd " + dir.path() +
                           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 "
                           ">/dev/null 2>&1")
                              .c_str()),
              0);
    const std::uint16_t port = ReservedLoopbackPort();
    WriteFile(dir.path() + "/config.ini",
              InstallationConfig(dir.path()) + "ListenPort = " + std::to_string(port) +
                  "\nUseSSL = true\nSSLCertFile = \"cert.pem\"\nSSLKeyFile = \"key.pem\"\n");
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/botId";
    std::string reply;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        // -k accepts the self-signed certificate, and the time limit keeps one hanging connection
        // from using up the whole wait.
        reply = ShellOutput("curl -sk --max-time 5 " + url);
        // The match includes the opening quote of the value, so a null id does not end the wait.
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

// Anyone who knows the bot's identifier (GET /api/v1/botId tells it) may
// fail to log in, from many addresses and with names as long as the body:
// each failure adds a line of its own to the log, but only a short one.
TEST(RunningBotWeb, FailedLoginsWithLongNamesGrowTheLogByLittle) {
    TempDir dir;
    LinkBotBinary(dir.path());
    const std::uint16_t port = ReservedLoopbackPort();
    WriteFile(dir.path() + "/config.ini",
              InstallationConfig(dir.path()) + "ListenPort = " + std::to_string(port) + "\n");
    ChildProcess bot({dir.path() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, dir.path());
    std::string id;
    // The loop ends as soon as an id is found. The continue below still runs the pause, because
    // that is the loop's increment.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         id.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
        auto reply = TryFetch(port, "GET", "/api/v1/botId");
        if (!reply) continue;
        // Parsing without exceptions gives a discarded value for a bad body, which is not an
        // object. A missing key is read as null and so is not a string either.
        auto answer = nlohmann::json::parse(reply->body(), nullptr, false);
        if (answer.is_object() && answer["defaultBotId"].is_string()) id = answer["defaultBotId"];
    }
    ASSERT_FALSE(id.empty()) << bot.err();

    // Builds the raw text of the request, where Content-Length must match the body exactly.
    // HTTP/1.1 keeps the connection open by default, which lets one client send its 20 requests in
    // a row.
    auto loginRequest = [&](const std::string& name) {
        const std::string body =
            nlohmann::json{{"username", name}, {"password", "guess"}, {"botId", id}}.dump();
        return "POST /api/v1/bot/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Taken after the start-up messages, so that mostly the failed logins count towards the
    // growth.
    const std::size_t before = bot.err().size();
    // 100 addresses with 20 distinct names each: every failure is within the
    // throttle's free failures, so each is logged on a line of its own.
    const std::string filler(60000, 'n');
    for (int a = 0; a < 100; ++a) {
        webtest::RawClient client(
            port, webtest::net::ip::make_address("127.0.1." + std::to_string(a + 1)));
        for (int i = 0; i < 20; ++i) {
            // The number in front makes each name distinct, from 0 to 99 * 20 + 19 = 1999.
            client.Send(loginRequest(std::to_string(a * 20 + i) + filler));
            ASSERT_EQ(client.Read().result_int(), 401) << a << " " << i;
        }
    }
    // A short name is logged as it was sent, after all the others.
    webtest::RawClient last(port);
    // This line also serves as an end mark: once it shows up in the output, the lines of the
    // earlier failures have been written before it.
    last.Send(loginRequest("mallory"));
    ASSERT_EQ(last.Read().result_int(), 401);
    const std::string marker = " INFO   LOGIN [mallory] FAIL\n";
    ASSERT_TRUE(bot.WaitForOutput(
        [&](const std::string&, const std::string& err) {
            // Looks only at the last 4096 bytes, so the growing log is not searched from the start
            // each time. Taking the maximum first keeps the unsigned subtraction from wrapping: a
            // size of 1000 gives 0, a size of 10000 gives 5904.
            const std::size_t tail = std::max<std::size_t>(err.size(), 4096) - 4096;
            return err.find(marker, tail) != std::string::npos;
        },
        30s));

    const std::string err = bot.err();
    const std::size_t grown = err.size() - before;
    ::testing::Test::RecordProperty("logBytes", std::to_string(grown));
    // 2u << 20 is 2097152 bytes, about 1 KB for each of the 2001 failures. The long names written
    // in full would come to some 120 MB.
    EXPECT_LT(grown, 2u << 20);
    // Each long name is there with its first characters and its length.
    std::size_t cutLines = 0;
    const std::string cutEnd = " bytes)] FAIL\n";
    for (std::size_t at = err.find(cutEnd, before); at != std::string::npos;
         at = err.find(cutEnd, at + 1)) {
        ++cutLines;
    }
    // 100 addresses times 20 names; the short last name is not cut and so is not counted.
    EXPECT_EQ(cutLines, 2000u);
    // The last long name is "1999" and 60000 fillers, 60004 bytes in all. Its first 64 characters
    // are kept, the 4 digits and 60 fillers.
    EXPECT_THAT(err,
                HasSubstr("LOGIN [1999" + std::string(60, 'n') + "\u2026(60004 bytes)] FAIL\n"));

    bot.Signal(SIGTERM);
    EXPECT_TRUE(bot.Wait(15s).exited);
}

}  // namespace
}  // namespace vcjuke::testing
