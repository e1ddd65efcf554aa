// The routes that reach the instance's client, against the stand-in client
// as a real process: spawn, kill and respawn, the avatar and channel-list
// forwards, and the settings pushed to the running client. The stand-in's
// records of the plug-in requests are the evidence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "http/reply.h"
#include "instance_route_fixture.h"
#include "support/wait_until.h"
#include "util/plugin_http_client.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using clientlink_test::FilesWithPrefix;
using clientlink_test::ReadJsonLines;
using clientlink_test::StandinPeer;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSuccess(kJsonSuccess);
const std::string kFailure(kJsonFailure);

// The smallest PNG the stand-in takes as an image: the signature and an
// IHDR chunk (it looks at the first bytes only).
std::string PngBytes(std::size_t size) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 33);
    png.resize(std::max(size, png.size()), 'x');
    return png;
}

class ClientControlTest : public InstanceRouteFixture {
protected:
    void SetUp() override {
        InstanceRouteFixture::SetUp();
        instance_ = AddStandinInstance();
        peer_ = std::make_unique<StandinPeer>(instance_->Port);
    }

    Response Do(const std::string& method, const std::string& suffix, const std::string& body = {},
                const TestUser* user = nullptr) {
        return Call(method, PathOf(*instance_, suffix), user ? *user : adminA_, body);
    }
    bool Running() { return Json::parse(Do("GET", "/status").body())["running"].get<bool>(); }
    // Starts the client through the route and waits until its plug-in answers.
    void Start() {
        ASSERT_EQ(Do("POST", "/spawn").body(), kSuccess);
        ASSERT_TRUE(testing::WaitUntil([&] { return peer_->Reachable(); }, 10s));
        ASSERT_TRUE(Running());
    }
    std::size_t ClientStarts() {
        return FilesWithPrefix(instance_->ClientDir() + "/standin", "start-").size();
    }
    // The plug-in requests to `path` recorded so far.
    std::vector<Json> RequestsTo(const std::string& path) {
        std::vector<Json> out;
        for (const Json& request : peer_->Requests()) {
            if (request["path"] == path) out.push_back(request);
        }
        return out;
    }
    // Waits until a request to `path` with this body is recorded.
    bool Received(const std::string& path, const std::string& body) {
        return testing::WaitUntil(
            [&] {
                for (const Json& request : RequestsTo(path)) {
                    if (request["body"] == body) return true;
                }
                return false;
            },
            10s);
    }
    std::string LastLog(const std::string& prefix) {
        auto messages = LogMessages(*instance_);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return "";
    }

    std::shared_ptr<BotInstance> instance_;
    std::unique_ptr<StandinPeer> peer_;
};

// A new instance's client runs once by itself, to write its files, and
// stops after a few seconds; a start asked for meanwhile ("Already online.")
// keeps it up instead of being undone by that stop.
TEST_F(ClientControlTest, AStartDuringTheFirstRunKeepsTheClient) {
    auto fresh = AddStandinInstance(false);
    StandinPeer peer(fresh->Port);
    ASSERT_TRUE(testing::WaitUntil([&] { return peer.Reachable(); }, 10s));
    EXPECT_EQ(Call("POST", PathOf(*fresh, "/spawn"), adminA_).body(), kSuccess);
    ASSERT_TRUE(testing::WaitUntil([&] { return LogHas(*fresh, "Already online."); }, 5s));
    ASSERT_TRUE(testing::WaitUntil([&] { return LogHas(*fresh, "First client run kept"); }, 20s));
    EXPECT_TRUE(fresh->Running);
    EXPECT_FALSE(LogHas(*fresh, "HWClient quit."));
    EXPECT_TRUE(peer.Reachable());
}

TEST_F(ClientControlTest, SpawnKillAndRespawnTheClient) {
    EXPECT_EQ(Do("POST", "/kill").body(), kFailure);
    EXPECT_EQ(LastLog("KILL"), "KILL [admin] FAILED");
    EXPECT_EQ(Do("POST", "/respawn").body(), kFailure);
    EXPECT_EQ(LastLog("RESPAWN"), "RESPAWN [admin] OK");
    EXPECT_EQ(ClientStarts(), 0u);

    Start();
    // A second start finds the client running.
    EXPECT_EQ(Do("POST", "/spawn").body(), kSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return LogHas(*instance_, "Already online."); }, 5s));
    EXPECT_EQ(ClientStarts(), 1u);

    EXPECT_EQ(Do("POST", "/respawn").body(), kSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return ClientStarts() == 2; }, 10s));
    EXPECT_TRUE(testing::WaitUntil([&] { return peer_->Reachable() && Running(); }, 10s));
    // The first client was asked to leave before it was killed (the record
    // file holds the requests of both processes).
    std::size_t disconnects = 0;
    for (const Json& request : ReadJsonLines(instance_->ClientDir() + "/standin/requests.jsonl")) {
        if (request["path"] == "/api/v1/disconnect") ++disconnects;
    }
    EXPECT_EQ(disconnects, 1u);

    EXPECT_EQ(Do("POST", "/kill").body(), kSuccess);
    EXPECT_EQ(LastLog("KILL"), "KILL [admin] OK");
    EXPECT_TRUE(testing::WaitUntil([&] { return !Running(); }, 10s));
    EXPECT_EQ(ClientStarts(), 2u);
}

TEST_F(ClientControlTest, TheEighthStartOrStopIsRefused) {
    MutableConfig().InstanceActionLimit = 6;
    instance_->HoldActionRefills(true);
    instance_->ResetActionCount();
    Start();
    for (const char* suffix : {"/spawn", "/kill", "/kill", "/spawn", "/respawn", "/kill"}) {
        auto res = Do("POST", suffix);
        EXPECT_THAT(res.body(), HasSubstr(R"("success": )")) << suffix;
        EXPECT_THAT(res.body(), Not(HasSubstr("Too many actions."))) << suffix;
    }
    for (const char* suffix : {"/spawn", "/respawn", "/kill"}) {
        EXPECT_EQ(Do("POST", suffix).body(), R"({"success": false, "error": "Too many actions."})")
            << suffix;
    }
    instance_->HoldActionRefills(false);
}

TEST_F(ClientControlTest, AvatarIsForwardedWhileTheClientRuns) {
    const TestUser editor = AddUser(*botA_, "editor", PRIV_LOGIN | PRIV_EDITBOT);
    const std::string notRunning = R"({"success": false, "error": "Instance not running."})";
    EXPECT_EQ(Do("POST", "/avatar", PngBytes(100), &editor).body(), notRunning);
    EXPECT_EQ(Do("DELETE", "/avatar", {}, &editor).body(), notRunning);
    // The editor may change the avatar but not start the client.
    EXPECT_EQ(Do("POST", "/spawn", {}, &editor).result_int(), 403);
    Start();

    auto upload = Do("POST", "/avatar", PngBytes(100), &editor);
    EXPECT_EQ(upload.result_int(), 200);
    EXPECT_EQ(Json::parse(upload.body()), Json::parse(R"({"success":true})"));
    EXPECT_EQ(peer_->State()["avatar"]["size"], 100);
    // The plug-in's own refusal is passed on as it came.
    auto refused = Do("POST", "/avatar", "not an image", &editor);
    EXPECT_THAT(refused.body(), HasSubstr("not a PNG, JPEG or GIF image"));

    // Only the first MiB reaches the plug-in; the client still gets its reply.
    auto big = Do("POST", "/avatar", PngBytes(2000000), &editor);
    EXPECT_EQ(Json::parse(big.body()), Json::parse(R"({"success":true})"));
    auto posts = RequestsTo("/api/v1/avatar");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back()["length"], 1048576);
    EXPECT_EQ(posts.back()["method"], "POST");

    auto removed = Do("DELETE", "/avatar", {}, &editor);
    EXPECT_EQ(Json::parse(removed.body()), Json::parse(R"({"success":true})"));
    EXPECT_TRUE(peer_->State()["avatar"].is_null());

    // A plug-in that does not answer.
    ASSERT_EQ(
        peer_->Control("/standin/fault", R"({"path":"/api/v1/avatar","mode":"close","count":2})"),
        200);
    EXPECT_EQ(Do("POST", "/avatar", PngBytes(100), &editor).body(),
              R"({"success": false, "error": "Could not upload."})");
    EXPECT_EQ(Do("DELETE", "/avatar", {}, &editor).body(),
              R"({"success": false, "error": "Could not delete avatar."})");
}

TEST_F(ClientControlTest, ChannelListIsForwardedWhileTheClientRuns) {
    const TestUser viewer = AddUser(*botA_, "viewer", PRIV_LOGIN);
    EXPECT_EQ(Do("GET", "/channels", {}, &viewer).body(), "[]");
    Start();
    PluginHttpClient http;
    auto direct =
        http.Get("http://127.0.0.1:" + std::to_string(instance_->Port) + "/api/v1/channels", 5s);
    ASSERT_TRUE(direct.ok());
    auto forwarded = Do("GET", "/channels", {}, &viewer);
    EXPECT_EQ(forwarded["Content-Type"], "application/json");
    EXPECT_EQ(forwarded.body(), direct.response->body);
    EXPECT_THAT(forwarded.body(), HasSubstr("Lobby"));

    ASSERT_EQ(peer_->Control("/standin/fault", R"({"path":"/api/v1/channels","mode":"close"})"),
              200);
    EXPECT_EQ(Do("GET", "/channels", {}, &viewer).body(), "[]");
}

TEST_F(ClientControlTest, SettingsReachTheRunningClient) {
    Start();
    const std::string nick = std::string(27, 'n') + "\xc3\xa4\xc3\xa4";  // 31 bytes
    ASSERT_EQ(
        Do("POST", "/settings",
           Json{{"nick", nick}, {"channelName", "33"}, {"channelCommander", true}, {"mode", 1}}
               .dump())
            .body(),
        kSuccess);
    EXPECT_EQ(LastLog("BOT-CONFIG"), "BOT-CONFIG [admin] NICK CHAN CC MODE OK");
    // Cut before the character that would end past byte 30.
    EXPECT_TRUE(Received("/api/v1/setNick", R"({"nick":")" + std::string(27, 'n') + "\xc3\xa4\"}"));
    EXPECT_TRUE(Received("/api/v1/joinChannel", R"({"cid":33})"));
    EXPECT_TRUE(Received("/api/v1/set", R"({"type":0,"flag":57,"value":1})"));
    EXPECT_TRUE(Received("/api/v1/config", R"({"mode":1})"));
    EXPECT_EQ(peer_->State()["channel"], 33);

    // Only changes are pushed: the same channel joins nothing, a name
    // that is no channel id neither.
    const std::size_t joins = RequestsTo("/api/v1/joinChannel").size();
    ASSERT_EQ(Do("POST", "/settings", R"({"channelName":"33","channelCommander":false})").body(),
              kSuccess);
    EXPECT_TRUE(Received("/api/v1/set", R"({"type":0,"flag":57,"value":0})"));
    ASSERT_EQ(Do("POST", "/settings", R"({"channelName":"Lobby Two"})").body(), kSuccess);
    ASSERT_EQ(Do("POST", "/settings", R"({"mode":0})").body(), kSuccess);
    EXPECT_TRUE(Received("/api/v1/config", R"({"mode":0})"));
    EXPECT_EQ(RequestsTo("/api/v1/joinChannel").size(), joins);
}

}  // namespace
}  // namespace vcjuke::routestest
