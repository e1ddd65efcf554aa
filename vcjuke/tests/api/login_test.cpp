// The login and account routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "api/login_throttle.h"
#include "core/config.h"
#include "core/global_state.h"
#include "route_fixture.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;
using ::testing::Not;

class LoginTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        Serve();
    }

    static std::string Body(const std::string& user, const std::string& password,
                            const std::string& bot) {
        return nlohmann::json{{"username", user}, {"password", password}, {"botId", bot}}.dump();
    }

    std::string TransitToken(const std::string& name, std::int64_t issuedAt) {
        UserSession s;
        s.Id = "INVALID";
        s.BotId = botA_->Id;
        s.Username = name;
        s.Timestamp = issuedAt;
        SignTransit(s, *Config().SecretKey, TransitPurpose::SingleSignOn);
        return EncodeToken(s);
    }

    // A login request over a connection from `from`, another loopback
    // address standing for another client.
    webtest::http::response<webtest::http::string_body> LoginFrom(const char* from,
                                                                  const std::string& body) {
        webtest::RawClient client(Port(), boost::asio::ip::make_address(from));
        client.Send("POST /api/v1/bot/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return client.Read();
    }

    // The session the login reply carries, after checking its shape.
    UserSession LoggedIn(const webtest::http::response<webtest::http::string_body>& res) {
        EXPECT_EQ(res.result_int(), 200) << res.body();
        auto reply = nlohmann::json::parse(res.body(), nullptr, false);
        EXPECT_TRUE(reply.is_object()) << res.body();
        if (!reply.is_object()) return {};
        EXPECT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply.value("botId", ""), botA_->Id);
        auto session = DecodeToken(reply.value("token", ""));
        EXPECT_TRUE(session);
        return session.value_or(UserSession{});
    }
};

TEST_F(LoginTest, NameAndPasswordGiveAWorkingSessionToken) {
    for (const std::string& botName : {botA_->Id, std::string("radio")}) {
        auto res = Post("/api/v1/bot/login", Body("alice", userA_.password, botName));
        EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
        UserSession session = LoggedIn(res);
        EXPECT_EQ(session.Id, userA_.id);
        EXPECT_EQ(session.BotId, botA_->Id);
        EXPECT_EQ(session.Username, "alice");
        EXPECT_LE(std::abs(session.Timestamp - UnixNow()), 2);

        auto token = nlohmann::json::parse(res.body())["token"].get<std::string>();
        auto me = Get("/api/v1/bot/user", Bearer(token));
        EXPECT_EQ(me.result_int(), 200);
    }
    EXPECT_THAT(Messages(*botA_), Contains("LOGIN [alice] OK"));
    EXPECT_TRUE(botA_->GetUserById(userA_.id)->LastLogin);
}

TEST_F(LoginTest, FailuresKeepTheirStatusesAndBodies) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string reply;  // exact body; empty: the reason phrase
    } cases[] = {
        {"wrong password", Body("alice", "guess", botA_->Id), 401, ""},
        {"unknown user", Body("mallory", "guess", botA_->Id), 401, ""},
        {"unknown bot", Body("alice", userA_.password, "nowhere"), 403, ""},
        {"password missing", R"({"username":"a","botId":"b"})", 200,
         R"({"success":false,"code":406,"error":"'username' or 'password' not set"})"},
        {"password of the wrong type", R"({"username":"alice","password":5,"botId":"b"})", 200,
         R"({"success":false,"code":406,"error":"cannot decode number into text for key password"})"},
        {"user of another bot", Body("bob", userB_.password, botA_->Id), 401, ""},
    };
    for (const auto& c : cases) {
        auto res = Post("/api/v1/bot/login", c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.what;
        EXPECT_EQ(res.body(),
                  c.reply.empty() ? std::string(router::StatusText(c.status)) + "\n" : c.reply)
            << c.what;
    }
    EXPECT_THAT(Messages(*botA_), Contains("LOGIN [alice] FAIL"));
    EXPECT_THAT(Messages(*botA_), Contains("LOGIN [mallory] FAIL"));

    // Not JSON, empty, or more than one value: a 406 body, status 200.
    for (const std::string body : {"", "{", "not json", R"({"username":"a"} {})", "[1]"}) {
        auto res = Post("/api/v1/bot/login", body);
        EXPECT_EQ(res.result_int(), 200) << body;
        auto reply = nlohmann::json::parse(res.body(), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << body << " -> " << res.body();
        EXPECT_EQ(reply["success"], false) << body;
        EXPECT_EQ(reply["code"], 406) << body;
    }
}

TEST_F(LoginTest, PasswordGuessingIsThrottledPerAccountAndAddress) {
    // A wait far longer than the test: no step can race the clock.
    LoginThrottle::Limits limits;
    limits.freeFailuresPerAccountAndAddress = 2;
    limits.freeFailuresPerAddress = 3;
    limits.firstDelay = std::chrono::hours(1);
    limits.maxDelay = std::chrono::hours(1);
    SharedLoginThrottle().Reset(limits);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Post("/api/v1/bot/login", Body("alice", "guess", botA_->Id)).result_int(), 401);
    }
    // Waiting: refused without a password check, the right password too.
    for (const char* password : {"guess", userA_.password.c_str()}) {
        auto res = Post("/api/v1/bot/login", Body("alice", password, botA_->Id));
        EXPECT_EQ(res.result_int(), 429);
        EXPECT_EQ(res["Retry-After"], "3600");
    }
    // The log has the free failures and then one summary line.
    auto messages = Messages(*botA_);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "LOGIN [alice] FAIL"), 2);
    EXPECT_THAT(messages,
                Contains(::testing::StartsWith("Too many failed logins for account " + botA_->Id +
                                               "/alice from 127.0.0.1: 1 failed")));

    // Another account from the same address still logs in, until the
    // address has used its own free failures.
    TestUser carol = AddUser(*botA_, "carol", PRIV_LOGIN);
    LoggedIn(Post("/api/v1/bot/login", Body("carol", carol.password, botA_->Id)));
    EXPECT_EQ(Post("/api/v1/bot/login", Body("carol", "guess", botA_->Id)).result_int(), 401);
    auto res = Post("/api/v1/bot/login", Body("carol", carol.password, botA_->Id));
    EXPECT_EQ(res.result_int(), 429);
    EXPECT_EQ(res["Retry-After"], "3600");

    // The admin token is no password guess.
    const std::string admin = std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n";
    EXPECT_EQ(LoggedIn(Post("/api/v1/bot/login", Body("alice", "", botA_->Id), admin)).Id,
              userA_.id);
    SharedLoginThrottle().Reset({});
}

// Knowing an account's name is not enough to keep its owner out: guesses
// from one address slow down that address only.
TEST_F(LoginTest, AStrangersGuessesDoNotDelayTheOwner) {
    LoginThrottle::Limits limits;
    limits.freeFailuresPerAccountAndAddress = 2;
    limits.freeFailuresPerAddress = 4;
    limits.firstDelay = std::chrono::hours(1);
    limits.maxDelay = std::chrono::hours(1);
    SharedLoginThrottle().Reset(limits);

    for (int i = 0; i < 6; ++i) {
        const int status = LoginFrom("127.0.0.2", Body("admin", "guess", botA_->Id)).result_int();
        EXPECT_EQ(status, i < 3 ? 401 : 429) << i;
    }
    // The guessing address waits, with the right password too ...
    auto res = LoginFrom("127.0.0.2", Body("admin", adminA_.password, botA_->Id));
    EXPECT_EQ(res.result_int(), 429);
    EXPECT_EQ(res["Retry-After"], "3600");
    // ... the owner from another address does not.
    EXPECT_EQ(LoggedIn(LoginFrom("127.0.0.3", Body("admin", adminA_.password, botA_->Id))).Id,
              adminA_.id);

    // Spraying many accounts from one address slows that address down.
    TestUser carol = AddUser(*botA_, "carol", PRIV_LOGIN);
    for (const char* name : {"alice", "carol", "mallory", "admin", "bob"}) {
        EXPECT_EQ(LoginFrom("127.0.0.4", Body(name, "guess", botA_->Id)).result_int(), 401);
    }
    EXPECT_EQ(LoginFrom("127.0.0.4", Body("carol", carol.password, botA_->Id)).result_int(), 429);
    LoggedIn(LoginFrom("127.0.0.3", Body("carol", carol.password, botA_->Id)));
    SharedLoginThrottle().Reset({});
}

// Anyone who knows a bot's identifier may fail to log in, with names as
// long as the body: the log keeps a name an account may have whole, and of
// a longer one its first 64 characters and its length.
TEST_F(LoginTest, FailedLoginsLogSixtyFourCharactersOfTheName) {
    LoginThrottle::Limits limits;
    limits.freeFailuresPerAccountAndAddress = 1;
    limits.firstDelay = std::chrono::hours(1);
    SharedLoginThrottle().Reset(limits);

    std::string longest;
    for (int i = 0; i < 64; ++i) longest += "\xc3\xa4";  // 64 characters, 128 bytes
    const std::string tooLong = "n" + std::string(59999, 'x');
    const std::string cut = "n" + std::string(63, 'x') + "\u2026(60000 bytes)";
    EXPECT_EQ(Post("/api/v1/bot/login", Body(longest, "guess", botA_->Id)).result_int(), 401);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Post("/api/v1/bot/login", Body(tooLong, "guess", botA_->Id)).result_int(), 401);
    }
    auto messages = Messages(*botA_);
    EXPECT_THAT(messages, Contains("LOGIN [" + longest + "] FAIL"));
    EXPECT_THAT(messages, Contains("LOGIN [" + cut + "] FAIL"));
    // The summary of a waiting account names it the same way.
    EXPECT_THAT(messages,
                Contains(::testing::StartsWith("Too many failed logins for account " + botA_->Id +
                                               "/" + cut + " from 127.0.0.1: 1 failed")));
    for (const std::string& m : messages) EXPECT_LT(m.size(), 400u);
    SharedLoginThrottle().Reset({});
}

TEST_F(LoginTest, UserWithoutLoginPrivilegeIsForbidden) {
    TestUser mute = AddUser(*botA_, "mute", PRIV_PLAYBACK);
    auto res = Post("/api/v1/bot/login", Body("mute", mute.password, botA_->Id));
    EXPECT_EQ(res.result_int(), 403);
}

TEST_F(LoginTest, AdminTokenSkipsThePassword) {
    const std::string admin = std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n";
    EXPECT_EQ(LoggedIn(Post("/api/v1/bot/login", Body("alice", "", botA_->Id), admin)).Id,
              userA_.id);
    // The password must still be present, if only empty.
    auto res = Post("/api/v1/bot/login", R"({"username":"alice","botId":"radio"})", admin);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(),
              R"({"success":false,"code":406,"error":"'username' or 'password' not set"})");
}

TEST_F(LoginTest, TransitTokenIsAcceptedForThirtySeconds) {
    const std::int64_t now = UnixNow();
    UserSession session = LoggedIn(Post(
        "/api/v1/bot/login", nlohmann::json{{"transitToken", TransitToken("alice", now)}}.dump()));
    EXPECT_EQ(session.Id, userA_.id);
    EXPECT_EQ(session.Username, "alice");
    LoggedIn(Post("/api/v1/bot/login",
                  nlohmann::json{{"transitToken", TransitToken("alice", now - 25)}}.dump()));

    // Too old, or a session token in its place: ignored, so the 406 body.
    for (const std::string& token :
         {TransitToken("alice", now - 31), SessionToken(*botA_, userA_, now)}) {
        auto res = Post("/api/v1/bot/login", nlohmann::json{{"transitToken", token}}.dump());
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(),
                  R"({"success":false,"code":406,"error":"'username' or 'password' not set"})");
    }
    // An ignored token leaves the request's own fields to decide.
    auto res =
        Post("/api/v1/bot/login", nlohmann::json{{"transitToken", TransitToken("alice", now - 31)},
                                                 {"username", "alice"},
                                                 {"password", userA_.password},
                                                 {"botId", "radio"}}
                                      .dump());
    LoggedIn(res);
}

TEST_F(LoginTest, RefreshAndLogoutDoNothing) {
    for (const char* path : {"/api/v1/refresh", "/api/v1/logout"}) {
        auto res = Post(path, "");
        EXPECT_EQ(res.result_int(), 200) << path;
        EXPECT_EQ(res.body(), "") << path;
        EXPECT_EQ(res["Content-Type"], "") << path;
    }
}

TEST_F(LoginTest, DefaultBotIdOnlyWithExactlyOneBot) {
    auto two = Get("/api/v1/botId");
    EXPECT_EQ(two.result_int(), 200);
    EXPECT_EQ(two.body(), R"({"defaultBotId":null})");
    EXPECT_EQ(two["Content-Type"], "text/plain; charset=utf-8");

    Global().ClearBots();
    Global().AddBot(botA_->Id, botA_);
    EXPECT_EQ(Get("/api/v1/botId").body(), R"({"defaultBotId":")" + botA_->Id + "\"}");

    Global().ClearBots();
    EXPECT_EQ(Get("/api/v1/botId").body(), R"({"defaultBotId":null})");
}

}  // namespace
}  // namespace vcjuke::routestest
