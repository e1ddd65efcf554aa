// The real stand-in program, started as the bot starts its client (argv,
// HW3_CONFIG_DIR, BOT_PORT, stdin on /dev/null) and driven over 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "text_codec.h"

namespace standin {
namespace {

using nlohmann::json;
using test::Http;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// The URL tests decoding: %20 and "+" both become a space and %2B becomes a plus sign, so the
// nickname reads "DJ Bot+1" and the password "a b". The start record is compared with these
// values.
constexpr const char* kUrl =
    "hw3server://voice.example?port=9987&nickname=DJ%20Bot%2B1&password=a+b&cid=12"
    "&channelpassword=";

// Polls every 10 ms. The last call after the deadline catches a condition that came true during
// the final sleep. A slow condition can make the whole wait longer than timeout_ms, since it is
// not interrupted.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// What a test may change about the start. The defaults describe a normal start by the bot.
struct StartOptions {
    std::map<std::string, std::string> env;  // added to or replacing the defaults
    // Removed after env has been applied, so a name in both lists ends up unset.
    std::vector<std::string> drop_env;
    std::vector<std::string> args = {"-nosingleinstance", kUrl};
    bool block_sigterm = false;
    // The caller keeps ownership and closes its own copy after the start.
    int leak_fd = -1;  // pass this descriptor as fd 5
    // When false the variable is not set at all, and the program falls back to a directory inside
    // its config directory.
    bool record_dir = true;
};

// One stand-in process; killed and reaped when the object goes.
class Standin {
public:
    // Starts the program at once and returns without waiting for it, so a test calls WaitReady()
    // or WaitExit() next. Port 0 picks a free one. Only a reference to dir is kept, so the TempDir
    // must outlive this object.
    Standin(const TempDir& dir, StartOptions options = {}, uint16_t port = 0)
        : dir_(dir), port_(port ? port : test::FreePort()) {
        // The environment is built from nothing and not copied from the test runner, so that a
        // variable set in the developer's shell cannot change a result.
        std::map<std::string, std::string> env = {
            {"PATH", "/usr/bin:/bin"},
            {"HW3_CONFIG_DIR", config_dir()},
            {"BOT_PORT", std::to_string(port_)},
            {"DISPLAY", ":0.3"},
            {"KDEDIRS", ""},
            {"KDEDIR", ""},
            {"QTDIR", "/opt/client"},
            {"QT_PLUGIN_PATH", "/opt/client"},
            {"LD_LIBRARY_PATH", "/opt/client:"},
        };
        if (options.record_dir) env["STANDIN_RECORD_DIR"] = dir_ / "rec";
        for (const auto& [k, v] : options.env) env[k] = v;
        for (const auto& k : options.drop_env) env.erase(k);
        // All strings are complete before the first pointer is taken. Growing the vector later
        // could move them and leave the pointers in envp dangling.
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        // Both lists must end with a null pointer, which is how posix_spawn finds their end.
        envp.push_back(nullptr);

        // The first argument is the program path by convention, and the start record is expected
        // to show it in that place.
        std::vector<std::string> args = {STANDIN_PROGRAM};
        args.insert(args.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        // The file actions run in the child in the order they are added, before the program
        // starts.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Only what the test passes on purpose: the test runner's own
        // descriptors would look like leaks of the bot.
        if (options.leak_fd >= 0) {
            // The copy must come before the two closes, because the leaked descriptor may itself
            // be number 3 or 4. The copy does not inherit the close-on-exec flag, so it survives
            // into the program.
            posix_spawn_file_actions_adddup2(&actions, options.leak_fd, 5);
            posix_spawn_file_actions_addclose(&actions, 3);  // closing a closed one is ignored
            posix_spawn_file_actions_addclose(&actions, 4);
        }
        // Closes everything above the descriptors wanted: from 6 when 5 is the deliberate leak,
        // otherwise from 3.
        posix_spawn_file_actions_addclosefrom_np(&actions, options.leak_fd >= 0 ? 6 : 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Sets the child's whole signal mask instead of letting it inherit the test runner's. It
        // is empty, or holds just SIGTERM when a test asks for it.
        sigset_t mask;
        sigemptyset(&mask);
        if (options.block_sigterm) sigaddset(&mask, SIGTERM);
        posix_spawnattr_setsigmask(&attributes, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The mask and the default set have no effect unless their flags are given.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Taken before the spawn, so the start-up time a test measures includes creating the
        // process.
        started_ = Clock::now();
        // posix_spawn returns the error number directly and does not use errno. pid_ is replaced
        // by -1 on failure, so the destructor has no process to kill.
        const int rc =
            posix_spawn(&pid_, STANDIN_PROGRAM, &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) pid_ = -1;
    }

    // A set status means the child has already been reaped. Its number may then belong to another
    // process, so it must not be signalled. SIGKILL is used because it also ends a child that has
    // SIGTERM blocked.
    ~Standin() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            // Waiting after the kill reaps the child, and it makes sure that nothing writes into
            // the directory any more when the TempDir goes.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    std::string config_dir() const { return dir_ / "D"; }
    std::string rec(const std::string& name) const { return dir_ / ("rec/" + name); }
    // Files that belong to one run carry its process number, such as ready-1234, so two runs can
    // share a record directory without overwriting each other's.
    std::string pid_name(const std::string& prefix) const {
        return prefix + "-" + std::to_string(pid_);
    }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    Clock::time_point started() const { return started_; }

    // Also returns true when the process has ended, so that a failed start does not use up the
    // whole time-out. A test that needs it alive must check Exited() as well.
    bool WaitReady(const std::string& dir = "") {
        const std::string marker = (dir.empty() ? dir_ / "rec" : dir) + "/" + pid_name("ready");
        return WaitUntil([&] { return test::Exists(marker) || Exited(); });
    }

    // Looks without blocking and reaps the child the first time it is found dead. The status is
    // kept because a second waitpid for the same child would fail.
    bool Exited() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }

    // The exit status, or -1 while it still runs after the wait.
    int WaitExit(int timeout_ms = 5000) {
        // A normal exit gives its own code. Death by a signal gives 128 plus the signal number, as
        // shells report it, so SIGKILL gives 137.
        if (!WaitUntil([this] { return Exited(); }, timeout_ms)) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

    // Meant for a child that has not been reaped yet, since the number is free for reuse
    // afterwards.
    void Signal(int signal) { ::kill(pid_, signal); }

    // Needs a run that got as far as writing its start record. A missing or incomplete file makes
    // the parse throw, which fails the test.
    json StartRecord() const {
        return json::parse(test::ReadFile(rec(pid_name("start") + ".json")));
    }

private:
    const TempDir& dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    // The raw status from waitpid, empty until the child has been reaped. The destructor and
    // Exited() both rely on it.
    std::optional<int> status_;
    Clock::time_point started_;
};

// A stand-in that is running and ready, with a bot-side UDP peer.
class RunningStandin : public ::testing::Test {
protected:
    // Runs before the test body, so the body cannot change options_ any more. A test that needs
    // other options creates its own Standin.
    void SetUp() override {
        standin_ = std::make_unique<Standin>(dir_, options_);
        ASSERT_TRUE(standin_->WaitReady());
        // WaitReady() is satisfied by a process that has ended too, so this second check is
        // needed.
        ASSERT_FALSE(standin_->Exited());
        port_ = standin_->port();
    }
    // Fails the test when no reply arrives, but not for an error status. Tests that expect an
    // error call Http directly and check its status.
    json Post(const std::string& target, const std::string& body = "") {
        const auto result = Http(port_, "POST", target, body);
        EXPECT_TRUE(result.ok) << target;
        return result.Json();
    }
    json Get(const std::string& target) { return Http(port_, "GET", target).Json(); }
    void Hello() {
        bot_.SendTo(port_, "HWBOT/01::::HELO");
        ASSERT_TRUE(WaitUntil([&] { return !Get("/standin/state")["bot_address"].is_null(); }));
    }

    // Declared before standin_ and so destroyed after it: the process is gone before its directory
    // is removed.
    TempDir dir_;
    StartOptions options_;
    std::unique_ptr<Standin> standin_;
    uint16_t port_ = 0;
    test::UdpPeer bot_;
};

TEST(StandinProcess, StartsAsTheBotStartsIt) {
    TempDir dir;
    // The identity file has to be there before the start, because the start record already reports
    // on it.
    std::filesystem::create_directories(dir / "D");
    test::WriteFile(
        dir / "D/hw3clientui_qt.secrets.conf",
        "[Identities]\n1/id=Standard\n1/identity=7VQUJDRA==\nSelectedIdentity=Standard\n");
    Standin standin(dir);
    ASSERT_TRUE(standin.WaitReady());
    // Measured from outside, including process creation. The next check uses the time the program
    // measured itself, which must also stay under a second.
    EXPECT_LT(Clock::now() - standin.started(), std::chrono::seconds(1));
    EXPECT_LT(json::parse(test::ReadFile(standin.rec(standin.pid_name("ready"))))["since_start"]
                  .get<double>(),
              1.0);

    // The settings database exists at once, with the tables and the own row.
    const json start = standin.StartRecord();
    EXPECT_TRUE(start["settings_db"]["created"].get<bool>());
    EXPECT_TRUE(start["settings_db"]["content"]["own_key_present"].get<bool>());
    // Nothing but the client's own files in D.
    std::set<std::string> in_d;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "D")) {
        in_d.insert(entry.path().filename());
    }
    // The records go to the separate rec directory here, so the config directory gains just the
    // database next to the identity file written above.
    EXPECT_EQ(in_d, (std::set<std::string>{"settings.db", "hw3clientui_qt.secrets.conf"}));

    EXPECT_EQ(start["args"]["argv"], json({STANDIN_PROGRAM, "-nosingleinstance", kUrl}));
    EXPECT_TRUE(start["args"]["as_expected"].get<bool>());
    EXPECT_EQ(start["url"]["nickname"], "DJ Bot+1");
    // A "+" in the query stands for a space. A literal plus would have to be written %2B, as in
    // the nickname.
    EXPECT_EQ(start["url"]["password"], "a b");
    EXPECT_EQ(start["url"]["cid"], 12);
    EXPECT_EQ(start["environment"]["DISPLAY"], ":0.3");
    EXPECT_TRUE(start["environment"]["display_is_screen_of_zero"].get<bool>());
    EXPECT_EQ(start["environment"]["KDEDIRS"], "");
    EXPECT_EQ(start["environment"]["LD_LIBRARY_PATH"], "/opt/client:");
    EXPECT_EQ(start["environment"]["standin"]["STANDIN_RECORD_DIR"], dir / "rec");
    EXPECT_EQ(start["pid"], standin.pid());
    EXPECT_EQ(start["ppid"], ::getpid());
    EXPECT_EQ(start["stdin"], "/dev/null");
    // Depends on the constructor closing everything from 3 up. Without that, descriptors of the
    // test runner would be listed here and as leaks.
    EXPECT_EQ(start["open_fds"], json({0, 1, 2}));
    EXPECT_TRUE(start["leaked_fds"].empty());
    EXPECT_FALSE(start["signals"]["term_blocked"].get<bool>());
    EXPECT_TRUE(start["plugin_library"]["loaded"].get<bool>());
    EXPECT_TRUE(start["identity"]["well_formed"].get<bool>());
    // The record holds a hash of the identity and not the identity itself. It is taken over the
    // text as written in the file, including the padding signs.
    EXPECT_EQ(start["identity"]["sha256"], Sha256Hex("7VQUJDRA=="));

    const std::string pid = std::to_string(standin.pid());
    // Comparing the whole content, not just searching it, shows that nothing else is printed
    // during a normal start.
    EXPECT_EQ(test::ReadFile(dir / "stdout"),
              "standin " + pid + " start port=" + std::to_string(standin.port()) + "\n");
    EXPECT_EQ(test::ReadFile(dir / "stderr"), "standin " + pid + " ready\n");

    // The layout the bot's installation check looks at.
    struct stat st {};
    ASSERT_EQ(::stat(STANDIN_PROGRAM, &st), 0);
    // The mask leaves just the permission bits: all for the owner, read and execute for everyone
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::filesystem::path(STANDIN_PLUGIN).parent_path(),
              std::filesystem::path(STANDIN_PROGRAM).parent_path() / "plugins");
}

TEST(StandinProcess, ReadsTheSettingsTheBotWroteAndKeepsThem) {
    TempDir dir;
    {
        // The inner block ends the first process before the database is changed. It is killed
        // there, so this also shows that a database left by a killed run can be used.
        Standin first(dir);  // the first run creates the database
        ASSERT_TRUE(first.WaitReady());
    }
    const std::string db = dir / "D/settings.db";
    // Writes what the bot would write between two runs. The last two rows repeat one key on
    // purpose, which the second start has to report as a duplicate.
    test::ExecSql(db,
                  "INSERT INTO Profiles (timestamp, key, value) VALUES (1, 'Capture/Standard', "
                  "'Device=Pipe2HW'); INSERT INTO General VALUES (1, 'LastUpdateCheck', 'x');"
                  "INSERT INTO General VALUES (2, 'LastUpdateCheck', 'x');");
    // Taken after the rows have been added, so a later change of the file time could come only
    // from the second process.
    const auto before = std::filesystem::last_write_time(db);
    Standin second(dir);
    ASSERT_TRUE(second.WaitReady());
    const json content = second.StartRecord()["settings_db"];
    EXPECT_FALSE(content["created"].get<bool>());
    // A stored value comes back as a list, and its first item is the text inserted above.
    EXPECT_EQ(content["content"]["tables"]["Profiles"]["Capture/Standard"][0], "Device=Pipe2HW");
    EXPECT_EQ(content["content"]["duplicates"], json({"General/LastUpdateCheck"}));
    EXPECT_EQ(std::filesystem::last_write_time(db), before);  // never written once it exists
}

TEST(StandinProcess, DefaultRecordDirectoryIsInsideTheConfigDirectory) {
    TempDir dir;
    StartOptions options;
    options.record_dir = false;
    Standin standin(dir, options);
    // The ready marker has to be looked for in the fallback directory, since rec is not used in
    // this run.
    ASSERT_TRUE(standin.WaitReady(dir / "D/standin"));
    EXPECT_TRUE(test::Exists(dir / ("D/standin/" + standin.pid_name("start") + ".json")));
}

TEST(StandinProcess, FlagsLeakedDescriptorsExtraArgumentsAndBadUrls) {
    TempDir dir;
    // Passed on as fd 5 only; the original closes on exec.
    const int leak = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    StartOptions options;
    options.leak_fd = leak;
    // A port that is not a number and one argument too many. Both are reported in the start
    // record, and neither stops the program.
    options.args = {"-nosingleinstance", "hw3server://host?port=abc", "--extra"};
    Standin standin(dir, options);
    ::close(leak);
    ASSERT_TRUE(standin.WaitReady());
    const json start = standin.StartRecord();
    // Descriptor 5 is reported while 0, 1 and 2 are not: those three belong to every normal start.
    EXPECT_EQ(start["leaked_fds"], json({5}));
    EXPECT_EQ(start["fd_targets"]["5"], "/dev/zero");
    EXPECT_EQ(start["args"]["extra"], json({"--extra"}));
    EXPECT_FALSE(start["args"]["as_expected"].get<bool>());
    EXPECT_FALSE(start["url"]["ok"].get<bool>());
    // Like a client showing an error dialog, it keeps running.
    const auto state = Http(standin.port(), "GET", "/standin/state").Json();
    EXPECT_FALSE(state["connected"].get<bool>());
    // Here -1 is the wanted result: the process is still running after 300 ms.
    EXPECT_EQ(standin.WaitExit(300), -1);
}

TEST(StandinProcess, MissingEnvironmentExitsWithStatus2) {
    struct Case {
        const char* name;
        std::vector<std::string> drop;
        std::map<std::string, std::string> set;
        const char* message;
    };
    // The first two cases remove a variable and the last sets one to text that only begins like a
    // number. "85x6" must be refused as a whole and not read as 85.
    const Case cases[] = {
        {"no config dir", {"HW3_CONFIG_DIR"}, {}, "HW3_CONFIG_DIR is not set"},
        {"no port", {"BOT_PORT"}, {}, "BOT_PORT is not set"},
        {"bad port", {}, {{"BOT_PORT", "85x6"}}, "BOT_PORT is not a port number: 85x6"},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps the error output of one run out of the next.
        TempDir dir;
        StartOptions options;
        options.drop_env = c.drop;
        options.env = c.set;
        Standin standin(dir, options);
        // No WaitReady() here, because these runs end before they are ready.
        EXPECT_EQ(standin.WaitExit(), 2) << c.name;
        EXPECT_NE(test::ReadFile(dir / "stderr").find(c.message), std::string::npos) << c.name;
    }
}

TEST(StandinProcess, PortHeldExitsWithStatus3) {
    // The program needs the same port number for UDP and for TCP. Holding one at a time shows that
    // either one being taken stops the start.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        TempDir dir;
        const uint16_t port = test::FreePort();
        const int holder = ::socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The holder is bound before the program starts, so the program is certain to find the
        // port in use.
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (type == SOCK_STREAM) ::listen(holder, 1);
        Standin standin(dir, {}, port);
        EXPECT_EQ(standin.WaitExit(), 3);
        ::close(holder);
        EXPECT_NE(test::ReadFile(dir / "stderr").find("cannot bind"), std::string::npos);
        // The exit record is written for a failed start too, so the cause can be read without
        // searching the error output.
        const json exit_record =
            json::parse(test::ReadFile(standin.rec(standin.pid_name("exit") + ".json")));
        EXPECT_EQ(exit_record["reason"], "bind failed");
        EXPECT_EQ(exit_record["code"], 3);
        EXPECT_TRUE(test::Exists(dir / "D/settings.db"));  // written before binding
    }
}

TEST(StandinProcess, TerminationSignalsEndWithStatus0) {
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDir dir;
        Standin standin(dir);
        ASSERT_TRUE(standin.WaitReady());
        // A long-poll in progress does not hold the end up.
        auto poll = std::async(std::launch::async, [&] {
            return Http(standin.port(), "GET", "/standin/chatlog?since=0&wait_ms=60000");
        });
        // Lets the poll reach the server before the signal is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        standin.Signal(signal);
        EXPECT_EQ(standin.WaitExit(), 0);
        // The client side has to come back as well: its connection is ended when the process goes,
        // not left hanging.
        EXPECT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const json exit_record =
            json::parse(test::ReadFile(standin.rec(standin.pid_name("exit") + ".json")));
        EXPECT_EQ(exit_record["reason"], signal == SIGTERM ? "SIGTERM" : "SIGINT");
        // Besides the exit record, the lifecycle log must show the arrival of the signal. The
        // position of the line is left open.
        bool term = false;
        for (const auto& line : test::ReadJsonLines(standin.rec("lifecycle.jsonl"))) {
            term |= line["event"] == "term";
        }
        EXPECT_TRUE(term);
    }
}

TEST(StandinProcess, InheritedBlockedSigtermIsRecordedAndKeepsItRunning) {
    TempDir dir;
    StartOptions options;
    options.block_sigterm = true;
    Standin standin(dir, options);
    ASSERT_TRUE(standin.WaitReady());
    EXPECT_TRUE(standin.StartRecord()["signals"]["term_blocked"].get<bool>());
    standin.Signal(SIGTERM);
    // As with a real client: the bot's leaked mask makes SIGTERM ineffective.
    EXPECT_EQ(standin.WaitExit(400), -1);
}

TEST(StandinProcess, EndsByItselfOnlyWhenTold) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // Receives the port because every process picks its own. A null trigger marks the case
        // that ends by its timer alone.
        std::function<void(uint16_t)> trigger;
        int code;
        const char* reason;
    };
    // Each case differs in code or reason, so the exit record tells which of the three ways ended
    // the process.
    const Case cases[] = {
        {"exit after", {{"STANDIN_EXIT_AFTER_MS", "200"}}, nullptr, 0, "STANDIN_EXIT_AFTER_MS"},
        {"exit request",
         {},
         [](uint16_t port) { EXPECT_EQ(Http(port, "POST", "/standin/exit?code=7").status, 200); },
         7,
         "exit request"},
        {"exit on disconnect",
         {{"STANDIN_EXIT_ON_DISCONNECT_MS", "100"}},
         [](uint16_t port) {
             EXPECT_EQ(Http(port, "POST", "/api/v1/disconnect").body, R"({"success":true})");
         },
         0,
         "exit after disconnect"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        StartOptions options;
        options.env = c.env;
        Standin standin(dir, options);
        ASSERT_TRUE(standin.WaitReady()) << c.name;
        // An empty std::function must not be called, hence the test for it.
        if (c.trigger) c.trigger(standin.port());
        EXPECT_EQ(standin.WaitExit(), c.code) << c.name;
        const json exit_record =
            json::parse(test::ReadFile(standin.rec(standin.pid_name("exit") + ".json")));
        EXPECT_EQ(exit_record["reason"], c.reason);
    }
}

TEST_F(RunningStandin, DisconnectRepliesAndKeepsRunning) {
    EXPECT_EQ(Post("/api/v1/disconnect"), json({{"success", true}}));
    // The state changes after the reply has been sent, so it may still read as connected for a
    // moment.
    EXPECT_TRUE(WaitUntil([&] { return !Get("/standin/state")["connected"].get<bool>(); }));
    EXPECT_EQ(standin_->WaitExit(1200), -1);  // the bot's SIGKILL ends it, nothing else
}

TEST_F(RunningStandin, HelloAudioAndEventsOverUdp) {
    // No bot address yet.
    EXPECT_EQ(Http(port_, "POST", "/standin/signal").status, 409);
    // Stored until the hello arrives, because the bot's address is not known yet.
    EXPECT_EQ(Post("/standin/talkers/1?queue=1")["queued"], true);

    bot_.SendTo(port_, "HWBOT/01::::HELO");
    // The queued event arrives from the plug-in port once the hello is in.
    auto queued = bot_.Receive(3000);
    ASSERT_TRUE(queued);
    EXPECT_EQ(json::parse(queued->first), json({{"t", 2}, {"c", 1}}));
    // The sender's port must be the plug-in port itself, for queued events as for later ones.
    EXPECT_EQ(queued->second, port_);

    // A full tick of 100 ms as the bot frames it: twelve 1500-byte datagrams and one of 1200.
    const std::string tick = test::Pcm(4800, 3277);  // about -20 dBFS
    // substr stops at the end of the string, so the last datagram gets its 1200 bytes without a
    // special case.
    for (size_t offset = 0; offset < tick.size(); offset += 1500) {
        bot_.SendTo(port_, tick.substr(offset, 1500));
    }
    // UDP gives no reply to wait for, so the counter is polled until all 13 datagrams have been
    // processed.
    ASSERT_TRUE(WaitUntil([&] { return Get("/standin/pcm/stats")["datagrams"] == 13; }));
    const json stats = Get("/standin/pcm/stats");
    EXPECT_EQ(stats["bytes"], 19200);
    EXPECT_DOUBLE_EQ(stats["seconds"].get<double>(), 0.1);
    EXPECT_EQ(stats["frame_violations"], 0);
    // 3277 of 32768 is slightly more than a tenth, about -19.9995 dBFS. The comparison with -20.0
    // holds because the reported figure is rounded.
    EXPECT_DOUBLE_EQ(stats["last_second_peak_dbfs"].get<double>(), -20.0);

    // The order matters: the chat request names no channel, so its event carries channel 4 from
    // the move before it.
    const std::pair<const char*, json> events[] = {
        {"/standin/signal", {{"t", 0}}},
        {"/standin/move/4", {{"t", 3}, {"c", 4}}},
        {"/standin/chat?mode=1&id=7&uid=abc%3D&nick=Ann&groups=6",
         {{"t", 1},
          {"m", 1},
          {"i", 7},
          {"u", "abc="},
          {"n", "Ann"},
          {"msg", "!ping"},
          {"c", 4},
          {"g", {6}}}},
    };
    for (const auto& [target, expected] : events) {
        // The same body goes with every request. Only the chat event uses it; signal and move
        // ignore it.
        EXPECT_EQ(Post(target, "!ping")["sent"], true) << target;
        const auto received = bot_.Receive(3000);
        ASSERT_TRUE(received) << target;
        EXPECT_EQ(json::parse(received->first), expected);
        EXPECT_EQ(received->second, port_);  // from the bound port, or the bot drops it
    }

    const auto lines = test::ReadJsonLines(standin_->rec("datagrams.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["kind"], "hello");
    EXPECT_EQ(lines[0]["from"], "127.0.0.1:" + std::to_string(bot_.port()));
    // The newcomer's view, rewritten every second.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The last argument turns exceptions off. A file that is missing or not readable as
            // JSON at this moment counts as "not yet", and the next round tries again.
            const auto state =
                json::parse(test::ReadFile(standin_->rec("state.json")), nullptr, false);
            return !state.is_discarded() && state["audio"]["datagrams"] == 13 &&
                   state["bot_address"] == "127.0.0.1:" + std::to_string(bot_.port());
        },
        3000));
}

TEST_F(RunningStandin, AnswersEveryPluginRequest) {
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        test::HttpOptions options;
        const char* reply;
    };
    // A picture of exactly 1 MiB, to be sent in chunks and without a content type.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1048568, '\x01');
    // Some requests arrive without a content type. The plug-in must handle them the same way and
    // record the empty value.
    test::HttpOptions no_type;
    no_type.content_type = "";
    test::HttpOptions streamed = no_type;
    streamed.chunked = true;
    // The cases build on each other. The channel list shows the nickname and the channel set
    // earlier, and it still contains channel 12, which the URL created before the client moved to
    // 2.
    const Case cases[] = {
        {"POST", "/api/v1/config", R"({"mode":1})", {}, R"({"success":true})"},
        {"POST", "/api/v1/subscribe", R"({"channel":17})", no_type, R"({"success":true})"},
        {"POST", "/api/v1/subscribe", R"({"client":3})", {}, R"({"success":true})"},
        {"POST", "/api/v1/unsubscribe", R"({"client":3})", {}, R"({"success":true})"},
        {"POST", "/api/v1/setNick", R"({"nick":"Night DJ"})", {}, R"({"success":true})"},
        {"POST", "/api/v1/set", R"({"type":0,"flag":57,"value":1})", {}, R"({"success":true})"},
        {"POST", "/api/v1/joinChannel", R"({"cid":2})", {}, R"({"success":true})"},
        {"POST",
         "/api/v1/chat",
         R"({"type":1,"msg":"PONG","target":7})",
         {},
         R"({"success":true})"},
        {"POST", "/api/v1/avatar", png, streamed, R"({"success":true})"},
        {"POST", "/api/v1/avatar", "not an image", no_type,
         R"({"success":false,"error":"not a PNG, JPEG or GIF image"})"},
        {"GET",
         "/api/v1/channels",
         "",
         {},
         R"([{"clients":[],"id":1,"name":"Lobby","parent":0},)"
         R"({"clients":[{"nick":"Night DJ","uid":"standin-self"}],"id":2,"name":"Sub","parent":1},)"
         R"({"clients":[],"id":12,"name":"Channel 12","parent":0}])"},
        {"DELETE", "/api/v1/avatar", "", {}, R"({"success":true})"},
        {"POST", "/api/v1/unknown", "", {}, R"({"success":false,"error":"not found"})"},
    };
    for (const Case& c : cases) {
        const auto result = Http(port_, c.method, c.path, c.body, c.options);
        ASSERT_TRUE(result.ok) << c.path;
        // Compares the exact text and not parsed JSON, so the spacing and the order of the keys
        // count as part of the reply.
        EXPECT_EQ(result.body, c.reply) << c.method << " " << c.path;
    }
    const json state = Get("/standin/state");
    EXPECT_EQ(state["mode"], 1);
    EXPECT_EQ(state["nick"], "Night DJ");
    EXPECT_EQ(state["commander"], 1);
    // Channel 17 remains, while client 3 was added and removed again.
    EXPECT_EQ(state["subscriptions"]["channels"], json({17}));
    EXPECT_TRUE(state["subscriptions"]["clients"].empty());
    // The refused picture changed nothing, and the DELETE that followed removed the one accepted
    // before it.
    EXPECT_TRUE(state["avatar"].is_null());

    const auto requests = test::ReadJsonLines(standin_->rec("requests.jsonl"));
    // One record for each case. The state request above is a control request and does not count.
    ASSERT_EQ(requests.size(), std::size(cases));
    // Entry 8 is the large picture. Its length is that of the picture alone, without the chunk
    // framing around it.
    EXPECT_TRUE(requests[8]["chunked"].get<bool>());
    EXPECT_EQ(requests[8]["length"], 1048576);
    EXPECT_EQ(requests[8]["content_type"], "");
    EXPECT_EQ(requests[1]["content_type"], "");
    const auto chat = test::ReadJsonLines(standin_->rec("chat.jsonl"));
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0]["msg"], "PONG");
}

TEST_F(RunningStandin, AnswersExpectContinueBeforeTheBody) {
    // Uses a plain socket because the test has to hold the body back until the interim answer has
    // arrived.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Returns what a single read delivers. Silence for 2 s, an error and a closed connection all
    // give an empty string, which fails the check that follows.
    auto receive = [fd] {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 2000) <= 0) return std::string();
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    // The announced length is that of {"nick":"E"}, 12 bytes, which is sent separately below.
    const std::string head =
        "POST /api/v1/setNick HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: 12\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // rfind with start position 0 can match only at the beginning, so this tests that the answer
    // starts with the interim status line.
    EXPECT_EQ(receive().rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    ASSERT_EQ(::send(fd, R"({"nick":"E"})", 12, 0), 12);
    EXPECT_NE(receive().find(R"({"success":true})"), std::string::npos);
    ::close(fd);
    // The success reply alone would not show that the late body was read. The new nickname does.
    EXPECT_EQ(Get("/standin/state")["nick"], "E");
}

TEST_F(RunningStandin, SurvivesGarbage) {
    // Things that are not valid requests: a foreign protocol, an unknown version, a broken chunk
    // size, a negative length, a very long path and zero bytes. The last one gives its length,
    // since a plain literal would end at its first zero.
    const std::string junk[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  // a TLS hello
        "GET / HTTP/9.9\r\n\r\n",
        "POST /api/v1/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST /api/v1/chat HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
        std::string("\0\0\0\r\n\r\n", 7),
    };
    // Each connection is closed without reading an answer, so the server also meets clients that
    // vanish. The send does not raise SIGPIPE, which could otherwise end the test program if the
    // server closes first.
    for (const std::string& bytes : junk) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    // From an empty datagram to 65507 bytes, the largest payload UDP over IPv4 can carry.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{65507}}) {
        bot_.SendTo(port_, std::string(size, '\x7f'));
    }
    // All four count as datagrams. The empty one is no violation because 0 is a multiple of the
    // frame size, while 65507 leaves a remainder of 3.
    EXPECT_TRUE(WaitUntil([&] { return Get("/standin/pcm/stats")["datagrams"] == 4; }));
    EXPECT_EQ(Get("/standin/pcm/stats")["frame_violations"], 3);  // 1, 3 and 65507 bytes
    EXPECT_EQ(Post("/api/v1/config", R"({"mode":1})"), json({{"success", true}}));
    EXPECT_FALSE(standin_->Exited());
}

TEST_F(RunningStandin, ServesConnectionsConcurrently) {
    // Two long-polls hold their connections while other requests go through.
    auto requests_poll = std::async(std::launch::async, [&] {
        return Http(port_, "GET", "/standin/requests?since=0&wait_ms=20000").Json();
    });
    auto chat_poll = std::async(std::launch::async, [&] {
        return Http(port_, "GET", "/standin/chatlog?since=0&wait_ms=20000").Json();
    });
    // The eight requests run at the same time, each with its own flag from 100 to 107, so none of
    // them overwrites another's value.
    std::vector<std::future<int>> senders;
    for (int i = 0; i < 8; ++i) {
        senders.push_back(std::async(std::launch::async, [&, i] {
            return Http(port_, "POST", "/api/v1/set",
                        R"({"type":0,"flag":)" + std::to_string(100 + i) + R"(,"value":1})")
                .status;
        }));
    }
    for (auto& sender : senders) EXPECT_EQ(sender.get(), 200);
    // The poll returns as soon as there is something new. How many of the eight are recorded by
    // then depends on timing, so at least one is all that can be expected.
    EXPECT_GE(requests_poll.get()["entries"].size(), 1u);
    // A wait of zero just looks at the state: the settings requests must not have woken the poll
    // on the chat log.
    EXPECT_EQ(chat_poll.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Post("/api/v1/chat", R"({"type":2,"msg":"Now playing: x","target":0})");
    const json chat = chat_poll.get();
    ASSERT_EQ(chat["entries"].size(), 1u);
    EXPECT_EQ(chat["entries"][0]["kind"], "channel");
    // All eight values are there, so no update was lost among the parallel requests.
    EXPECT_EQ(Get("/standin/state")["vars"].size(), 8u);
}

TEST_F(RunningStandin, FaultsAsTheBotSeesThem) {
    Post("/standin/fault", R"([{"path":"/api/v1/chat","mode":"hang","ms":400},
                              {"path":"/api/v1/setNick","mode":"status500"},
                              {"path":"/api/v1/config","mode":"close"},
                              {"path":"/api/v1/set","mode":"delay","ms":300}])");
    // hang: no reply, the connection closes only later
    auto begin = Clock::now();
    // ok is false because no valid reply came, which is different from a reply with an error
    // status.
    EXPECT_FALSE(Http(port_, "POST", "/api/v1/chat", R"({"type":1,"msg":"m","target":1})").ok);
    // The limit is a little under the 400 ms of the fault, to allow for inexact timers.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(350));
    // a client with a time-out gives up first, as the bot does after 2 s
    test::HttpOptions short_wait;
    // Well below any hang a test would wait out, so the client gives up and not the server.
    short_wait.timeout_ms = 100;
    Post("/standin/fault", R"({"path":"/api/v1/chat","mode":"hang"})");
    EXPECT_FALSE(Http(port_, "POST", "/api/v1/chat", "{}", short_wait).ok);

    // Faults behave differently on the wire: this one is a complete HTTP reply with an error
    // status, while the next closes the connection without a reply.
    EXPECT_EQ(Http(port_, "POST", "/api/v1/setNick", R"({"nick":"x"})").status, 500);
    EXPECT_FALSE(Http(port_, "POST", "/api/v1/config", R"({"mode":1})").ok);
    begin = Clock::now();
    EXPECT_EQ(Http(port_, "POST", "/api/v1/set", R"({"type":0,"flag":57,"value":1})").status, 200);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(290));
    // Every faulted request was still recorded.
    EXPECT_EQ(test::ReadJsonLines(standin_->rec("requests.jsonl")).size(), 5u);

    // The listener goes away and comes back; UDP stays.
    EXPECT_EQ(Post("/standin/fault", R"({"http":"off","ms":600})")["success"], true);
    // Waits for the listener to go, since it closes after the reply. The limit of 500 ms is below
    // the 600 ms after which it opens again, so the gap cannot be missed by looking too late.
    EXPECT_TRUE(WaitUntil([&] { return !Http(port_, "GET", "/standin/state").ok; }, 500));
    bot_.SendTo(port_, "HWBOT/01::::HELO");
    EXPECT_TRUE(WaitUntil([&] { return Http(port_, "GET", "/standin/state").ok; }, 3000));
    // The hello was sent while HTTP was off. That it was counted shows that the two sockets are
    // switched separately.
    EXPECT_EQ(Get("/standin/state")["hellos"], 1);

    // UDP off: events cannot go out, hellos are not heard; then back on.
    Post("/standin/fault", R"({"udp":"off"})");
    // The switch follows the reply.
    EXPECT_TRUE(WaitUntil([&] { return Get("/standin/state")["udp"] == "off"; }));
    // The address is known from that hello, so the answer is 503 for the closed socket and not 409
    // for a missing address.
    EXPECT_EQ(Http(port_, "POST", "/standin/signal").status, 503);
    Post("/standin/fault", R"({"udp":"on"})");
    EXPECT_TRUE(WaitUntil([&] { return Get("/standin/state")["udp"] == "on"; }));
    // The address has survived the time UDP was off, so no new hello is needed.
    EXPECT_EQ(Post("/standin/signal")["sent"], true);
    EXPECT_TRUE(bot_.Receive(3000));
}

TEST(StandinProcess, InitialFaultsChannelsAndMoveOnJoinFromTheEnvironment) {
    TempDir dir;
    test::WriteFile(dir / "channels.json",
                    R"([{"id":5,"parent":0,"name":"Main","clients":[{"uid":"u9","nick":"Eve"}]},
                        {"id":12,"parent":5,"name":"Music","clients":[]}])");
    // The fault is given as a single object, the same form a fault request accepts.
    StartOptions options;
    options.env = {{"STANDIN_CHANNELS", dir / "channels.json"},
                   {"STANDIN_FAULTS", R"({"path":"/api/v1/config","mode":"status500"})"},
                   {"STANDIN_MOVE_ON_JOIN", "1"}};
    Standin standin(dir, options);
    ASSERT_TRUE(standin.WaitReady());
    // The first request already fails, so the fault was in place before the program reported
    // ready.
    EXPECT_EQ(Http(standin.port(), "POST", "/api/v1/config", R"({"mode":0})").status, 500);
    const json channels = Http(standin.port(), "GET", "/api/v1/channels").Json();
    // Still two: channel 12 from the URL is in the given tree, so none had to be created.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]["clients"][0]["nick"], "Eve");
    EXPECT_EQ(channels[1]["clients"][0]["nick"], "DJ Bot+1");  // cid 12 from the URL

    test::UdpPeer bot;
    bot.SendTo(standin.port(), "HWBOT/01::::HELO");
    // Without this wait the join could come first, and the move event would have no address to go
    // to.
    ASSERT_TRUE(WaitUntil(
        [&] { return Http(standin.port(), "GET", "/standin/state").Json()["hellos"] == 1; }));
    Http(standin.port(), "POST", "/api/v1/joinChannel", R"({"cid":5})");
    const auto moved = bot.Receive(3000);
    ASSERT_TRUE(moved);
    EXPECT_EQ(json::parse(moved->first), json({{"t", 3}, {"c", 5}}));
}

// The records of a log the writer may have been killed while appending to:
// each is one write, but the kernel may cut a write that a kill interrupts
// at a page boundary, so only the last line may be torn. Every line before
// it must be whole.
std::vector<json> RecordsBeforeATornTail(const std::filesystem::path& file) {
    std::string content = test::ReadFile(file);
    // Everything after the last newline is cut off: "a\nb\nc" keeps "a\nb\n". Without any newline
    // nothing counts as whole, and the result is empty.
    const std::size_t lastNewline = content.find_last_of('\n');
    content.resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
    std::vector<json> records;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions lets a bad line be reported with its text, and the remaining
        // lines are still checked.
        records.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(records.back().is_discarded()) << file << ": " << line.substr(0, 200);
    }
    return records;
}

TEST(StandinProcess, SigkillTearsAtMostTheLastRecordOfALog) {
    TempDir dir;
    StartOptions options;
    // Turns on the audio capture, so that the raw file and its index are being written when the
    // kill comes.
    options.env = {{"STANDIN_PCM", "1"}};
    Standin standin(dir, options);
    ASSERT_TRUE(standin.WaitReady());
    test::UdpPeer bot;
    bot.SendTo(standin.port(), "HWBOT/01::::HELO");
    // Read by three threads and set by this one, hence atomic.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    load.emplace_back([&] {
        const std::string block = test::Pcm(375, 1000);
        while (!stop) bot.SendTo(standin.port(), block);
    });
    for (int i = 0; i < 2; ++i) {
        // The messages are long to make each record large, and two senders keep several logs busy
        // at the same time. Results are ignored because requests fail once the process is dead.
        load.emplace_back([&] {
            const std::string body =
                R"({"type":2,"msg":")" + std::string(3000, 'z') + R"(","target":0})";
            while (!stop) {
                Http(standin.port(), "POST", "/api/v1/chat", body);
                Http(standin.port(), "POST", "/standin/signal");
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past a state rewrite
    standin.Signal(SIGKILL);
    // 137, which shows that the kill ended the process and not an earlier failure under load.
    EXPECT_EQ(standin.WaitExit(), 128 + SIGKILL);
    // The senders loop until this is set. They must be joined before the vector goes, since
    // destroying a running std::thread ends the program.
    stop = true;
    for (auto& thread : load) thread.join();

    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "rec")) {
        const std::string name = entry.path().filename();
        const std::string content = test::ReadFile(entry.path());
        // Logs that grow line by line may lose their tail. Files written as one document, such as
        // the state that is rewritten every second, must be complete whenever the kill comes.
        if (name.ends_with(".jsonl")) {
            lines += RecordsBeforeATornTail(entry.path()).size();
        } else if (name.ends_with(".json") || name.starts_with("ready-")) {
            EXPECT_FALSE(json::parse(content, nullptr, false).is_discarded()) << name;
        }
    }
    // Shows that the load was real: with empty logs the checks above would pass without proving
    // anything.
    EXPECT_GT(lines, 100u);
    // Every captured datagram is indexed by a whole line, in order.
    const auto index = RecordsBeforeATornTail(dir / "rec/pcm-index.jsonl");
    ASSERT_FALSE(index.empty());
    // The raw file may be longer than the index says, if the kill fell between the two writes. It
    // must never be shorter, or the index would point at audio that is not there.
    EXPECT_GE(std::filesystem::file_size(dir / "rec/pcm.raw"),
              index.back()["offset"].get<uint64_t>() + index.back()["captured"].get<uint64_t>());
}

}  // namespace
}  // namespace standin
