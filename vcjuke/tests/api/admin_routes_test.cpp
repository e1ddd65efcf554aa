// The administrator's routes in process: the token gate, bot creation and
// change, broadcast, restart, rewrite rules and single-sign-on tokens.
#include "api/admin_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/auth.h"
#include "clientlink/standin_support.h"
#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot_instance.h"
#include "route_fixture.h"
#include "store/db.h"
#include "store/global_db.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const std::string kAdmin = std::string("X-Authorization: Bearer ") + kAdminToken + "\r\n";

class AdminRoutesTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        Serve();
    }

    webtest::http::response<webtest::http::string_body> Patch(const std::string& target,
                                                              const std::string& body,
                                                              const std::string& headers = kAdmin) {
        return webtest::Fetch(Port(), "PATCH", target, headers, body);
    }

    static Json StoredBot(const std::string& id) {
        auto text = Global().DB->handle().QueryText("SELECT config FROM bots WHERE uuid = ?", {id});
        EXPECT_TRUE(text && *text);
        return Json::parse(text && *text ? **text : "null");
    }

    static Json StoredMainInstance(Bot& bot) {
        auto text = bot.Database->QueryText("SELECT config FROM instances");
        EXPECT_TRUE(text && *text);
        return Json::parse(text && *text ? **text : "null");
    }
};

TEST_F(AdminRoutesTest, TheAdminTokenIsCheckedBeforeTheBody) {
    struct Route {
        const char* method;
        std::string target;
    } routes[] = {{"POST", "/api/v1/bots"},
                  {"POST", "/api/v1/broadcast"},
                  {"PATCH", "/api/v1/bots/" + botA_->Id},
                  {"POST", "/api/v1/restart"},
                  {"POST", "/api/v1/multicastRules"},
                  {"POST", "/api/v1/loginToken"}};
    const std::string wrongToken = "X-Authorization: Bearer MDEyMzQ1Njc4OWFiY2RlZA==\r\n";
    for (const auto& route : routes) {
        for (const std::string& headers : {std::string(), wrongToken, Bearer(kAdminToken + 1)}) {
            // A body that does not decode: 401 shows that the token came first.
            auto res = webtest::Fetch(Port(), route.method, route.target, headers, "{nope");
            EXPECT_EQ(res.result_int(), 401) << route.method << " " << route.target;
            EXPECT_EQ(res.body(), "Unauthorized\n");
        }
    }
    // The token may come in "Authorization" too.
    auto res = Post("/api/v1/loginToken", "{nope",
                    std::string("Authorization: bearer ") + kAdminToken + "\r\n");
    EXPECT_EQ(res.body(), R"({"success":false,"code":406,"error":"invalid JSON input"})");
    EXPECT_EQ(Global().BotCount(), 2u);
}

// A request that announces a body and never sends it is refused at once:
// the token is judged from the head alone.
TEST_F(AdminRoutesTest, RefusalWithoutTheTokenDoesNotWaitForTheBody) {
    webtest::RawClient client(Port());
    client.Send(
        "POST /api/v1/bots HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 1000000\r\n\r\n{");
    pollfd readable{client.Socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "no reply while the body is missing";
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "Unauthorized\n");
    EXPECT_EQ(Global().BotCount(), 2u);
}

TEST_F(AdminRoutesTest, BodiesThatDoNotDecodeGetTheFailureBodyAndChangeNothing) {
    UpdateConfig([](GlobalConfig& c) { c.StreamRewrites = {{{"udp://a", "udp://b"}}}; });
    const std::string configBefore = testing::ReadFile(ConfigPath());
    struct Case {
        std::string target;
        std::string body;
        std::string reply;
    } cases[] = {
        {"/api/v1/bots", "",
         R"({"success":false,"code":406,"error":"unexpected end of JSON input"})"},
        {"/api/v1/bots", R"({"serverPort":"9987"})", "code\":406,\"error\":\"cannot decode"},
        {"/api/v1/broadcast", "{}", R"({"success":false,"code":406})"},
        {"/api/v1/loginToken", R"({"botId":"x"})", R"({"success":false,"code":406})"},
        {"/api/v1/multicastRules", R"({"udp://a":1})", "code\":406,\"error\":\"cannot decode"},
        {"/api/v1/multicastRules", "[]", "code\":406,\"error\":\"cannot decode"},
    };
    for (const auto& c : cases) {
        auto res = Post(c.target, c.body, kAdmin);
        EXPECT_EQ(res.result_int(), 200) << c.target;
        EXPECT_THAT(res.body(), HasSubstr(c.reply)) << c.target << " " << c.body;
    }
    auto patch = Patch("/api/v1/bots/" + botA_->Id, R"({"locked":"yes"})");
    EXPECT_THAT(patch.body(), HasSubstr("\"code\":406"));
    EXPECT_EQ(botA_->Locked, 0);
    EXPECT_EQ(Global().BotCount(), 2u);
    EXPECT_EQ(testing::ReadFile(ConfigPath()), configBefore);
    EXPECT_EQ(Get("/api/v1/multicastRules").body(), "{\"udp://a\":\"udp://b\"}\n");
}

TEST_F(AdminRoutesTest, CreatingABotWithoutKeysGivesDefaults) {
    MutableConfig().DefaultAdminPassword = "configured-start";
    auto res = Post("/api/v1/bots", "{}", kAdmin);
    ASSERT_EQ(res.result_int(), 201) << res.body();
    const std::string id = Json::parse(res.body())["uuid"];
    EXPECT_EQ(res.body(), R"({"success": true, "uuid": ")" + id + "\"}");
    EXPECT_EQ(res["Location"], "/api/v1/bot/" + id);
    EXPECT_EQ(res["Content-Type"], "text/plain; charset=utf-8");

    auto bot = Global().FindBot(id);
    ASSERT_TRUE(bot);
    EXPECT_FALSE(bot->Alias);
    EXPECT_EQ(bot->LimitInstances, 20);
    EXPECT_EQ(bot->LimitPlaylists, 20);
    EXPECT_EQ(bot->LimitUsers, 100);
    EXPECT_EQ(StoredBot(id)["limitUsers"], 100);
    auto adminId = bot->AuthorizeUser("admin", "configured-start", false);
    ASSERT_TRUE(adminId);
    EXPECT_EQ(bot->GetUserById(*adminId)->Privileges, kAllPrivileges);
    EXPECT_EQ(bot->GetUserById(*adminId)->IsAdmin, 1);

    Json instance = StoredMainInstance(*bot);
    EXPECT_EQ(instance["host"], "127.0.0.1");
    EXPECT_EQ(instance["serverHost"], "127.0.0.1");
    EXPECT_EQ(instance["serverPort"], 9987);
    EXPECT_EQ(instance["serverPassword"], "");
    EXPECT_TRUE(instance["mainInstance"].get<bool>());
}

TEST_F(AdminRoutesTest, CreatingABotAppliesEveryKey) {
    const Json body = {{"serverHost", "voice.example"},
                       {"serverPort", 10000},
                       {"serverPassword", "sp"},
                       {"serverChannel", "Lobby"},
                       {"serverChannelPassword", "cp"},
                       {"nick", "DJ"},
                       {"alias", "party"},
                       {"adminUsername", "Boss"},
                       {"adminPassword", "boss-pass"},
                       {"locked", 0},
                       {"limitSpace", 1000},
                       {"limitFiles", 5},
                       {"limitPlaylists", 3},
                       {"limitInstances", 50},
                       {"limitUsers", 7},
                       {"limitDownloadRate", 11},
                       {"limitDownloadSize", 12},
                       {"disallowDownload", 1},
                       {"unknown", true}};
    auto res = Post("/api/v1/bots", body.dump(), kAdmin);
    ASSERT_EQ(res.result_int(), 201) << res.body();
    const std::string id = Json::parse(res.body())["uuid"];
    auto bot = Global().FindBotByAlias("party");
    ASSERT_TRUE(bot);
    EXPECT_EQ(bot->Id, id);
    Json stored = StoredBot(id);
    EXPECT_EQ(stored["alias"], "party");
    EXPECT_EQ(stored["limitInstances"], 20);
    for (const char* key : {"limitSpace", "limitFiles", "limitPlaylists", "limitUsers",
                            "limitDownloadRate", "limitDownloadSize", "disallowDownload"}) {
        EXPECT_EQ(stored[key], body[key]) << key;
    }
    EXPECT_TRUE(bot->AuthorizeUser("boss", "boss-pass", false));

    Json instance = StoredMainInstance(*bot);
    EXPECT_EQ(instance["host"], "127.0.0.1");
    for (const char* key : {"serverHost", "serverPort", "serverPassword", "serverChannel",
                            "serverChannelPassword", "nick"}) {
        EXPECT_EQ(instance[key], body[key]) << key;
    }

    // The alias is taken now: nothing more is made.
    for (const char* alias : {"party", "radio"}) {
        auto again = Post("/api/v1/bots", Json{{"alias", alias}}.dump(), kAdmin);
        EXPECT_EQ(again.result_int(), 200);
        EXPECT_EQ(again.body(), R"({"success": false, "error": "Alias exists."})");
    }
    EXPECT_EQ(Global().BotCount(), 3u);
}

TEST_F(AdminRoutesTest, ChangingABotMovesItsAliasAndKeepsOthersAliases) {
    const std::string botA = "/api/v1/bots/" + botA_->Id;
    const std::string botB = "/api/v1/bots/" + botB_->Id;
    const std::string taken = R"({"success": false, "error": "Alias exists."})";
    // Another bot's alias is refused, with or without an alias before, and
    // nothing else of the request is applied.
    EXPECT_EQ(Patch(botB, R"({"alias":"radio","limitFiles":9})").body(), taken);
    EXPECT_EQ(Patch(botB, R"({"alias":"tv"})").body(), R"({"success": true})");
    EXPECT_EQ(Patch(botA, R"({"alias":"tv","limitFiles":9})").body(), taken);
    EXPECT_EQ(botA_->LimitFiles, 0);
    EXPECT_EQ(botB_->LimitFiles, 0);
    EXPECT_EQ(Global().FindBotByAlias("radio"), botA_);

    // A free alias moves: the old one no longer finds the bot.
    ASSERT_EQ(Patch(botA, R"({"alias":"radio2"})").body(), R"({"success": true})");
    EXPECT_FALSE(Global().FindBotByAlias("radio"));
    EXPECT_EQ(Global().FindBotByAlias("radio2"), botA_);
    EXPECT_EQ(StoredBot(botA_->Id)["alias"], "radio2");
    // The same alias again changes nothing.
    EXPECT_EQ(Patch(botA, R"({"alias":"radio2"})").body(), R"({"success": true})");
    EXPECT_EQ(Global().FindBotByAlias("radio2"), botA_);

    auto login = [&](const std::string& user, const std::string& password) {
        return Post("/api/v1/bot/login",
                    Json{{"username", user}, {"password", password}, {"botId", "radio2"}}.dump())
            .result_int();
    };
    ASSERT_EQ(
        Patch(botA, R"({"adminPassword":"new-admin","limitInstances":30,"limitUsers":4})").body(),
        R"({"success": true})");
    EXPECT_EQ(login("admin", "new-admin"), 200);
    EXPECT_EQ(login("admin", adminA_.password), 401);
    EXPECT_EQ(login("alice", userA_.password), 200);  // not an administrator: unchanged
    EXPECT_EQ(StoredBot(botA_->Id)["limitInstances"], 20);
    EXPECT_EQ(StoredBot(botA_->Id)["limitUsers"], 4);

    auto unknown = Patch("/api/v1/bots/no-such-bot", "{}");
    EXPECT_EQ(unknown.result_int(), 404);
    EXPECT_EQ(unknown.body(), "Not Found\n");
}

TEST_F(AdminRoutesTest, RewriteRulesAreSavedBeforeTheAnswer) {
    EXPECT_EQ(Get("/api/v1/multicastRules").body(), "null\n");
    auto res =
        Post("/api/v1/multicastRules", R"({"udp://b":"udp://2","udp://a":"udp://1"})", kAdmin);
    EXPECT_EQ(res.body(), R"({"success": true})");
    GlobalConfig saved;
    ASSERT_FALSE(ReadConfigFile(ConfigPath(), saved));
    EXPECT_EQ(saved.StreamRewrites,
              (std::map<std::string, std::string>{{"udp://a", "udp://1"}, {"udp://b", "udp://2"}}));
    // Read without a token, sorted by key.
    EXPECT_EQ(Get("/api/v1/multicastRules").body(), R"({"udp://a":"udp://1","udp://b":"udp://2"})"
                                                    "\n");

    EXPECT_EQ(Post("/api/v1/multicastRules", "null", kAdmin).body(), R"({"success": true})");
    EXPECT_EQ(Get("/api/v1/multicastRules").body(), "null\n");
}

TEST_F(AdminRoutesTest, LoginTokensSignInAtTheLoginRouteForThirtySeconds) {
    auto res = Post("/api/v1/loginToken", Json{{"botId", botA_->Id}, {"username", "alice"}}.dump(),
                    kAdmin);
    ASSERT_EQ(res.result_int(), 200);
    const std::string token = Json::parse(res.body())["token"];
    EXPECT_EQ(res.body(), R"({"success": true, "token": ")" + token + "\"}");
    auto session = DecodeToken(token);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Id, "INVALID");
    EXPECT_LE(std::abs(session->Timestamp - UnixNow()), 2);
    EXPECT_TRUE(CheckTransitToken(token, *Config().SecretKey, TransitPurpose::SingleSignOn,
                                  UnixNow() + 29));
    EXPECT_FALSE(CheckTransitToken(token, *Config().SecretKey, TransitPurpose::SingleSignOn,
                                   session->Timestamp + 30));

    auto login = Post("/api/v1/bot/login", Json{{"transitToken", token}}.dump());
    ASSERT_EQ(login.result_int(), 200) << login.body();
    auto loggedIn = DecodeToken(Json::parse(login.body())["token"].get<std::string>());
    EXPECT_EQ(loggedIn->Id, userA_.id);

    // Neither bot nor user is checked when the token is made.
    auto other = Post("/api/v1/loginToken",
                      Json{{"botId", "no-such-bot"}, {"username", "nobody"}}.dump(), kAdmin);
    EXPECT_THAT(other.body(), HasSubstr(R"("token": ")"));
}

std::atomic<int> g_restarts{0};

TEST_F(AdminRoutesTest, RestartAnswersInFullBeforeRestarting) {
    SetProcessRestart([] {
        ++g_restarts;
        g_restarts.notify_all();
    });
    auto res = Post("/api/v1/restart", "", kAdmin);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), R"({"success": true})");
    EXPECT_EQ(res["Content-Length"], "17");
    // The client has the whole reply before the server thread goes on to
    // restart: wait for the restart itself.
    g_restarts.wait(0);
    SetProcessRestart(nullptr);
    EXPECT_EQ(g_restarts, 1);
}

// Bot A with an instance whose stand-in client runs.
class AdminRoutesWithClientTest : public AdminRoutesTest {
protected:
    void SetUp() override {
        AdminRoutesTest::SetUp();
        MutableConfig().HW3Path = clientlink_test::StandinClientPath();
        instance_ = clientlink_test::NewStandinInstance(botA_);
        botA_->RegisterInstance(instance_);
        std::filesystem::create_directories(instance_->ClientDir());
        // A settings database as a client leaves it: no first-run start.
        auto settings = DB::Open(instance_->ClientDir() + "/settings.db");
        ASSERT_TRUE(settings);
        ASSERT_FALSE(instance_->InitMode());
        spawner_ = std::thread([instance = instance_] { instance->Spawn(); });
        peer_ = std::make_unique<clientlink_test::StandinPeer>(instance_->Port);
        ASSERT_TRUE(testing::WaitUntil([&] { return peer_->Reachable(); }, 10s));
        client_ = instance_->CurrentClientProcess();
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        instance_->Kill(false);
        spawner_.join();
        AdminRoutesTest::TearDown();
    }

    std::shared_ptr<BotInstance> instance_;
    std::thread spawner_;
    std::unique_ptr<clientlink_test::StandinPeer> peer_;
    std::shared_ptr<ChildProcess> client_;
};

TEST_F(AdminRoutesWithClientTest, BroadcastReachesEveryRunningInstance) {
    auto res = Post("/api/v1/broadcast", R"({"message":"Maintenance at noon"})", kAdmin);
    EXPECT_EQ(res.body(), R"({"success": true})");
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            for (const auto& request : peer_->Requests()) {
                if (request["path"] == "/api/v1/chat" &&
                    request.value("body", "").find("Maintenance at noon") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        10s));
}

TEST_F(AdminRoutesWithClientTest, DeletingABotLocksItAndKillsItsClientsThatDoNotAnswer) {
    // The plug-in no longer answers the request to leave.
    ASSERT_EQ(peer_->Control("/standin/fault", R"({"path":"/api/v1/disconnect","mode":"hang"})"),
              200);
    const int pid = client_->pid();
    auto res = Patch("/api/v1/bots/" + botA_->Id, R"({"deleted":1})");
    EXPECT_EQ(res.body(), R"({"success": true})");
    EXPECT_FALSE(clientlink_test::ProcessAlive(pid));
    EXPECT_FALSE(instance_->Running);
    EXPECT_EQ(botA_->Locked, 1);
    EXPECT_THAT(Messages(*botA_), Contains("Shutting down instances..."));
    Json stored = StoredBot(botA_->Id);
    EXPECT_EQ(stored["locked"], 1);
    EXPECT_EQ(stored["deleted"], 1);
    // The instance stays, stopped.
    EXPECT_EQ(botA_->FindInstance(instance_->Id), instance_);

    auto again = Patch("/api/v1/bots/" + botA_->Id, R"({"deleted":0})");
    EXPECT_EQ(again.result_int(), 404);
    EXPECT_EQ(again.body(), "{\"success\": false, \"error\": \"Bot has been deleted.\"}\n");
    // A locked bot's session tokens no longer work.
    EXPECT_EQ(Get("/api/v1/bot/user", Bearer(SessionToken(*botA_, userA_, UnixNow()))).result_int(),
              401);
}

TEST_F(AdminRoutesWithClientTest, LockingABotKillsItsClientsThatDoNotAnswerUntilUnlocked) {
    ASSERT_EQ(peer_->Control("/standin/fault", R"({"path":"/api/v1/disconnect","mode":"hang"})"),
              200);
    const int pid = client_->pid();
    EXPECT_EQ(Patch("/api/v1/bots/" + botA_->Id, R"({"locked":1})").body(), R"({"success": true})");
    EXPECT_FALSE(clientlink_test::ProcessAlive(pid));
    EXPECT_FALSE(instance_->Running);
    EXPECT_EQ(botA_->Locked, 1);
    EXPECT_EQ(botA_->Deleted, 0);
    EXPECT_EQ(StoredBot(botA_->Id)["locked"], 1);
    EXPECT_EQ(botA_->FindInstance(instance_->Id), instance_);
    const std::string session = Bearer(SessionToken(*botA_, userA_, UnixNow()));
    EXPECT_EQ(Get("/api/v1/bot/user", session).result_int(), 401);

    // Unlocked, the bot serves its users again; its clients stay stopped.
    EXPECT_EQ(Patch("/api/v1/bots/" + botA_->Id, R"({"locked":0})").body(), R"({"success": true})");
    EXPECT_EQ(botA_->Locked, 0);
    EXPECT_EQ(StoredBot(botA_->Id)["locked"], 0);
    EXPECT_EQ(Get("/api/v1/bot/user", session).result_int(), 200);
    EXPECT_FALSE(instance_->Running);
}

}  // namespace
}  // namespace vcjuke::routestest
