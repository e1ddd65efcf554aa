// An instance's client link against the stand-in client, in process: start,
// hello, requests, events, kill and respawn.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clientlink/standin_support.h"
#include "core/config.h"
#include "core/global_state.h"
#include "core/log.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "util/child_process.h"
#include "util/crypto_util.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using clientlink_test::FilesWithPrefix;
using clientlink_test::Json;
using clientlink_test::ReadFile;
using clientlink_test::StandinPeer;
using clientlink_test::StandinProcess;
using clientlink_test::TempDir;
using clientlink_test::WaitUntil;

// Sends this process's standard error (the process log) to a file.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        // The redirection works on descriptor 2 itself, so it catches what any thread of the
        // process writes there. The duplicate kept here is the way back for the destructor.
        saved_ = ::dup(STDERR_FILENO);
        // O_TRUNC starts each capture empty. O_CLOEXEC covers this descriptor alone: the copy that
        // dup2 puts at 2 does not inherit the flag, so descriptor 2 stays open across an exec.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Standard error is put back before the saved duplicate is closed; the other way round there
    // would be nothing left to restore from.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Reads the file afresh on each call, so a later call sees what has been logged in between.
    std::string Text() const { return ReadFile(path_); }
    // Counts over the whole log since the capture began, not since the last call, so tests that
    // provoke the same message repeatedly expect 1, then 2, then 3. The search resumes one
    // character after each hit, so overlapping hits count too: "aa" is found twice in "aaa".
    size_t Count(const std::string& needle) const {
        std::string text = Text();
        size_t count = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 1)) {
            ++count;
        }
        return count;
    }
    // Polls until at least `count` hits are there. More hits also satisfy it, so a test that needs
    // an exact number checks Count as well.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                 size_t count = 1) const {
        return WaitUntil([&] { return Count(needle) >= count; }, timeout);
    }

private:
    std::string path_;
    int saved_ = -1;
};

class InstanceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Global().Path = base_.path();
        MutableConfig().HW3Path = clientlink_test::StandinClientPath();
        MutableConfig().LogLevel = 5;
        // InitMode is expected to leave this value in the instance's own SampleInterval; the setup
        // test at the end checks it.
        MutableConfig().SampleInterval = 100;
        // The tests look for DEBUG lines as well as INFO and WARN, so the level has to be set
        // before anything is logged.
        SetLogLevel(5);
        log_ = std::make_unique<StderrCapture>(base_.path() + "/process.log");

        bot_ = std::make_shared<Bot>();
        bot_->Id = NewUuid();
        std::filesystem::create_directories(bot_->HW3Dir());
        instance_ = clientlink_test::NewStandinInstance(bot_);
        // The screen number shows up in the client's environment as DISPLAY ":0.3", and the mode
        // in the first request as {"mode":1}.
        instance_->Screen = 3;
        instance_->Mode = 1;
        // Stands in for the command handling. "boom" throws before the lock is taken and before
        // anything is stored, so a failed command leaves no entry in chats_. The list is locked
        // because the sink runs on the link's reader, not on the test's thread.
        instance_->ChatCommandSink = [this](const ChatCommand& chat) {
            if (chat.Message == "boom") throw std::runtime_error("command failed");
            std::lock_guard lock(chat_mutex_);
            chats_.push_back(chat.Message);
        };
        peer_ = std::make_unique<StandinPeer>(instance_->Port);
    }

    void TearDown() override {
        // The order matters: the kill lets the Spawn calls in the background return, and only then
        // can their threads be joined. Joining first would wait on a client that nobody ends. The
        // log capture goes last, so that what these threads write on their way out still lands in
        // the file.
        instance_->Kill(false);
        WaitUntil([&] { return !instance_->Running; }, 5s);
        for (auto& thread : spawners_) thread.join();
        log_.reset();
    }

    std::string clientDir() const { return instance_->ClientDir(); }
    std::string recordDir() const { return clientDir() + "/standin"; }

    // A settings database as the client leaves it after its first run.
    void makeClientSettingsDb() { ASSERT_TRUE(clientlink_test::MakeClientSettingsDb(clientDir())); }

    void spawnInBackground() {
        // The thread holds its own shared pointer to the instance, so the instance outlives the
        // call whatever the fixture does. TearDown joins the thread.
        spawners_.emplace_back([instance = instance_] { instance->Spawn(); });
    }

    // Starts the instance's link and its client and waits for the plug-in.
    void startClient() {
        // The database has to exist before InitMode runs. Without it InitMode starts a first-run
        // client by itself, and the Spawn below would find one already online.
        makeClientSettingsDb();
        ASSERT_FALSE(instance_->InitMode());
        spawnInBackground();
        // Reachable means that the plug-in answers on the port. It does not mean that the instance
        // has stored its process or sent its hello, so tests that need those wait for them
        // separately.
        ASSERT_TRUE(WaitUntil([&] { return peer_->Reachable(); }, 10s));
    }

    std::vector<Json> requestsTo(const std::string& path) {
        std::vector<Json> out;
        for (const Json& request : peer_->Requests()) {
            if (request["path"] == path) out.push_back(request);
        }
        return out;
    }

    std::vector<std::string> chats() {
        // Returns a copy made under the lock, so a test can compare it while the reader goes on
        // adding messages.
        std::lock_guard lock(chat_mutex_);
        return chats_;
    }

    // Declared first and so destroyed last: the directory outlasts the log file and the client
    // files that the other members use.
    TempDir base_;
    std::unique_ptr<StderrCapture> log_;
    std::shared_ptr<Bot> bot_;
    std::shared_ptr<BotInstance> instance_;
    std::unique_ptr<StandinPeer> peer_;
    std::vector<std::thread> spawners_;
    std::mutex chat_mutex_;
    std::vector<std::string> chats_;
};

TEST_F(InstanceLinkTest, HelloAfterFourSecondsThenTheModeAndRequestsWhileRunning) {
    startClient();
    // The clock starts when the plug-in answers, somewhat after the client was started. That is
    // why the lower bound below is 3 s for a hello that is due after four.
    auto started = std::chrono::steady_clock::now();
    auto config = peer_->WaitForRequests(1, 8s);
    ASSERT_EQ(config.size(), 1u);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 3s);
    EXPECT_EQ(config[0]["path"], "/api/v1/config");
    EXPECT_EQ(config[0]["body"], R"({"mode":1})");
    EXPECT_GE(peer_->State()["hellos"].get<int>(), 1);

    // Seven calls follow, which with the mode request make the eight awaited below. They are
    // compared in order, so the requests must arrive in the order of the calls.
    instance_->ChatPrivate("hi", 42);
    instance_->ChatChannel("all");
    instance_->UpdateNick();
    // The second argument picks the path: false sends to unsubscribe, true to subscribe. The two
    // methods differ in the body, which names a channel or a client.
    instance_->ChannelSubscribe(17, false);
    instance_->ClientSubscribe(9, true);
    instance_->JoinChannel(33);
    instance_->SetVarInt(57, 0);
    auto all = peer_->WaitForRequests(8, 5s);
    ASSERT_EQ(all.size(), 8u);
    std::vector<std::pair<std::string, std::string>> seen;
    // Starts at 1 because entry 0 is the mode request checked above.
    for (size_t i = 1; i < all.size(); ++i) seen.emplace_back(all[i]["path"], all[i]["body"]);
    EXPECT_THAT(seen,
                ::testing::ElementsAre(
                    std::pair<std::string, std::string>{"/api/v1/chat",
                                                        R"({"type":1,"msg":"hi","target":42})"},
                    std::pair<std::string, std::string>{"/api/v1/chat",
                                                        R"({"type":2,"msg":"all","target":0})"},
                    std::pair<std::string, std::string>{"/api/v1/setNick", R"({"nick":"DJ Bot"})"},
                    std::pair<std::string, std::string>{"/api/v1/unsubscribe", R"({"channel":17})"},
                    std::pair<std::string, std::string>{"/api/v1/subscribe", R"({"client":9})"},
                    std::pair<std::string, std::string>{"/api/v1/joinChannel", R"({"cid":33})"},
                    std::pair<std::string, std::string>{"/api/v1/set",
                                                        R"({"type":0,"flag":57,"value":0})"}));
    for (const Json& request : all) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["content_type"], "");
    }
    // A failing reply status is no failure.
    ASSERT_EQ(peer_->Control("/standin/fault", R"({"path":"/api/v1/setNick","mode":"status500"})"),
              200);
    instance_->UpdateNick();
    EXPECT_EQ(log_->Count("Could not request updateNick"), 0u);
}

TEST_F(InstanceLinkTest, NothingIsSentWhileTheClientIsNotRunning) {
    StandinProcess standin(base_.path() + "/other", instance_->Port);
    instance_->ChatPrivate("hi", 42);
    instance_->ChatChannel("hi");
    instance_->ClientUpdateConfig();
    instance_->SetVarInt(57, 1);
    // Leaves time for a wrongly sent request to arrive before the record is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(standin.peer().Requests().empty());
    EXPECT_EQ(log_->Count("WARN"), 0u);
    // The disconnect request goes out all the same; with no client it kills nothing.
    EXPECT_FALSE(instance_->Kill(false));
    auto requests = standin.peer().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/v1/disconnect");
    // Unlike the other requests, the disconnect has no body.
    EXPECT_EQ(requests[0]["length"], 0);
}

TEST_F(InstanceLinkTest, ARequestWithoutReplyIsLoggedAfterItsTimeOut) {
    StandinProcess standin(base_.path() + "/other", instance_->Port);
    // Setting the flag by hand opens the gate that keeps requests back while no client runs. There
    // is still no client process behind it.
    instance_->Running = true;  // as while a client is being started
    ASSERT_EQ(standin.peer().Control("/standin/fault", R"({"path":"*","mode":"hang"})"), 200);
    auto start = std::chrono::steady_clock::now();
    instance_->ChatChannel("x");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The call blocks for its whole time-out. A channel message gives up after about 2 s, a
    // private one, tested next, after about 5 s; each lower bound leaves 100 ms for timer
    // tolerance.
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 20s);  // the time-out ends the wait, however late
    EXPECT_EQ(log_->Count("Could not send chat command"), 1u);

    start = std::chrono::steady_clock::now();
    instance_->ChatPrivate("x", 1);
    elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 30s);
    EXPECT_EQ(log_->Count("Could not send chat command"), 2u);
    instance_->Running = false;

    // A host that cannot form a URL: the request is not built.
    instance_->Running = true;
    // The space makes the host unusable in a URL, so this call fails before anything is sent. It
    // logs the same message as a time-out, which brings the count to 3.
    instance_->Host = "bad host";
    instance_->ChatChannel("x");
    instance_->Running = false;
    EXPECT_EQ(log_->Count("Could not send chat command"), 3u);
    // Kill tries the disconnect even with Running false, and here it cannot build it. That gives
    // its own warning, different from the one for a plug-in that does not answer.
    EXPECT_FALSE(instance_->Kill(false));
    EXPECT_EQ(log_->Count("WARN   Could not send shutdown request:"), 1u) << log_->Text();
}

TEST_F(InstanceLinkTest, SecondSpawnIsAlreadyOnlineKillRespawnsAndASelfEndedClientStaysDown) {
    startClient();
    // The plug-in can answer before the instance has stored its process, so the pointer is awaited
    // before it is used.
    ASSERT_TRUE(WaitUntil([&] { return instance_->CurrentClientProcess() != nullptr; }, 5s));
    EXPECT_TRUE(instance_->Running);
    EXPECT_TRUE(instance_->HasRun);
    const pid_t first = instance_->CurrentClientProcess()->pid();

    instance_->Spawn();  // returns at once
    EXPECT_TRUE(log_->WaitFor("INFO   Already online.", 1s));
    // Each client start leaves one "start-" file, so a count of 1 shows that the second Spawn
    // started no client.
    EXPECT_EQ(FilesWithPrefix(recordDir(), "start-").size(), 1u);

    // The argument asks for a new client after the kill. The result is true because there was a
    // client to kill.
    EXPECT_TRUE(instance_->Kill(true));
    ASSERT_TRUE(log_->WaitFor("HWClient quit.", 5s));
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Between the two clients the pointer may be null. It is fetched once and tested
            // before pid() is called, so both checks look at the same process.
            auto process = instance_->CurrentClientProcess();
            return process && process->pid() != first;
        },
        5s));
    EXPECT_FALSE(clientlink_test::ProcessAlive(first));
    // The new client writes its start file itself, some time after its process exists, hence the
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return FilesWithPrefix(recordDir(), "start-").size() == 2; }, 5s));
    // The disconnect request reached the first client before it was killed.
    auto lifecycle = clientlink_test::ReadJsonLines(recordDir() + "/lifecycle.jsonl");
    EXPECT_TRUE(std::any_of(lifecycle.begin(), lifecycle.end(),
                            [](const Json& l) { return l["event"] == "disconnected"; }));

    // The client ends by itself: no restart.
    ASSERT_TRUE(WaitUntil([&] { return peer_->Reachable(); }, 10s));
    const pid_t second = instance_->CurrentClientProcess()->pid();
    EXPECT_EQ(peer_->Control("/standin/exit"), 200);
    ASSERT_TRUE(WaitUntil([&] { return !instance_->Running; }, 5s));
    EXPECT_FALSE(instance_->HasRun);
    EXPECT_EQ(instance_->CurrentClientProcess(), nullptr);
    // Long enough for an unwanted restart to show as a third start file.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(instance_->Running);
    EXPECT_EQ(FilesWithPrefix(recordDir(), "start-").size(), 2u);
    EXPECT_FALSE(clientlink_test::ProcessAlive(second));
    // Kill with no client: false, nothing killed.
    EXPECT_FALSE(instance_->Kill(true));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(instance_->Running);
}

// The first run of a new instance's client stops by itself: it is not
// recorded as running, so a crash during or just after it starts no client at
// the next start. A start asked for meanwhile keeps that client and records it.
TEST_F(InstanceLinkTest, FirstRunIsRecordedAsRunningOnlyOnceAStartIsAskedFor) {
    // InitMode itself starts the client here; no Spawn is called. Running then tells that a
    // process is up, while HasRun, the value that is stored, is still false.
    ASSERT_FALSE(instance_->InitMode());  // no settings database: the first run
    ASSERT_TRUE(WaitUntil([&] { return instance_->CurrentClientProcess() != nullptr; }, 5s));
    EXPECT_TRUE(instance_->Running);
    EXPECT_FALSE(instance_->HasRun);
    EXPECT_EQ(Json::parse(instance_->StoredDocument())["hasRun"], false);

    // Finds the first-run client up, so it logs "Already online." instead of starting a second
    // one, and changes HasRun both in memory and in the stored document.
    instance_->Start();
    EXPECT_TRUE(log_->WaitFor("INFO   Already online.", 1s));
    EXPECT_TRUE(instance_->HasRun);
    EXPECT_EQ(Json::parse(instance_->StoredDocument())["hasRun"], true);
}

TEST_F(InstanceLinkTest, KillGoesOnWhenThePlugInDoesNotAnswer) {
    startClient();
    ASSERT_TRUE(WaitUntil([&] { return instance_->CurrentClientProcess() != nullptr; }, 5s));
    const pid_t pid = instance_->CurrentClientProcess()->pid();
    ASSERT_EQ(peer_->Control("/standin/fault", R"({"path":"/api/v1/disconnect","mode":"hang"})"),
              200);
    // Kill waits out the unanswered disconnect, logs it and then ends the process all the same. It
    // returns true because a client was killed.
    EXPECT_TRUE(instance_->Kill(false));
    EXPECT_EQ(log_->Count("Could not request shutdown"), 1u);
    ASSERT_TRUE(WaitUntil([&] { return !instance_->Running; }, 5s));
    EXPECT_FALSE(clientlink_test::ProcessAlive(pid));
}

TEST_F(InstanceLinkTest, EventsReachTheirHandlers) {
    startClient();
    // The first request is the mode, sent when the link is up.
    peer_->WaitForRequests(1, 8s);
    // A command that fails does not stop the reader. The stand-in sends
    // nothing (409) until the bot's hello, a datagram that may reach it after
    // the bot's first request, has made the bot known.
    ASSERT_TRUE(
        WaitUntil([&] { return peer_->Control("/standin/chat?mode=2", "boom") == 200; }, 8s));
    // These go out only after "boom" was accepted, so they also show that the reader outlived the
    // exception.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(peer_->Control("/standin/chat?mode=2", "!cmd " + std::to_string(i)), 200);
    ASSERT_TRUE(WaitUntil([&] { return chats().size() == 5; }, 5s));
    EXPECT_THAT(chats(), ::testing::ElementsAre("!cmd 0", "!cmd 1", "!cmd 2", "!cmd 3", "!cmd 4"));
    // Exactly one: attempts answered with 409 delivered nothing, and the polling stopped at the
    // first 200.
    EXPECT_EQ(log_->Count("Could not handle plug-in event: command failed"), 1u);

    ASSERT_EQ(peer_->Control("/standin/talkers/3"), 200);
    EXPECT_TRUE(WaitUntil([&] { return instance_->TalkerCount == 3; }, 5s));
    // An event of type 2 without "c" counts as zero talkers, so the count drops from 3 to 0.
    ASSERT_EQ(peer_->Control("/standin/event", R"({"t":2})"), 200);
    EXPECT_TRUE(WaitUntil([&] { return instance_->TalkerCount == 0; }, 5s));

    // Malformed and foreign events change nothing and stop nothing.
    ASSERT_EQ(peer_->Control("/standin/event", R"({"t":2,"c":"9"})"), 200);
    ASSERT_EQ(peer_->Control("/standin/event", R"({"t":7,"c":9})"), 200);
    // Text that is not JSON at all. Before it came a count given as a string and an event of
    // unknown type 7.
    ASSERT_EQ(peer_->Control("/standin/event", "[{]"), 200);
    ASSERT_EQ(peer_->Control("/standin/talkers/4"), 200);
    // The valid event comes after the three bad ones, so reaching 4 shows that the reader got past
    // them.
    EXPECT_TRUE(WaitUntil([&] { return instance_->TalkerCount == 4; }, 5s));

    // The signal sets the channel-commander flag only when enabled.
    size_t before = peer_->Requests().size();
    ASSERT_EQ(peer_->Control("/standin/signal"), 200);
    // Nothing is expected, so the test can only wait a while and compare the number of requests.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer_->Requests().size(), before);
    instance_->EnableChannelCommander = true;
    ASSERT_EQ(peer_->Control("/standin/signal"), 200);
    // The same signal now adds exactly one request, which sets flag 57 to 1.
    auto after = peer_->WaitForRequests(before + 1, 5s);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back()["path"], "/api/v1/set");
    EXPECT_EQ(after.back()["body"], R"({"type":0,"flag":57,"value":1})");
}

TEST_F(InstanceLinkTest, MovesAreFollowedOrUndoneAfterASecond) {
    startClient();
    peer_->WaitForRequests(1, 8s);

    // Not sticky: the new channel is taken over and stored. Nothing is sent
    // (409) until the bot's hello has made the bot known to the stand-in.
    ASSERT_TRUE(WaitUntil([&] { return peer_->Control("/standin/move/5") == 200; }, 8s));
    ASSERT_TRUE(log_->WaitFor("INFO   Bot got moved to channel 5", 5s));
    // The note is logged before the channel is stored.
    const auto channel = [&] {
        // The link changes the channel on another thread, so it is read under the instance's lock.
        std::lock_guard lock(instance_->MutexInstance);
        return instance_->ServerChannel;
    };
    EXPECT_TRUE(WaitUntil([&] { return channel() == "5"; }, 5s)) << channel();
    // Following a move is a change of the stored channel only; no request goes to the client.
    EXPECT_TRUE(requestsTo("/api/v1/joinChannel").empty());

    // Sticky: moved back to the stored channel 1 s later.
    instance_->StickToChannel = true;
    // Taken before the move is triggered, so the measured time cannot come out shorter than the
    // instance's own delay.
    auto moved = std::chrono::steady_clock::now();
    ASSERT_EQ(peer_->Control("/standin/move/8"), 200);
    ASSERT_TRUE(log_->WaitFor("INFO   Moving back to old channel (sticky)", 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - moved, 900ms);
    // The stand-in may record the join request after the note is logged.
    std::vector<Json> joins;
    ASSERT_TRUE(WaitUntil(
        [&] {
            joins = requestsTo("/api/v1/joinChannel");
            return !joins.empty();
        },
        5s));
    ASSERT_EQ(joins.size(), 1u);
    // The stored channel "5" is sent as the number 5. Channel 8, where the bot was moved, is not
    // stored.
    EXPECT_EQ(joins[0]["body"], R"({"cid":5})");
    EXPECT_EQ(channel(), "5");

    // Sticky, moved to where it belongs: nothing.
    ASSERT_EQ(peer_->Control("/standin/move/5"), 200);
    // Sticky with a channel name: only the note.
    {
        std::lock_guard lock(instance_->MutexInstance);
        // A name cannot be turned into the numeric cid that a join request carries, so the bot
        // stays where it was moved.
        instance_->ServerChannel = "Lobby";
    }
    ASSERT_EQ(peer_->Control("/standin/move/6"), 200);
    ASSERT_TRUE(log_->WaitFor("INFO   Could not move back (sticky): Channel-Id not numeric", 5s));
    // Outlasts the 1 s delay of a move back, so a join caused by either of the last two moves
    // would have been recorded by now. The one counted below is from the move to channel 8.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(requestsTo("/api/v1/joinChannel").size(), 1u);
    EXPECT_EQ(log_->Count("Moving back to old channel (sticky)"), 1u);
    EXPECT_EQ(channel(), "Lobby");
}

TEST_F(InstanceLinkTest, ClientStartsWithItsFilesArgumentsAndEnvironment) {
    // The two passwords contain a space and an ampersand to show the escaping: the space becomes
    // "+" and the ampersand "%26". In the nickname a space becomes "%20" instead.
    instance_->ServerPassword = "s3cret pw";
    instance_->ServerChannelPassword = "chan&pw";
    startClient();
    ASSERT_TRUE(WaitUntil([&] { return FilesWithPrefix(recordDir(), "start-").size() == 1; }, 5s));
    Json facts = Json::parse(ReadFile(FilesWithPrefix(recordDir(), "start-")[0]));
    const std::string url =
        "hw3server://127.0.0.1?port=9987&nickname=DJ%20Bot&password=s3cret+pw&cid=12&"
        "channelpassword=chan%26pw";
    EXPECT_EQ(facts["args"]["argv"],
              Json({clientlink_test::StandinClientPath(), "-nosingleinstance", url}))
        << facts["args"].dump();
    EXPECT_TRUE(facts["stdin_is_dev_null"].get<bool>());
    // The client must inherit none of this process's open files or sockets.
    EXPECT_EQ(facts["leaked_fds"], Json::array());
    // Built from Screen, which the fixture sets to 3.
    EXPECT_EQ(facts["environment"]["DISPLAY"], ":0.3");
    // The same port through which the fixture's peer reaches the plug-in.
    EXPECT_EQ(facts["environment"]["BOT_PORT"], std::to_string(instance_->Port));
    EXPECT_EQ(facts["environment"]["HW3_CONFIG_DIR"], clientDir());
    EXPECT_THAT(ReadFile(clientDir() + "/hw3clientui_qt.secrets.conf"),
                ::testing::HasSubstr("\n1/identity=7Vabc\n"));
    EXPECT_TRUE(facts["identity"]["file_present"].get<bool>());
    // The log shows the URL without its passwords.
    EXPECT_TRUE(
        log_->WaitFor("Starting instance hw3server://127.0.0.1?port=9987&nickname="
                      "DJ%20Bot&password=***&cid=12&channelpassword=***",
                      1s));
    // Searches the whole log, so the password may not appear in any other line either.
    EXPECT_EQ(log_->Count("s3cret"), 0u);
}

}  // namespace
}  // namespace vcjuke

namespace vcjuke {
namespace {

// Adds nothing to the fixture; it gives the setup tests a suite name of their own.
class InstanceLinkSetupTest : public InstanceLinkTest {};

TEST_F(InstanceLinkSetupTest, EmptyHostMeansLoopbackAndAnUnresolvableHostLeavesNoSocket) {
    makeClientSettingsDb();
    instance_->Host = "";
    ASSERT_FALSE(instance_->InitMode());
    EXPECT_EQ(instance_->Host, "127.0.0.1");
    ASSERT_NE(instance_->UDPSock, nullptr);
    EXPECT_EQ(instance_->SampleInterval, 100);

    auto other = std::make_shared<BotInstance>();
    other->OwnerBot = bot_;
    other->BotId = bot_->Id;
    other->Id = NewUuid();
    // Names under ".invalid" are reserved and do not resolve.
    other->Host = "no-such-host.invalid";
    other->Port = instance_->Port;
    other->Screen = 4;
    std::filesystem::create_directories(other->ClientDir());
    clientlink_test::WriteFile(other->ClientDir() + "/settings.db", "");  // no first run
    // A failed lookup is not an error of InitMode. It logs two warnings, one for the lookup and
    // one for the dial, and leaves the socket null, which SendHello has to cope with.
    ASSERT_FALSE(other->InitMode());
    EXPECT_EQ(other->UDPSock, nullptr);
    EXPECT_TRUE(log_->WaitFor("WARN   Could not resolve udp addr", 1s));
    EXPECT_TRUE(log_->WaitFor("WARN   Could not dial udp: ", 1s));
    other->SendHello();  // nothing to send it on; no harm
}

// A stand-in x11vnc first in the search path: records its arguments and
// waits to be killed.
class FakeVncTest : public InstanceLinkTest {
protected:
    void SetUp() override {
        InstanceLinkTest::SetUp();
        bin_ = base_.path() + "/bin";
        // With "exec" the sleep takes over the shell's process, so killing the started process
        // leaves no sleep behind. Each start appends one line to the arguments file.
        clientlink_test::WriteFile(
            bin_ + "/x11vnc",
            "#!/bin/sh\necho \"$@\" >> \"" + base_.path() + "/vnc-args\"\nexec sleep 60\n", 0755);
        // PATH may be unset, and a std::string must not be built from a null pointer. The old path
        // stays behind the new directory because the script still needs to find sleep.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
        MutableConfig().StartVNC = true;
        makeClientSettingsDb();
    }
    void TearDown() override {
        // The server is killed first. PATH and StartVNC belong to the whole process, so they are
        // put back for the tests that follow.
        instance_->KillVNC();
        ::setenv("PATH", old_path_.c_str(), 1);
        MutableConfig().StartVNC = false;
        InstanceLinkTest::TearDown();
    }
    // One line for each start of the server. The tests rely on a file that does not exist yet
    // reading as no lines.
    std::vector<std::string> vncStarts() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(base_.path() + "/vnc-args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string bin_;
    std::string old_path_;
};

TEST_F(FakeVncTest, ScreenZeroRunsOneServerThatDeinitKillsForGood) {
    instance_->KillVNC();  // none yet: nothing happens
    instance_->Screen = 0;
    ASSERT_FALSE(instance_->InitMode());
    ASSERT_TRUE(WaitUntil([&] { return vncStarts().size() == 1; }, 5s));
    EXPECT_EQ(vncStarts()[0], "-quiet -localhost -shared -forever -nopw -solid -display :1.0");
    // The server may write its arguments before its starter has stored it.
    std::shared_ptr<ChildProcess> server;
    // The assignment inside the condition keeps a reference to the process, so it can still be
    // asked whether it runs after the instance has let go of it.
    ASSERT_TRUE(WaitUntil([&] { return (server = instance_->VNCProcess()) != nullptr; }, 5s));
    instance_->RunVNC();  // one server per instance: returns at once
    EXPECT_EQ(vncStarts().size(), 1u);

    instance_->DeinitMode();
    ASSERT_TRUE(log_->WaitFor("DEBUG  VNC quit.", 5s));
    EXPECT_TRUE(WaitUntil([&] { return instance_->VNCProcess() == nullptr; }, 1s));
    EXPECT_FALSE(server->Running());
    // Time for a restart to show, if the end of the server were taken for a crash.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(vncStarts().size(), 1u);  // not started again
}

TEST_F(FakeVncTest, OtherScreensRunNone) {
    // StartVNC is on here too; the screen number alone makes the difference.
    instance_->Screen = 1;
    ASSERT_FALSE(instance_->InitMode());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(vncStarts().empty());
    EXPECT_EQ(instance_->VNCProcess(), nullptr);
}

}  // namespace
}  // namespace vcjuke
