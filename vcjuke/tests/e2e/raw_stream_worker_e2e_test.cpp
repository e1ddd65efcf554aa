// A raw `udp://` source's worker taken over by its input, in the real
// program with the stand-in as its client: the worker greets every plug-in
// port with the bot's hello from each datagram socket it holds (the library
// walled_worker.cc, preloaded into the bot and so into its decoder host and
// workers), and another instance of the bot still answers its chat while
// that source plays and after it ended. A worker that held a socket of the
// bot's network took the other instance's plug-in for its bot, and that
// instance's chat went to the worker.
//
// The instances get the fixed plug-in ports 8556 and 8557.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientlink/standin_support.h"
#include "support/bot_process.h"
#include "support/reserved_port.h"
#include "util/fd.h"
#include "util/plugin_http_client.h"
#include "web_session.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using clientlink_test::Json;
using clientlink_test::StandinPeer;
using clientlink_test::WaitUntil;

// The address an administrator's rule turns into the raw stream.
constexpr char kRuledUrl[] = "http://radio.invalid/raw";

// Sends 10 ms of 48 kHz stereo PCM every 10 ms to 127.0.0.1:`port`, as a
// raw stream's sender does, until destroyed.
class PcmSender {
public:
    explicit PcmSender(int port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::thread([this] { Run(); });
    }
    ~PcmSender() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }

private:
    void Run() {
        const std::vector<int16_t> chunk(480 * 2, 3000);
        std::unique_lock lock(mutex_);
        while (!stopped_.wait_for(lock, 10ms, [&] { return stop_; })) {
            ::sendto(socket_.get(), chunk.data(), chunk.size() * sizeof(int16_t), 0,
                     reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        }
    }

    Fd socket_;
    sockaddr_in to_{};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

class RawStreamWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::LinkBotBinary(base());
        webPort_ = testing::ReservedLoopbackPort();
        sourcePort_ = testing::ReservedLoopbackPort();
        testing::WriteFile(
            base() + "/config.ini",
            "HW3Path = \"" + clientlink_test::StandinClientPath() + "\"\n" +
                "ListenHost = \"127.0.0.1\"\nListenPort = " + std::to_string(webPort_) +
                "\n[StreamRewrites]\n\"" + kRuledUrl +
                "\" = \"udp://127.0.0.1:" + std::to_string(sourcePort_) + "?probe-hello\"\n");
        // The library appends to this file in the directory its host starts
        // in, the bot's.
        testing::WriteFile(report(), "");
        ::setenv("LD_PRELOAD", WALLED_WORKER_LIBRARY, 1);
        bot_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{base() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
            base());
        ::unsetenv("LD_PRELOAD");  // nothing else this test starts gets it
        web_ = std::make_unique<e2e::WebSession>(base(), webPort_);
    }
    void TearDown() override {
        if (bot_) {
            bot_->Signal(SIGTERM);
            bot_->Wait(20s);
        }
    }

    const std::string& base() const { return base_.path(); }
    std::string report() const { return base() + "/walled-worker-report"; }

    // Waits until the bot logged `text` `count` times.
    bool WaitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
        return bot_->WaitForOutput(
            [&](const std::string&, const std::string& err) {
                std::size_t seen = 0;
                for (auto at = err.find(text); at != std::string::npos;
                     at = err.find(text, at + text.size())) {
                    ++seen;
                }
                return seen >= count;
            },
            timeout);
    }

    // The start facts of an instance's client started after its first run
    // (which wrote its settings), once that client is ready; null when none
    // is within a generous time.
    static Json SpawnedClient(const std::string& records) {
        Json latest;
        const bool ready = WaitUntil(
            [&] {
                const auto starts = clientlink_test::FilesWithPrefix(records, "start-");
                if (starts.size() < 2) return false;
                for (const std::string& file : starts) {
                    const Json facts = Json::parse(testing::ReadFile(file), nullptr, false);
                    if (!facts.is_object()) return false;
                    if (latest.is_null() || facts["start_mono"] > latest["start_mono"]) {
                        latest = facts;
                    }
                }
                return testing::PathExists(records + "/ready-" +
                                           std::to_string(latest["pid"].get<int>()));
            },
            60s);
        return ready ? latest : Json();
    }

    // Types "!ping" into the channel of the instance whose plug-in listens
    // on `port`; whether "PONG" came back within a generous time.
    static ::testing::AssertionResult Pinged(int64_t port) {
        const std::string standin = "http://127.0.0.1:" + std::to_string(port);
        PluginHttpClient http;
        const auto before = http.Get(standin + "/standin/chatlog?since=0", 10s);
        if (!before.ok()) return ::testing::AssertionFailure() << "the chat log did not answer";
        const int64_t seen = Json::parse(before.response->body)["last"].get<int64_t>();
        const long typed =
            StandinPeer(port).Control("/standin/chat?mode=1&id=2&uid=tourist", "!ping");
        if (typed != 200) return ::testing::AssertionFailure() << "typing answered " << typed;
        const auto after = http.Get(
            standin + "/standin/chatlog?since=" + std::to_string(seen) + "&wait_ms=30000", 40s);
        if (!after.ok()) return ::testing::AssertionFailure() << "the chat log did not answer";
        const Json entries = Json::parse(after.response->body)["entries"];
        for (const Json& entry : entries) {
            if (entry["msg"] == "PONG") return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "chat after the ping: " << entries;
    }

    testing::TempDir base_;
    std::uint16_t webPort_ = 0;
    std::uint16_t sourcePort_ = 0;
    std::unique_ptr<testing::ChildProcess> bot_;
    std::unique_ptr<e2e::WebSession> web_;
};

TEST_F(RawStreamWorkerTest, ATakenOverWorkerLeavesAnotherInstancesChatAnswered) {
    ASSERT_FALSE(StandinPeer(8556).Reachable()) << "another program holds the plug-in port 8556";
    // The first instance's client runs once to write its settings.
    ASSERT_TRUE(WaitForLog("HWClient quit.", 1, 60s)) << bot_->err();
    web_->LogIn(30s);
    const std::string playing = web_->Instance("");
    const auto created = web_->Fetch("POST", "/api/v1/bot/instances", R"({"nick":"Other"})");
    ASSERT_TRUE(created.has_value());
    const Json made = Json::parse(created->body(), nullptr, false);
    ASSERT_TRUE(made["uuid"].is_string()) << made;
    const std::string other = "/api/v1/bot/i/" + made["uuid"].get<std::string>();
    ASSERT_TRUE(WaitForLog("HWClient quit.", 2, 60s)) << bot_->err();
    EXPECT_EQ(web_->FetchJson("POST", other + "/settings", R"({"serverHost":"127.0.0.1"})"),
              Json::parse(R"({"success":true})"));
    for (const std::string& instance : {playing, other}) {
        EXPECT_EQ(web_->FetchJson("POST", instance + "/spawn"), Json::parse(R"({"success":true})"));
    }
    const Json playingStart = SpawnedClient(web_->Records());
    const Json otherStart = SpawnedClient(base() + "/data/hw3/" + web_->botId() + "/" +
                                          made["uuid"].get<std::string>() + "/standin");
    ASSERT_TRUE(playingStart.is_object() && otherStart.is_object()) << bot_->err();
    ASSERT_EQ(playingStart["environment"]["BOT_PORT"], "8556");
    const int64_t otherPort = std::stoll(otherStart["environment"]["BOT_PORT"].get<std::string>());
    const int64_t playingPort = 8556;
    ASSERT_GT(otherPort, playingPort);
    ASSERT_LE(otherPort, 8571);
    StandinPeer playingClient(playingPort), otherClient(otherPort);
    // Each plug-in knows its bot once the bot's hello arrived.
    for (StandinPeer* client : {&playingClient, &otherClient}) {
        ASSERT_TRUE(WaitUntil(
            [&] { return client->Reachable() && !client->State()["bot_address"].is_null(); }, 60s))
            << bot_->err();
    }
    const Json otherBot = otherClient.State()["bot_address"];
    // The chat user is the administrator's account.
    const Json admin = web_->FetchJson("GET", "/api/v1/bot/user");
    EXPECT_EQ(web_->FetchJson("PATCH", "/api/v1/bot/users/" + admin["id"].get<std::string>(),
                              R"({"hwuid":"tourist"})")["hwuid"],
              "tourist");
    ASSERT_TRUE(Pinged(otherPort)) << "no answer before the raw stream played";

    {
        const PcmSender sender(sourcePort_);
        EXPECT_EQ(web_->FetchJson("POST", playing + "/playUrl?url=" + kRuledUrl),
                  Json::parse(R"({"success":true})"));
        // The worker greeted the plug-in ports, and its source plays.
        ASSERT_TRUE(WaitUntil(
            [&] { return testing::ReadFile(report()).find("done") != std::string::npos; }, 60s))
            << bot_->err();
        const std::string report = testing::ReadFile(this->report());
        SCOPED_TRACE("the worker's report: " + report);
        EXPECT_NE(report.find("hello "), std::string::npos) << "the worker sent no hello";
        EXPECT_TRUE(
            WaitUntil([&] { return playingClient.State()["audio"]["spoken_seconds"] >= 1.0; }, 60s))
            << playingClient.State()["audio"];

        EXPECT_TRUE(Pinged(otherPort)) << "no answer while the raw stream played";
        EXPECT_EQ(otherClient.State()["bot_address"], otherBot);

        EXPECT_EQ(web_->FetchJson("POST", playing + "/stop"), Json::parse(R"({"success":true})"));
        EXPECT_TRUE(WaitUntil([&] { return web_->Status()["playing"] == false; }, 30s));
    }
    EXPECT_TRUE(Pinged(otherPort)) << "no answer after the raw stream ended";
    EXPECT_EQ(otherClient.State()["bot_address"], otherBot);
}

}  // namespace
}  // namespace vcjuke
