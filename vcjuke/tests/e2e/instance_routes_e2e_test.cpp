// A new user's road through the web API of the real program, with the
// stand-in client as its Hollerwire 3 client and nothing edited by hand: a
// fresh installation, login, the main instance's client started through the
// spawn route, a URL played from a loopback web server, the status showing
// it play, settings that reach the running client and are still there after
// a restart, and the client stopped again. The playing URL is heard on the
// instance's live web stream.
//
// The instance gets the fixed plug-in port 8556; the runs build on each
// other, so the program is one test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "clientlink/standin_support.h"
#include "http/test_server.h"
#include "support/bot_process.h"
#include "support/ffmpeg.h"
#include "support/reserved_port.h"
#include "web_session.h"
#include "webstream/ogg_opus_checks.h"
#include "webstream/stream_listener.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using clientlink_test::FilesWithPrefix;
using clientlink_test::Json;
using clientlink_test::ReadJsonLines;
using clientlink_test::StandinPeer;
using clientlink_test::WaitUntil;

namespace fs = std::filesystem;

class NewUserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new testing::TempDir();
        testing::LinkBotBinary(base());
        webPort_ = testing::ReservedLoopbackPort();
        testing::WriteFile(base() + "/config.ini",
                           "HW3Path = \"" + clientlink_test::StandinClientPath() + "\"\n" +
                               "ListenPort = " + std::to_string(webPort_) + "\n" +
                               "EnableWebStream = true\n"
                               "FetchAllowedNetworks = [\"127.0.0.1/32\"]\n");
        web_ = std::make_unique<e2e::WebSession>(base(), webPort_);
    }
    static void TearDownTestSuite() {
        if (bot_) stopBot();
        web_.reset();
        delete base_;
    }

    static const std::string& base() { return base_->path(); }

    static void startBot() {
        bot_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{base() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
            base());
    }
    static testing::ProcessResult stopBot() {
        bot_->Signal(SIGTERM);
        testing::ProcessResult result = bot_->Wait(20s);
        bot_.reset();
        return result;
    }
    static bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return bot_->WaitForOutput(
            [&](const std::string&, const std::string& err) {
                return err.find(text) != std::string::npos;
            },
            timeout);
    }

    // Waits until the stand-in recorded a request to `path` with `body`.
    static bool StandinReceived(const std::string& path, const std::string& body) {
        return WaitUntil(
            [&] {
                for (const Json& r : ReadJsonLines(web_->Records() + "/requests.jsonl")) {
                    if (r["path"] == path && r["body"] == body) return true;
                }
                return false;
            },
            10s);
    }
    static std::vector<Json> ClientStarts() {
        std::vector<Json> out;
        for (const std::string& file : FilesWithPrefix(web_->Records(), "start-")) {
            out.push_back(Json::parse(testing::ReadFile(file)));
        }
        std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
            return a["start_mono"].get<double>() < b["start_mono"].get<double>();
        });
        return out;
    }

    static inline testing::TempDir* base_ = nullptr;
    static inline std::unique_ptr<testing::ChildProcess> bot_;
    static inline std::uint16_t webPort_ = 0;
    static inline std::unique_ptr<e2e::WebSession> web_;
};

TEST_F(NewUserTest, StartsTheClientAndPlaysAUrl) {
    ASSERT_FALSE(StandinPeer(8556).Reachable())
        << "another program holds the plug-in port 8556 this test needs";
    startBot();
    // The fresh instance's client runs once to write its configuration.
    ASSERT_TRUE(waitForLog("HWClient quit.", 30s)) << bot_->err();
    web_->LogIn(20s);
    EXPECT_EQ(web_->Status()["running"], false);

    EXPECT_EQ(web_->FetchJson("POST", web_->Instance("/spawn")),
              Json::parse(R"({"success":true})"));
    StandinPeer standin(8556);
    ASSERT_TRUE(
        WaitUntil([&] { return standin.Reachable() && web_->Status()["running"] == true; }, 20s))
        << bot_->err();

    // A WAV file on a loopback web server.
    const std::string wav = base() + "/served.wav";
    ASSERT_TRUE(testing::MakeToneWav(wav, 30));
    webtest::FileWebServer media(wav, "tone.wav", "audio/wav");
    const std::string url = media.Url();
    EXPECT_EQ(web_->FetchJson("POST", web_->Instance("/playUrl?url=" + url + "&title=Web+tone")),
              Json::parse(R"({"success":true})"));
    Json status = web_->Status();
    EXPECT_EQ(status["playing"], true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["currentTrack"]["title"], "Web tone");
    // The mixer sends it to the client.
    EXPECT_TRUE(WaitUntil([&] { return standin.State()["audio"]["spoken_seconds"] >= 1.0; }, 10s))
        << standin.State()["audio"];

    // And the browser hears it: a stream token, then the stream itself.
    const Json issued = web_->FetchJson("POST", web_->Instance("/streamToken"));
    ASSERT_TRUE(issued["token"].is_string()) << issued;
    webstream_test::StreamListener listener(
        webPort_, web_->Instance("/stream/" + webstream_test::TokenPathSegment(issued["token"])));
    ASSERT_EQ(listener.Status(), 200);
    EXPECT_EQ(listener.Header("Content-Type"), "audio/ogg; codecs=opus");
    constexpr std::size_t kAudioPages = 40;  // 2.4 s
    ASSERT_GE(listener.ReadPages(2 + kAudioPages).size(), 2 + kAudioPages);
    listener.Close();
    const std::string heard = base() + "/heard.opus";
    testing::WriteFile(heard, listener.Body());
    EXPECT_NEAR(webstream_test::ExpectPlayableToneFrequency(heard, 0.5), 440, 10);
}

TEST_F(NewUserTest, SettingsReachTheRunningClient) {
    ASSERT_TRUE(bot_);
    Json change = {
        {"nick", "Web DJ"}, {"channelName", "42"}, {"channelCommander", true}, {"mode", 1}};
    EXPECT_EQ(web_->FetchJson("POST", web_->Instance("/settings"), change.dump()),
              Json::parse(R"({"success":true})"));
    EXPECT_TRUE(StandinReceived("/api/v1/setNick", R"({"nick":"Web DJ"})"));
    EXPECT_TRUE(StandinReceived("/api/v1/joinChannel", R"({"cid":42})"));
    EXPECT_TRUE(StandinReceived("/api/v1/set", R"({"type":0,"flag":57,"value":1})"));
    EXPECT_TRUE(StandinReceived("/api/v1/config", R"({"mode":1})"));
    Json state = StandinPeer(8556).State();
    EXPECT_EQ(state["nick"], "Web DJ");
    EXPECT_EQ(state["channel"], 42);
    EXPECT_EQ(state["mode"], 1);
}

TEST_F(NewUserTest, SettingsSurviveARestart) {
    ASSERT_TRUE(bot_);
    const std::size_t startsBefore = ClientStarts().size();
    testing::ProcessResult end = stopBot();
    EXPECT_TRUE(end.exited) << end.err;

    startBot();
    web_->LogIn(20s);
    Json settings = web_->FetchJson("GET", web_->Instance("/settings"));
    EXPECT_EQ(settings["nick"], "Web DJ");
    EXPECT_EQ(settings["channelName"], "42");
    EXPECT_EQ(settings["channelCommander"], true);
    EXPECT_EQ(settings["mode"], 1);
    // The client ran at shutdown, so it is started again, with the new nick
    // and channel on its command line.
    ASSERT_TRUE(WaitUntil([&] { return ClientStarts().size() > startsBefore; }, 20s))
        << bot_->err();
    const Json url = ClientStarts().back()["url"];
    EXPECT_EQ(url["nickname"], "Web DJ");
    EXPECT_EQ(url["cid"], 42);
    ASSERT_TRUE(WaitUntil([&] { return web_->Status()["running"] == true; }, 20s));
    // The new client is told the mode once it runs, and takes the channel
    // commander once it signals that it is connected.
    StandinPeer standin(8556);
    EXPECT_TRUE(WaitUntil([&] { return standin.State()["mode"] == 1; }, 10s)) << standin.State();
    ASSERT_EQ(standin.Control("/standin/signal?queue=1", ""), 200);
    EXPECT_TRUE(WaitUntil([&] { return standin.State()["commander"] == 1; }, 10s))
        << standin.State();

    // And stopped through the web once more.
    EXPECT_EQ(web_->FetchJson("POST", web_->Instance("/kill")), Json::parse(R"({"success":true})"));
    EXPECT_TRUE(WaitUntil([&] { return web_->Status()["running"] == false; }, 20s));
}

}  // namespace
}  // namespace vcjuke
