// The account routes and the update route over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "api/update_route.h"
#include "api_route_test.h"
#include "support/user_name_cases.h"

namespace vcjuke::routestest {
namespace {

// `text` as a JSON string with its bytes as they stand, also those that are
// not UTF-8 (which nlohmann::json refuses to write).
std::string RawJsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

class UserRoutesTest : public ApiRouteTest {
protected:
    void SetUp() override {
        ApiRouteTest::SetUp();
        editor_ = AddUser(*botA_, "editor", PRIV_LOGIN | PRIV_EDITUSERS | PRIV_PLAYBACK);
    }

    Response AsAdmin(const std::string& method, const std::string& target,
                     const std::string& body = {}) {
        return Call(method, target, *botA_, adminA_, body);
    }
    Response AsEditor(const std::string& method, const std::string& target,
                      const std::string& body = {}) {
        return Call(method, target, *botA_, editor_, body);
    }
    static std::string UserPath(const std::string& id) { return "/api/v1/bot/users/" + id; }
    std::optional<User> ByName(Bot& bot, const std::string& name) {
        for (const User& u : bot.UserList())
            if (u.Name == name) return u;
        return std::nullopt;
    }

    TestUser editor_;
};

TEST_F(UserRoutesTest, ListShowsTheBotsAccountsWithoutSecrets) {
    auto res = AsAdmin("GET", "/api/v1/bot/users");
    EXPECT_EQ(res.result_int(), 200);
    auto list = Json(res);
    ASSERT_TRUE(list.is_array());
    std::set<std::string> names;
    for (const auto& u : list) {
        names.insert(u["username"].get<std::string>());
        for (const char* secret : {"salt", "hash", "password"}) EXPECT_FALSE(u.contains(secret));
        EXPECT_TRUE(u.contains("privileges"));
        EXPECT_TRUE(u.contains("isAdmin"));
    }
    EXPECT_EQ(names, (std::set<std::string>{"admin", "alice", "editor"}));

    res = CallA("GET", "/api/v1/bot/users");
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(), "Forbidden\n");
    EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(Logged(*botA_, "User may not edit usersalice"));
}

TEST_F(UserRoutesTest, AddingAnAccount) {
    const struct {
        const char* name;
        std::string body;
        std::string reply;  // empty: 201
    } cases[] = {
        {"no password", R"({"username": "carol"})",
         R"({"success":false,"code":8081,"error":"'name' or 'password' not set"})"},
        {"empty name", R"({"username": "", "password": "x"})",
         R"({"success":false,"code":8081,"error":"'name' or 'password' not set"})"},
        {"all five members", R"({"username": "Carol", "password": "pw", "privileges": 4097,
          "hwuid": "uid-c", "hwgid": 12, "isAdmin": 1, "locked": 5, "id": "chosen"})",
         ""},
        {"a taken name in another case", R"({"username": "CAROL", "password": "x"})",
         R"({"success": false})"},
        {"a name beyond ASCII", R"({"username": "ÄLICE", "password": "x"})", ""},
        {"the same name lower-cased", R"({"username": "älice", "password": "x"})",
         R"({"success": false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = AsAdmin("POST", "/api/v1/bot/users", c.body);
        if (c.reply.empty()) {
            EXPECT_EQ(res.result_int(), 201);
            EXPECT_EQ(res.body(), R"({"success": true})");
        } else {
            EXPECT_EQ(res.result_int(), 200);
            EXPECT_EQ(res.body(), c.reply);
        }
    }
    auto carol = ByName(*botA_, "carol");
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->Privileges, PRIV_LOGIN | PRIV_PLAYBACK);
    EXPECT_EQ(carol->HWUid, "uid-c");
    EXPECT_EQ(carol->HWGroupId, 12u);
    EXPECT_EQ(carol->IsAdmin, 0);  // only the five members are taken
    EXPECT_EQ(carol->Locked, 0);
    EXPECT_NE(carol->Id, "chosen");
    auto createdBy =
        botA_->Database->QueryText("SELECT createdby FROM users WHERE uuid = ?", {carol->Id});
    EXPECT_EQ(**createdBy, adminA_.id);
    EXPECT_TRUE(botA_->AuthorizeUser("carol", "pw", false));
    EXPECT_TRUE(ByName(*botA_, "älice"));
    EXPECT_TRUE(Logged(*botA_, "USER-CREATE [admin] (carol) OK"));
    EXPECT_TRUE(Logged(*botA_, "USER-CREATE [admin] (carol) NOK"));
    EXPECT_TRUE(Logged(*botA_, "USER-CREATE [admin] (älice) OK"));

    auto res = AsAdmin("POST", "/api/v1/bot/users", R"({"username": "dora", "password": "x"})");
    ASSERT_EQ(res.result_int(), 201);
    EXPECT_EQ(res["Location"], "/api/v1/bot/" + botA_->Id + "/users/" + ByName(*botA_, "dora")->Id);
}

TEST_F(UserRoutesTest, NewNamesFollowTheNameRuleOfEveryPath) {
    for (const std::string& held : testing::UserNamesHeld())
        if (!ByName(*botA_, held)) AddUser(*botA_, held, PRIV_LOGIN);
    const size_t before = botA_->UserCount();
    size_t accepted = 0;
    for (const auto& c : testing::UserNameCases()) {
        SCOPED_TRACE(c.what);
        auto res = AsAdmin("POST", "/api/v1/bot/users",
                           R"({"username": )" + RawJsonString(c.typed) + R"(, "password": "x"})");
        if (c.stored) {
            EXPECT_EQ(res.result_int(), 201) << res.body();
            EXPECT_TRUE(ByName(*botA_, *c.stored));
            EXPECT_TRUE(Logged(*botA_, "USER-CREATE [admin] (" + *c.stored + ") OK"));
            ++accepted;
        } else {
            EXPECT_EQ(res.result_int(), 200);
            EXPECT_EQ(res.body(), R"({"success": false})");
        }
    }
    EXPECT_EQ(botA_->UserCount(), before + accepted);
}

TEST_F(UserRoutesTest, NobodyGrantsWhatTheyLack) {
    const struct {
        const char* name;
        int64_t privileges;
        bool added;
    } cases[] = {
        {"bits the editor holds", PRIV_LOGIN | PRIV_PLAYBACK | PRIV_EDITUSERS, true},
        {"a bit the editor lacks", PRIV_LOGIN | PRIV_EDITBOT, false},
        {"an unnamed high bit", int64_t{1} << 40, false},
        {"every bit", -1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "made" + std::to_string(n++);
        nlohmann::json body = {{"username", name}, {"password", "x"}, {"privileges", c.privileges}};
        auto res = AsEditor("POST", "/api/v1/bot/users", body.dump());
        if (c.added) {
            EXPECT_EQ(res.result_int(), 201);
        } else {
            EXPECT_EQ(res.result_int(), 200);
            EXPECT_EQ(res.body(), R"({"success": false, "error": "Insufficient Privileges"})");
            EXPECT_TRUE(Logged(*botA_, "USER-CREATE [editor] (" + name + ") NOK"));
        }
        EXPECT_EQ(ByName(*botA_, name).has_value(), c.added);
    }
    // The administrator may grant anything.
    auto res = AsAdmin("POST", "/api/v1/bot/users",
                       R"({"username": "strong", "password": "x", "privileges": 65537})");
    EXPECT_EQ(res.result_int(), 201);
}

TEST_F(UserRoutesTest, ChangingAnAccount) {
    const std::string stronger = AddUser(*botA_, "stronger", PRIV_LOGIN | PRIV_EDITBOT).id;
    const std::string refusal = R"({"success":false,"code":406,"error":")";
    const struct {
        const char* name;
        const TestUser* acting;
        std::string target, body;
        int status;
        std::string reply;  // empty: the account's view
    } cases[] = {
        {"empty patch", &adminA_, userA_.id, "{}", 406, refusal + R"(Nothing changed"})"},
        {"administrator's privileges", &adminA_, adminA_.id, R"({"privileges": 1})", 406,
         refusal + R"(Cannot change privileges of an administrative account"})"},
        {"administrator's password by another", &editor_, adminA_.id, R"({"password": "x"})", 406,
         refusal + R"(Administrator passwords can only be changed by the administrator"})"},
        {"own privileges", &editor_, editor_.id, R"({"privileges": 1})", 406,
         refusal + R"(Insufficient Privileges"})"},
        {"granting a bit one lacks", &editor_, userA_.id, R"({"privileges": 65537})", 406,
         refusal + R"(Insufficient Privileges"})"},
        {"password of a stronger account", &editor_, stronger, R"({"password": "x"})", 406,
         refusal + R"(Insufficient Privileges"})"},
        {"demoting a stronger account", &editor_, stronger, R"({"privileges": 0})", 406,
         refusal + R"(Insufficient Privileges"})"},
        {"taking one bit away from a stronger account", &editor_, stronger,
         R"({"privileges": 65536})", 406, refusal + R"(Insufficient Privileges"})"},
        {"unknown account", &adminA_, "nope", R"({"hwuid": "x"})", 200,
         R"({"success":false,"code":404,"error":"user not found"})"},
        {"voice-chat identifiers", &editor_, userA_.id, R"({"hwuid": "uid-a", "hwgid": 4})", 200,
         ""},
        {"privileges the editor holds", &editor_, userA_.id, R"({"privileges": 1})", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Call("PATCH", UserPath(c.target), *botA_, *c.acting, c.body);
        EXPECT_EQ(res.result_int(), c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(res.body(), c.reply);
            continue;
        }
        auto view = Json(res);
        EXPECT_EQ(view["id"], c.target);
        EXPECT_FALSE(view.contains("hash"));
        EXPECT_FALSE(view.contains("salt"));
    }
    const User alice = *botA_->GetUserById(userA_.id);
    EXPECT_EQ(alice.HWUid, "uid-a");
    EXPECT_EQ(alice.HWGroupId, 4u);
    EXPECT_EQ(alice.Privileges, PRIV_LOGIN);
    EXPECT_TRUE(Logged(*botA_, "USER-PATCH [editor] (alice) OK"));
    EXPECT_EQ(botA_->GetUserById(stronger)->Privileges, PRIV_LOGIN | PRIV_EDITBOT);
    EXPECT_TRUE(botA_->AuthorizeUser("stronger", "stronger-secret", false));
    EXPECT_TRUE(botA_->AuthorizeUser("admin", "admin-secret", false));
}

TEST_F(UserRoutesTest, DecodingErrorsAnswer406) {
    for (const std::string& body :
         {std::string(R"({"username": "x", "password": 5})"), std::string("{"),
          std::string(R"({"username": "x", "password": "y", "privileges": "all"})")}) {
        SCOPED_TRACE(body);
        auto res = AsAdmin("POST", "/api/v1/bot/users", body);
        EXPECT_EQ(res.result_int(), 200);
        auto reply = Json(res);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["code"], 406);
        EXPECT_FALSE(reply.value("error", "").empty());
    }
    auto res = AsAdmin("PATCH", UserPath(userA_.id), R"({"hwgid": -1})");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(Json(res)["code"], 406);
    EXPECT_FALSE(ByName(*botA_, "x"));
    EXPECT_FALSE(botA_->GetUserById(userA_.id)->HWGroupId);
}

TEST_F(UserRoutesTest, DeletingAnAccount) {
    auto res = AsAdmin("DELETE", UserPath(adminA_.id));
    EXPECT_EQ(res.result_int(), 406);
    EXPECT_EQ(res.body(),
              R"({"success":false,"code":406,"error":"Cannot delete administrative user"})");
    res = AsAdmin("DELETE", UserPath("nope"));
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "Not Found\n");
    res = CallA("DELETE", UserPath(editor_.id));
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_TRUE(Logged(*botA_, "User may not delete usersalice"));

    // An account holding bits the editor lacks is out of the editor's reach.
    const std::string strong = AddUser(*botA_, "strong", 69901).id;
    res = AsEditor("DELETE", UserPath(strong));
    EXPECT_EQ(res.result_int(), 406);
    EXPECT_EQ(res.body(), R"({"success":false,"code":406,"error":"Insufficient Privileges"})");
    EXPECT_TRUE(botA_->GetUserById(strong));
    EXPECT_EQ(AsAdmin("DELETE", UserPath(strong)).body(), R"({"success": true})");
    EXPECT_FALSE(botA_->GetUserById(strong));

    res = AsEditor("DELETE", UserPath(userA_.id));
    EXPECT_EQ(res.body(), R"({"success": true})");
    EXPECT_TRUE(Logged(*botA_, "USER-DELETE [editor] (alice) OK"));
    EXPECT_FALSE(botA_->GetUserById(userA_.id));
    for (const auto& u : Json(AsAdmin("GET", "/api/v1/bot/users"))) EXPECT_NE(u["id"], userA_.id);
    // The deleted account's session ends with it.
    EXPECT_EQ(CallA("GET", "/api/v1/bot/user").result_int(), 401);
}

// Another bot's editor reaches none of bot A's accounts, also through
// identifiers naming them.
TEST_F(UserRoutesTest, AnotherBotsAccountsAreOutOfReach) {
    const TestUser otherEditor = AddUser(*botB_, "beditor", PRIV_LOGIN | PRIV_EDITUSERS);
    auto list = Json(Call("GET", "/api/v1/bot/users", *botB_, otherEditor));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 2u);
    for (const auto& u : list) EXPECT_NE(u["username"], "alice");

    auto res = Call("PATCH", UserPath(userA_.id), *botB_, otherEditor, R"({"password": "mine"})");
    EXPECT_EQ(res.body(), R"({"success":false,"code":404,"error":"user not found"})");
    res = Call("DELETE", UserPath(userA_.id), *botB_, otherEditor);
    EXPECT_EQ(res.result_int(), 404);
    res = Call("POST", "/api/v1/bot/users", *botB_, otherEditor,
               R"({"username": "alice", "password": "x"})");
    EXPECT_EQ(res.result_int(), 201);  // a name of its own bot, not A's
    EXPECT_TRUE(botA_->AuthorizeUser("alice", userA_.password, false));
    EXPECT_TRUE(botA_->GetUserById(userA_.id));
    EXPECT_EQ(botA_->UserCount(), 3u);
}

std::atomic<int> g_update_runs{0};
UpdateRunResult g_update_result;
UpdateRunResult CountingUpdateRun() {
    ++g_update_runs;
    return g_update_result;
}

TEST_F(UserRoutesTest, UpdateRunsOnlyForTheAdminToken) {
    SetUpdateRunner(&CountingUpdateRun);
    g_update_runs = 0;
    g_update_result = {};
    auto res = Post("/api/v1/update", "");
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "Unauthorized\n");
    res = Call("POST", "/api/v1/update", *botA_, adminA_);
    EXPECT_EQ(res.result_int(), 401);
    res = Post("/api/v1/update", "", "X-Authorization: Bearer bm90LXRoZS10b2tlbg==\r\n");
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(g_update_runs, 0);

    res = Post("/api/v1/update", "ignored",
               std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"success": true, "installed": false})");
    EXPECT_EQ(g_update_runs, 1);
    SetUpdateRunner(nullptr);
}

// The reply says what the run did, so that the page can tell the
// administrator.
TEST_F(UserRoutesTest, UpdateReplyTellsTheRunsOutcome) {
    const struct {
        UpdateRunResult result;
        const char* body;
    } cases[] = {
        {{false, std::nullopt}, R"({"success": true, "installed": false})"},
        {{true, std::nullopt}, R"({"success": true, "installed": true})"},
        {{false, "Release \"2.0\" has a bad signature"},
         R"({"success": false, "error": "Release \"2.0\" has a bad signature"})"},
    };
    SetUpdateRunner(&CountingUpdateRun);
    for (const auto& c : cases) {
        g_update_result = c.result;
        auto res = Post("/api/v1/update", "",
                        std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n");
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), c.body);
    }
    SetUpdateRunner(nullptr);
    auto res =
        Post("/api/v1/update", "", std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n");
    EXPECT_EQ(res.body(), R"({"success": true, "installed": false})");
}

}  // namespace
}  // namespace vcjuke::routestest
