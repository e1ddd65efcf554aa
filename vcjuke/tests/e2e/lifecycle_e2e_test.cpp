// The end of the real program and its next start, with the stand-in as the
// client: a terminate signal while a library item plays, the start that
// resumes the item, and the administrator's restart that leaves no client
// behind and hands the web port to the new process.
//
// The instance takes the fixed plug-in port 8556; the runs build on each
// other in one base directory, in order, in one test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "clientlink/standin_support.h"
#include "http/test_server.h"
#include "store/db.h"
#include "support/bot_process.h"
#include "support/ffmpeg.h"
#include "support/reserved_port.h"
#include "web_session.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using clientlink_test::FilesWithPrefix;
using clientlink_test::Json;
using clientlink_test::ProcessAlive;
using clientlink_test::WaitUntil;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Processes whose argument vector is exactly `argv`.
std::vector<int> processesRunning(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const std::string& arg : argv) wanted += arg + '\0';
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (clientlink_test::ReadFile(entry.path().string() + "/cmdline") != wanted) continue;
        if (ProcessAlive(std::stoi(name))) out.push_back(std::stoi(name));
    }
    return out;
}

class LifecycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new testing::TempDir();
        testing::LinkBotBinary(base());
        webPort_ = testing::ReservedLoopbackPort();
        testing::WriteFile(base() + "/config.ini",
                           "HW3Path = \"" + clientlink_test::StandinClientPath() + "\"\n" +
                               "ListenPort = " + std::to_string(webPort_) + "\n");
        web_ = std::make_unique<e2e::WebSession>(base(), webPort_);
        testing::ProcessResult made = testing::RunBot(base(), {"-gentoken"});
        std::smatch match;
        if (std::regex_search(made.out, match, std::regex("AUTH-TOKEN: (\\S+)"))) {
            adminToken_ = match[1].str();
        }
    }
    static void TearDownTestSuite() {
        if (bot_) {
            bot_->Signal(SIGTERM);
            bot_->Wait(20s);
            bot_.reset();
        }
        for (int pid : processesRunning(restartedArgv())) ::kill(pid, SIGKILL);
        web_.reset();
        delete base_;
    }

    static const std::string& base() { return base_->path(); }
    static std::vector<std::string> restartedArgv() {
        return {base() + "/vcjuke", "-delay", "-RunningAsRootIsEvilAndIKnowThat"};
    }

    static void startBot() {
        bot_ = std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{base() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
            base());
    }
    static bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return bot_->WaitForOutput(
            [&](const std::string&, const std::string& err) {
                return err.find(text) != std::string::npos;
            },
            timeout);
    }

    static std::vector<int> clientPids() {
        std::vector<int> out;
        const std::string records = web_->Records();
        for (const std::string& file : FilesWithPrefix(records, "start-")) {
            out.push_back(Json::parse(clientlink_test::ReadFile(file))["pid"].get<int>());
        }
        return out;
    }
    static bool noClientAlive() {
        auto pids = clientPids();
        return std::none_of(pids.begin(), pids.end(), ProcessAlive);
    }

    static Json storedInstance() {
        auto db = DB::Open(base() + "/data/db/" + web_->botId() + ".sqlite");
        EXPECT_TRUE(db);
        if (!db) return Json();
        auto config = (*db)->QueryText("SELECT config FROM instances");
        EXPECT_TRUE(config && *config);
        return Json::parse(config && *config ? **config : "null");
    }

    static inline testing::TempDir* base_ = nullptr;
    static inline std::unique_ptr<testing::ChildProcess> bot_;
    static inline std::uint16_t webPort_ = 0;
    static inline std::unique_ptr<e2e::WebSession> web_;
    static inline std::string adminToken_, itemId_;
};

// SIGTERM while a library item plays: an empty line, the shutdown logged,
// the instance stored as running with that item, status 1 after the pause.
TEST_F(LifecycleTest, TerminateSignalStoresThePlayingItem) {
    ASSERT_FALSE(adminToken_.empty());
    ASSERT_FALSE(clientlink_test::StandinPeer(8556).Reachable())
        << "another program holds the plug-in port 8556 this test needs";
    startBot();
    ASSERT_TRUE(waitForLog("HWClient quit.", 30s)) << bot_->err();
    web_->LogIn(20s);
    EXPECT_EQ(web_->FetchJson("POST", web_->Instance("/spawn")),
              Json::parse(R"({"success":true})"));
    ASSERT_TRUE(WaitUntil([&] { return web_->Status()["running"] == true; }, 20s)) << bot_->err();

    ASSERT_TRUE(testing::MakeToneWav(base() + "/tone.wav", 60));
    Json uploaded = web_->FetchJson("POST", "/api/v1/bot/upload?filename=tone.wav",
                                    clientlink_test::ReadFile(base() + "/tone.wav"));
    ASSERT_TRUE(uploaded["uuid"].is_string()) << uploaded;
    itemId_ = uploaded["uuid"];
    web_->FetchJson("POST", web_->Instance("/play/byId/" + itemId_));
    ASSERT_TRUE(WaitUntil([&] { return web_->Status()["playing"] == true; }, 10s));

    const auto signalled = std::chrono::steady_clock::now();
    bot_->Signal(SIGTERM);
    testing::ProcessResult end = bot_->Wait(20s);
    bot_.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2s);  // the pause is a minimum
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    EXPECT_THAT(end.out, ::testing::EndsWith("\n\n"));
    EXPECT_THAT(end.err, HasSubstr("Shutting down... Hold on..."));
    EXPECT_TRUE(noClientAlive());
    Json stored = storedInstance();
    EXPECT_EQ(stored["hasRun"], true);
    EXPECT_EQ(stored["hasRunTrack"], itemId_);
}

// The next start: the instance's client again after 2500 ms, then the item.
TEST_F(LifecycleTest, NextStartResumesTheInstanceAndItsItem) {
    ASSERT_FALSE(itemId_.empty());
    const size_t startsBefore = clientPids().size();
    startBot();
    EXPECT_TRUE(waitForLog(
        "Auto-Starting " + web_->botId() + "/" + web_->instanceId() + " in 2500 ms...", 30s))
        << bot_->err();
    web_->LogIn(20s);
    ASSERT_TRUE(WaitUntil([&] { return clientPids().size() > startsBefore; }, 20s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            Json status = web_->Status();
            return status["playing"] == true && status["currentTrack"]["uuid"] == itemId_;
        },
        20s))
        << web_->Status();
}

// The restart route with the real program: the answer, the old process
// ends with status 0 and takes its client along, and the new one (started
// with "-delay") comes up on the same web port and resumes the instance.
TEST_F(LifecycleTest, RestartHandsOverToANewProcess) {
    ASSERT_TRUE(bot_);
    ASSERT_TRUE(WaitUntil([&] { return web_->Status()["running"] == true; }, 20s));
    const size_t startsBefore = clientPids().size();

    auto res = web_->Fetch("POST", "/api/v1/restart", "",
                           "X-Authorization: Bearer " + adminToken_ + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), R"({"success": true})");
    testing::ProcessResult end = bot_->Wait(20s);
    bot_.reset();
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(noClientAlive());

    std::vector<int> restarted;
    ASSERT_TRUE(WaitUntil(
        [&] {
            restarted = processesRunning(restartedArgv());
            return restarted.size() == 1;
        },
        10s));
    // The new process waits, then binds the port the old one left.
    web_->LogIn(40s);
    EXPECT_TRUE(WaitUntil([&] { return clientPids().size() > startsBefore; }, 20s));
    ASSERT_TRUE(WaitUntil([&] { return web_->Status()["running"] == true; }, 20s));

    ::kill(restarted[0], SIGTERM);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(restarted[0]); }, 20s));
    EXPECT_TRUE(WaitUntil(noClientAlive, 5s));
    EXPECT_EQ(storedInstance()["hasRun"], true);
}

// A restart that could not start the program again is refused before the
// answer, and the program runs on.
TEST_F(LifecycleTest, RestartOfAProgramThatCannotStartIsRefused) {
    const std::string copy = base() + "/copy";
    fs::create_directories(copy);
    // A file of its own that can go away while the program runs.
    std::error_code linked;
    fs::create_hard_link(fs::canonical(base() + "/vcjuke"), copy + "/vcjuke", linked);
    if (linked) fs::copy_file(fs::canonical(base() + "/vcjuke"), copy + "/vcjuke");
    fs::copy_file(base() + "/config.ini", copy + "/config.ini");
    bot_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{copy + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"}, copy);
    ASSERT_TRUE(WaitUntil([&] { return web_->Fetch("GET", "/api/v1/botId").has_value(); }, 30s))
        << bot_->err();
    fs::remove(copy + "/vcjuke");

    auto res = web_->Fetch("POST", "/api/v1/restart", "",
                           "X-Authorization: Bearer " + adminToken_ + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500);
    EXPECT_EQ(res->body(), R"({"success": false, "error": "Could not restart."})");
    EXPECT_TRUE(waitForLog("Could not restart:", 5s)) << bot_->err();
    EXPECT_TRUE(web_->Fetch("GET", "/api/v1/botId").has_value());
}

}  // namespace
}  // namespace vcjuke
