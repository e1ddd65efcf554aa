// The real vcjuke program with the stand-in client as its Hollerwire 3
// client: the first run of a new instance, the start of its client after a
// restart, the shutdown that leaves no client (nor VNC server) behind, and a
// bot killed with SIGKILL whose children die with it.
//
// The instance gets the fixed plug-in port 8556, so this runs alone among the
// tests that use fixed ports. The runs build on each other and share one
// base directory; they run in order in one test program.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "clientlink/client_settings.h"
#include "clientlink/standin_support.h"
#include "store/db.h"
#include "support/bot_process.h"
#include "support/reserved_port.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using clientlink_test::FilesWithPrefix;
using clientlink_test::Json;
using clientlink_test::ProcessAlive;
using clientlink_test::ReadFile;
using clientlink_test::ReadJsonLines;
using clientlink_test::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

struct ProcessEntry {
    int pid = 0;
    int ppid = 0;
    std::vector<std::string> argv;
};

std::vector<ProcessEntry> processesNamed(const std::string& name) {
    std::vector<ProcessEntry> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(pid_text);
        std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.empty() || !ProcessAlive(pid)) continue;
        ProcessEntry process;
        process.pid = pid;
        for (size_t pos = 0; pos < cmdline.size();) {
            size_t end = cmdline.find('\0', pos);
            if (end == std::string::npos) end = cmdline.size();
            process.argv.push_back(cmdline.substr(pos, end - pos));
            pos = end + 1;
        }
        if (fs::path(process.argv[0]).filename() != name) continue;
        std::string stat = ReadFile(entry.path().string() + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos) {
            std::istringstream rest(stat.substr(paren + 2));
            std::string state;
            rest >> state >> process.ppid;
        }
        out.push_back(std::move(process));
    }
    return out;
}

bool canUseDisplayOne() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/x11vnc", X_OK) == 0;
}

class BotClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new testing::TempDir();
        testing::LinkBotBinary(base());
        writeConfig(5, false);
    }
    static void TearDownTestSuite() {
        delete bot_;
        bot_ = nullptr;
        if (xvfb_pid_ > 0) {
            ::kill(xvfb_pid_, SIGTERM);
            ::waitpid(xvfb_pid_, nullptr, 0);
        }
        delete base_;
    }

    static const std::string& base() { return base_->path(); }

    static void writeConfig(int log_level, bool start_vnc) {
        testing::WriteFile(base() + "/config.ini",
                           "HW3Path = \"" + clientlink_test::StandinClientPath() + "\"\n" +
                               "ListenHost = \"127.0.0.1\"\nListenPort = " +
                               std::to_string(testing::ReservedLoopbackPort()) +
                               "\nLogLevel = " + std::to_string(log_level) +
                               "\nStartVNC = " + (start_vnc ? "true" : "false") + "\n");
    }

    static void startBot() {
        delete bot_;
        bot_ = new testing::ChildProcess({base() + "/vcjuke", "-RunningAsRootIsEvilAndIKnowThat"},
                                         base());
    }

    static bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return bot_->WaitForOutput(
            [&](const std::string&, const std::string& err) {
                return err.find(text) != std::string::npos;
            },
            timeout);
    }

    // SIGTERM, then the bot's end; returns its exit status.
    static testing::ProcessResult stopBot() {
        bot_->Signal(SIGTERM);
        return bot_->Wait(20s);
    }

    // data/hw3/<bot>/<instance> of the one instance.
    static std::string clientDir() {
        for (const auto& bot : fs::directory_iterator(base() + "/data/hw3")) {
            for (const auto& instance : fs::directory_iterator(bot.path())) {
                return instance.path().string();
            }
        }
        return {};
    }
    static std::string botId() { return fs::path(clientDir()).parent_path().filename().string(); }
    static std::string records() { return clientDir() + "/standin"; }

    static std::vector<Json> startFacts() {
        std::vector<Json> out;
        for (const std::string& file : FilesWithPrefix(records(), "start-")) {
            out.push_back(Json::parse(ReadFile(file)));
        }
        std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
            return a["start_mono"].get<double>() < b["start_mono"].get<double>();
        });
        return out;
    }

    static std::unique_ptr<DB> botDatabase() {
        auto db = DB::Open(base() + "/data/db/" + botId() + ".sqlite");
        EXPECT_TRUE(db);
        return db ? std::move(*db) : nullptr;
    }

    static Json storedInstance() {
        auto db = botDatabase();
        auto config = db->QueryText("SELECT config FROM instances");
        EXPECT_TRUE(config && *config);
        return Json::parse(config && *config ? **config : "null");
    }

    static inline testing::TempDir* base_ = nullptr;
    static inline testing::ChildProcess* bot_ = nullptr;
    static inline pid_t xvfb_pid_ = -1;
};

// A new instance: its client is started at once so that it writes its
// settings, said hello to after 4 s, and stopped after 5 s.
TEST_F(BotClientTest, FirstRunMakesTheClientWriteItsSettings) {
    startBot();
    ASSERT_TRUE(waitForLog("HWClient quit.", 20s)) << bot_->err();
    EXPECT_THAT(bot_->err(),
                HasSubstr("Spawning instance shortly due to missing configuration file"));
    EXPECT_TRUE(fs::exists(clientDir() + "/settings.db"));
    struct stat st {};
    ASSERT_EQ(::stat(clientDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto facts = startFacts();
    ASSERT_EQ(facts.size(), 1u);
    const double started = facts[0]["start_mono"].get<double>();
    // At once, not after the auto-start delay. (Only lower bounds on times
    // below: a busy machine makes everything later, never earlier.)
    EXPECT_THAT(bot_->err(), Not(HasSubstr("Auto-Starting")));
    // The client's first start finds no settings: nothing was written into them.
    EXPECT_TRUE(facts[0]["settings_db"]["created"].get<bool>());

    // Other tests' bots may talk to the same fixed port meanwhile, so look
    // for the requests by their timing rather than count them.
    auto requests = ReadJsonLines(records() + "/requests.jsonl");
    auto since_start = [&](const Json& request) { return request["mono"].get<double>() - started; };
    auto config = std::find_if(requests.begin(), requests.end(), [&](const Json& r) {
        return r["path"] == "/api/v1/config" && since_start(r) > 3.5;
    });
    ASSERT_NE(config, requests.end()) << bot_->err();
    EXPECT_EQ((*config)["body"], R"({"mode":0})");
    auto disconnect = std::find_if(requests.begin(), requests.end(), [&](const Json& r) {
        return r["path"] == "/api/v1/disconnect" && since_start(r) > 4.5;
    });
    ASSERT_NE(disconnect, requests.end()) << bot_->err();
    EXPECT_LT((*config)["mono"].get<double>(), (*disconnect)["mono"].get<double>());

    auto datagrams = ReadJsonLines(records() + "/datagrams.jsonl");
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(datagrams[0]["kind"], "hello");
    EXPECT_LE(datagrams[0]["mono"].get<double>(), (*config)["mono"].get<double>());

    const int pid = facts[0]["pid"].get<int>();
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 20s));
    // With LogLevel 5 the client's output is the bot's.
    EXPECT_THAT(bot_->out(), HasSubstr("standin " + std::to_string(pid) + " start"));

    auto result = stopBot();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(storedInstance()["hasRun"].get<bool>());
}

// A restart with the instance stored as running: the client gets its
// settings rows, identity, command line and environment.
TEST_F(BotClientTest, LaterStartWritesSettingsAndStartsTheClientAsSpecified) {
    ASSERT_FALSE(clientDir().empty());
    {
        auto db = botDatabase();
        Json config = storedInstance();
        config["hasRun"] = true;
        config["nick"] = "DJ Bot+1";
        config["serverHost"] = "127.0.0.1";
        config["serverPassword"] = "a b";
        config["serverChannel"] = "Lobby Two";
        config["serverChannelPassword"] = "c&d";
        ASSERT_TRUE(db->Exec("UPDATE instances SET config = ?", {config.dump()}));
        auto settings = DB::Open(clientDir() + "/settings.db");
        ASSERT_TRUE(settings);
        ASSERT_TRUE((*settings)->Exec(
            "INSERT INTO Application (timestamp, key, value) VALUES (1, 'Language', 'de_DE')"));
        ASSERT_TRUE((*settings)->Exec(
            "INSERT INTO Application (timestamp, key, value) VALUES (1, 'Foreign', 'kept')"));
    }
    // The VNC part runs where Xvfb and x11vnc are installed and display 1
    // comes up (ours, or one already there).
    bool vnc = canUseDisplayOne();
    if (vnc && !fs::exists("/tmp/.X11-unix/X1")) {
        xvfb_pid_ = ::fork();
        if (xvfb_pid_ == 0) {
            int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execl("/usr/bin/Xvfb", "Xvfb", ":1", "-screen", "0", "320x240x24", "-nolisten", "tcp",
                    nullptr);
            ::_exit(127);
        }
        vnc = WaitUntil([] { return fs::exists("/tmp/.X11-unix/X1"); }, 5s);
    }
    if (!vnc) std::cerr << "Display 1 not available: VNC server not checked\n";
    writeConfig(4, vnc);
    const std::string identity = storedInstance()["identity"];
    startBot();
    ASSERT_TRUE(WaitUntil([] { return startFacts().size() == 2; }, 15s)) << bot_->err();
    Json facts = startFacts()[1];

    const std::string url =
        "hw3server://127.0.0.1?port=9987&nickname=DJ%20Bot%2B1&password=a+b&"
        "channel=Lobby%20Two&channelpassword=c%26d";
    EXPECT_EQ(facts["args"]["argv"],
              Json({clientlink_test::StandinClientPath(), "-nosingleinstance", url}));
    EXPECT_TRUE(
        waitForLog("Starting instance hw3server://127.0.0.1?port=9987&nickname="
                   "DJ%20Bot%2B1&password=***&channel=Lobby%20Two&channelpassword=***",
                   5s))
        << bot_->err();
    EXPECT_EQ(facts["cwd"], fs::canonical(base()).string());
    EXPECT_TRUE(facts["stdin_is_dev_null"].get<bool>());
    EXPECT_EQ(facts["leaked_fds"], Json::array()) << facts["fd_targets"].dump();
    EXPECT_FALSE(facts["signals"]["term_blocked"].get<bool>());
    EXPECT_FALSE(facts["signals"]["term_ignored"].get<bool>());

    const std::string client_dir = fs::path(clientlink_test::StandinClientPath()).parent_path();
    const char* own_library_path = std::getenv("LD_LIBRARY_PATH");
    const Json& env = facts["environment"];
    EXPECT_EQ(env["DISPLAY"], ":0.0");
    EXPECT_EQ(env["KDEDIRS"], "");
    EXPECT_EQ(env["KDEDIR"], "");
    EXPECT_EQ(env["QTDIR"], client_dir);
    EXPECT_EQ(env["QT_PLUGIN_PATH"], client_dir);
    EXPECT_EQ(env["LD_LIBRARY_PATH"], own_library_path && *own_library_path
                                          ? client_dir + ":" + own_library_path
                                          : client_dir);
    EXPECT_EQ(env["BOT_PORT"], "8556");
    EXPECT_EQ(env["HW3_CONFIG_DIR"], clientDir());

    const std::string identity_file = clientDir() + "/hw3clientui_qt.secrets.conf";
    const std::string identity_text = ReadFile(identity_file);
    EXPECT_EQ(std::count(identity_text.begin(), identity_text.end(), '\n'), 15);
    EXPECT_THAT(identity_text, HasSubstr("\n1/identity=" + identity + "\n"));
    struct stat st {};
    ASSERT_EQ(::stat(identity_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The rows the client saw when it started: each of the bot's keys once,
    // byte for byte; other keys (the client's own among them) kept.
    const Json& tables = facts["settings_db"]["content"]["tables"];
    size_t rows = 0;
    for (const ClientSettingsTable& table : ClientSettingsTables()) {
        const Json& stored = tables[std::string(table.table)];
        for (const auto& [key, value] : table.rows) {
            ASSERT_TRUE(stored.contains(key)) << key;
            EXPECT_EQ(stored[key], Json::array({value})) << key;
            rows += stored[key].size();
        }
    }
    EXPECT_EQ(rows, 36u);
    EXPECT_EQ(tables["Application"]["Foreign"], Json::array({"kept"}));
    EXPECT_TRUE(facts["settings_db"]["content"]["own_key_present"].get<bool>());
    EXPECT_EQ(facts["settings_db"]["content"]["duplicates"], Json::array());

    const int pid = facts["pid"].get<int>();
    // LogLevel 4: the client's output is discarded.
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(bot_->out(), Not(HasSubstr("standin " + std::to_string(pid))));
    EXPECT_THAT(bot_->err(), Not(HasSubstr("standin " + std::to_string(pid))));

    int vnc_pid = -1;
    if (vnc) {
        std::vector<ProcessEntry> servers;
        WaitUntil(
            [&] {
                servers = processesNamed("x11vnc");
                return !servers.empty();
            },
            5s);
        std::vector<ProcessEntry> ours;
        for (const auto& server : servers) {
            if (server.ppid == facts["ppid"].get<int>()) ours.push_back(server);
        }
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_EQ(ours[0].argv,
                  std::vector<std::string>({"x11vnc", "-quiet", "-localhost", "-shared", "-forever",
                                            "-nopw", "-solid", "-display", ":1.0"}));
        vnc_pid = ours[0].pid;
    }

    // SIGTERM: the client and the VNC server end with the bot, and the
    // instance is stored as running.
    auto result = stopBot();
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(ProcessAlive(pid));
    if (vnc_pid > 0) {
        EXPECT_FALSE(ProcessAlive(vnc_pid));
    }
    for (const Json& started : startFacts()) {
        EXPECT_FALSE(ProcessAlive(started["pid"].get<int>())) << started["pid"];
    }
    EXPECT_TRUE(storedInstance()["hasRun"].get<bool>());
    auto lifecycle = ReadJsonLines(records() + "/lifecycle.jsonl");
    EXPECT_TRUE(std::any_of(lifecycle.begin(), lifecycle.end(),
                            [](const Json& l) { return l["event"] == "disconnected"; }));
}

// SIGKILL leaves the bot no chance to stop its children: the kernel ends them
// with it, so the next start finds the plug-in port free and the instance
// comes back.
TEST_F(BotClientTest, ChildrenDieWithAKilledBotAndTheNextStartBringsTheInstanceBack) {
    ASSERT_TRUE(storedInstance()["hasRun"].get<bool>());
    const bool vnc = canUseDisplayOne() && fs::exists("/tmp/.X11-unix/X1");
    writeConfig(4, vnc);
    const auto clientReady = [](size_t start) {
        Json facts;
        const bool ready = WaitUntil(
            [&] {
                const auto all = startFacts();
                if (all.size() <= start) return false;
                facts = all[start];
                return fs::exists(records() + "/ready-" + std::to_string(facts["pid"].get<int>()));
            },
            30s);
        return ready ? facts : Json();
    };
    const size_t earlier_starts = startFacts().size();
    startBot();
    const Json facts = clientReady(earlier_starts);
    ASSERT_FALSE(facts.is_null()) << bot_->err();
    const int client_pid = facts["pid"].get<int>();
    const int bot_pid = facts["ppid"].get<int>();
    std::vector<int> children = {client_pid};
    if (vnc) {
        std::vector<ProcessEntry> ours;
        ASSERT_TRUE(WaitUntil(
            [&] {
                ours.clear();
                for (const auto& server : processesNamed("x11vnc"))
                    if (server.ppid == bot_pid) ours.push_back(server);
                return !ours.empty();
            },
            30s));
        children.push_back(ours[0].pid);
    }

    bot_->Signal(SIGKILL);
    const auto result = bot_->Wait(20s);
    EXPECT_FALSE(result.exited);
    for (const int child : children) {
        EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(child); }, 30s)) << child;
    }
    EXPECT_TRUE(storedInstance()["hasRun"].get<bool>());

    startBot();
    const Json again = clientReady(earlier_starts + 1);
    ASSERT_FALSE(again.is_null()) << bot_->err();
    EXPECT_TRUE(ProcessAlive(again["pid"].get<int>()));
    EXPECT_EQ(stopBot().status, 1);
    EXPECT_FALSE(ProcessAlive(again["pid"].get<int>()));
    EXPECT_TRUE(storedInstance()["hasRun"].get<bool>());
}

}  // namespace
}  // namespace vcjuke
