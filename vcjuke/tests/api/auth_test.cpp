// The auth and instance wrappers: who gets through, with which status the
// others are turned away, and that a bot's token never reaches another
// bot's instances.
#include "api/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "instance/bot_instance.h"
#include "route_fixture.h"

namespace vcjuke::routestest {
namespace {

using ::testing::Contains;

class AuthTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        Serve([](router::Router& r) {
            r.GET("/api/v1/bot/i/:instanceId/probe",
                  auth(instance([](router::ResponseWriter& w, AuthenticatedInstanceRequest& r) {
                      w.Write(R"({"instance":")" + r.Instance->Id + R"(","user":")" +
                              r.SessionUser.Name + "\"}");
                  })));
        });
    }

    int CurrentUserStatus(const std::string& headers) {
        return Get("/api/v1/bot/user", headers).result_int();
    }
};

TEST_F(AuthTest, SessionTokenGivesTheUserInTheViewEncoding) {
    auto res = Get("/api/v1/bot/user", Bearer(SessionToken(*botA_, userA_, UnixNow())));
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res["Content-Type"], "application/json");
    EXPECT_EQ(res["Cache-Control"], "no-cache, no-store");
    EXPECT_EQ(res["Pragma"], "no-cache");
    EXPECT_EQ(res["Expires"], "0");
    auto user = nlohmann::json::parse(res.body());
    EXPECT_EQ(user["id"], userA_.id);
    EXPECT_EQ(user["username"], "alice");
    for (const char* secret : {"salt", "password", "hash"}) EXPECT_FALSE(user.contains(secret));
}

TEST_F(AuthTest, RefusedCredentialsAnswerPlainStatuses) {
    const std::int64_t now = UnixNow();
    // The admin's identifier under alice's signed name: the signature does
    // not cover the identifier, the name check must catch it.
    UserSession swapped;
    swapped.Id = adminA_.id;
    swapped.BotId = botA_->Id;
    swapped.Username = userA_.name;
    swapped.Timestamp = now;
    Sign(swapped, *Config().SecretKey);
    UserSession foreignKey = swapped;
    foreignKey.Id = userA_.id;
    const std::vector<std::uint8_t> otherKey(32, 7);
    Sign(foreignKey, otherKey);

    struct Case {
        const char* what;
        std::string headers;
        int status;
    } cases[] = {
        {"no credentials", "", 401},
        {"not a token", Bearer("bm90IGEgdG9rZW4="), 401},
        {"other scheme", "Authorization: Basic " + SessionToken(*botA_, userA_, now) + "\r\n", 401},
        {"signed with another key", Bearer(EncodeToken(foreignKey)), 401},
        {"identifier of another user", Bearer(EncodeToken(swapped)), 401},
        {"user of another bot", Bearer(SessionToken(*botB_, userA_, now)), 401},
        {"just under 24 hours old", Bearer(SessionToken(*botA_, userA_, now - 86390)), 200},
        {"over 24 hours old", Bearer(SessionToken(*botA_, userA_, now - 86410)), 401},
        {"issued far in the future", Bearer(SessionToken(*botA_, userA_, now + 3600)), 401},
    };
    for (const auto& c : cases) {
        auto res = Get("/api/v1/bot/user", c.headers);
        EXPECT_EQ(res.result_int(), c.status) << c.what;
        if (c.status != 200) {
            EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8") << c.what;
            EXPECT_EQ(res.body(), std::string(router::StatusText(c.status)) + "\n") << c.what;
            EXPECT_EQ(res["Cache-Control"], "") << c.what;
        }
    }
}

TEST_F(AuthTest, LockedAndLoginlessUsersAreForbiddenAndLogged) {
    TestUser mute = AddUser(*botA_, "mute", PRIV_PLAYBACK);
    EXPECT_EQ(CurrentUserStatus(Bearer(SessionToken(*botA_, mute, UnixNow()))), 403);
    EXPECT_THAT(Messages(*botA_), Contains("User may not loginmute"));

    ASSERT_TRUE(botA_->Database->Exec("UPDATE users SET locked = 1 WHERE uuid = ?", {userA_.id}));
    botA_->LoadUsers();
    EXPECT_EQ(CurrentUserStatus(Bearer(SessionToken(*botA_, userA_, UnixNow()))), 403);
    EXPECT_THAT(Messages(*botA_), Contains("User locked.alice"));
}

TEST_F(AuthTest, PasswordChangeEndsOlderSessions) {
    const std::string before = SessionToken(*botA_, userA_, UnixNow() - 10);
    EXPECT_EQ(CurrentUserStatus(Bearer(before)), 200);
    UserPatch patch;
    patch.Password = "changed";
    auto self = botA_->GetUserById(userA_.id);
    ASSERT_FALSE(botA_->UpdateUser(userA_.id, patch, &*self));
    EXPECT_EQ(CurrentUserStatus(Bearer(before)), 401);
    EXPECT_EQ(CurrentUserStatus(Bearer(SessionToken(*botA_, userA_, UnixNow()))), 200);
}

TEST_F(AuthTest, AdminTokenActsOnBehalfOfAUser) {
    const std::string admin = std::string("X-Authorization: bearer ") + kAdminToken + "\r\n";
    const std::string asAlice = "X-Bot-Id: " + botA_->Id + "\r\nX-On-Behalf-Of: alice\r\n";
    auto res = Get("/api/v1/bot/user", admin + asAlice);
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(res.body())["id"], userA_.id);

    // The token may come in Authorization, where it first fails as a session.
    EXPECT_EQ(
        CurrentUserStatus(std::string("Authorization: Bearer ") + kAdminToken + "\r\n" + asAlice),
        200);
    EXPECT_EQ(CurrentUserStatus(admin + "X-Bot-Id: " + botA_->Id + "\r\nX-On-Behalf-Of: Alice\r\n"),
              401);
    EXPECT_EQ(CurrentUserStatus(admin + "X-Bot-Id: nope\r\nX-On-Behalf-Of: alice\r\n"), 401);
    EXPECT_EQ(CurrentUserStatus("X-Authorization: bearer MDEyMzQ1Njc4OWFiY2RlZQ==\r\n" + asAlice),
              401);
    EXPECT_EQ(CurrentUserStatus(std::string("X-Authorization: bearer  ") + kAdminToken + "\r\n" +
                                asAlice),
              401);

    // A locked bot: delegation still works, its own session tokens do not,
    // not even together with the admin token.
    botA_->Locked = 1;
    EXPECT_EQ(CurrentUserStatus(admin + asAlice), 200);
    EXPECT_EQ(CurrentUserStatus(Bearer(SessionToken(*botA_, userA_, UnixNow())) + admin + asAlice),
              401);
}

TEST_F(AuthTest, InstancesOfAnotherBotAreNotFound) {
    auto instancesA = botA_->InstanceList();
    auto instancesB = botB_->InstanceList();
    ASSERT_FALSE(instancesA.empty());
    ASSERT_FALSE(instancesB.empty());
    const std::string tokenB = Bearer(SessionToken(*botB_, userB_, UnixNow()));

    auto own = Get("/api/v1/bot/i/" + instancesB[0]->Id + "/probe", tokenB);
    ASSERT_EQ(own.result_int(), 200);
    EXPECT_EQ(nlohmann::json::parse(own.body())["instance"], instancesB[0]->Id);

    auto foreign = Get("/api/v1/bot/i/" + instancesA[0]->Id + "/probe", tokenB);
    EXPECT_EQ(foreign.result_int(), 404);
    EXPECT_EQ(foreign.body(), "Not Found\n");
    EXPECT_EQ(Get("/api/v1/bot/i/no-such-instance/probe", tokenB).result_int(), 404);
    // Authentication comes first.
    EXPECT_EQ(Get("/api/v1/bot/i/" + instancesA[0]->Id + "/probe").result_int(), 401);
}

}  // namespace
}  // namespace vcjuke::routestest
