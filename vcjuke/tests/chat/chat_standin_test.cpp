// Chat commands end to end: chat events injected through the stand-in
// client, read by the instance's event reader, answered through the
// plug-in's chat request and read back from the stand-in's chat log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "chat/chat_interpreter.h"
#include "clientlink/standin_support.h"
#include "core/config.h"
#include "core/global_state.h"
#include "instance/bot.h"
#include "instance/bot_instance.h"
#include "instance/download_fixtures.h"
#include "instance/media_fixtures.h"
#include "model/media_info.h"
#include "store/db.h"
#include "tts_fixture.h"
#include "util/crypto_util.h"
#include "util/plugin_http_client.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;
using clientlink_test::Json;
using clientlink_test::StandinPeer;
using clientlink_test::WaitUntil;

// Compared whole with the reply to "!info", so the link markup and the final full stop count as
// well as the words.
const char* kGreeting =
    "Hello, I'm the [URL=https://melodrift.invalid/]HW3Tunedeck Bot[/URL]. At your service.";

class ChatStandinTest : public LibraryFixture {
protected:
    // Order matters here: configuration first, then the instance, its settings database and the
    // command handler, and only then Spawn(). A failed ASSERT leaves SetUp early; the test body is
    // then skipped but TearDown still runs, so TearDown has to cope with a thread that was never
    // started.
    void SetUp() override {
        LibraryFixture::SetUp();
        MutableConfig().HW3Path = clientlink_test::StandinClientPath();
        MutableConfig().SampleInterval = 100;

        instance_ = clientlink_test::NewStandinInstance(bot_);
        instance_->Volume = 50;
        instance_->StartLogs();
        instance_->ClearQueue();
        peer_ = std::make_unique<StandinPeer>(instance_->Port);

        // A settings database as the client leaves it after its first run.
        std::filesystem::create_directories(instance_->ClientDir());
        auto db = DB::Open(instance_->ClientDir() + "/settings.db");
        ASSERT_TRUE(db);
        for (const char* table : {"Application", "Profiles", "Notifications", "General", "News"})
            ASSERT_TRUE((*db)->Exec(std::string("CREATE TABLE ") + table +
                                    " (timestamp INTEGER, key TEXT, value TEXT)"));
        // The arrow goes through the result to the owning pointer inside it, so this destroys the
        // DB. The fixture therefore holds no open connection to the file once the instance starts.
        db->reset();

        // As the program does before its first instance starts.
        SetChatCommandHandler(&HandleChatCommand);
        // A set result is an error here, hence ASSERT_FALSE for success.
        ASSERT_FALSE(instance_->InitMode());
        instance_->InitSound();
        // The lambda holds its own shared pointer, which keeps the instance alive for as long as
        // the thread runs.
        spawner_ = std::thread([instance = instance_] { instance->Spawn(); });
        ASSERT_TRUE(WaitUntil([&] { return peer_->Reachable() && instance_->Running; }, 10s));
        // The plug-in sends events once the bot's hello (4 s after the start,
        // followed by the mode) has told it where the bot is. The mode's
        // request may be handled before the hello datagram: wait for both.
        ASSERT_FALSE(peer_->WaitForRequests(1, 10s).empty());
        ASSERT_TRUE(WaitUntil([&] { return !peer_->State()["bot_address"].is_null(); }, 10s));
    }

    // Stops the instance before joining, since the thread ends only when Spawn() returns. The base
    // fixture is torn down last, when the spawner thread no longer runs.
    void TearDown() override {
        instance_->Kill(false);
        WaitUntil([&] { return !instance_->Running; }, 5s);
        // Not joinable if SetUp failed before the thread was made. A thread that is still joinable
        // when destroyed would end the whole test program.
        if (spawner_.joinable()) spawner_.join();
        LibraryFixture::TearDown();
    }

    // Types `message` as the sender `uid` in chat `mode`; returns the
    // replies that arrive within `wait` (waiting for `expected` of them).
    std::vector<std::string> chat(const std::string& uid, int mode, const std::string& message,
                                  size_t expected = 1, std::chrono::milliseconds wait = 5000ms) {
        // Log entries below this index were returned by earlier calls. After two replies the next
        // call asks for since=2 and cannot mistake an old reply for a new one.
        const size_t since = chat_seen_;
        // The id=5 given here is the sender's client id; the replies below must be addressed to
        // the same 5.
        EXPECT_EQ(peer_->Control("/standin/chat?mode=" + std::to_string(mode) + "&id=5&uid=" + uid +
                                     "&nick=Tester",
                                 message),
                  200);
        std::vector<std::string> replies;
        auto deadline = std::chrono::steady_clock::now() + wait;
        // With `expected` 0 the loop is never entered and the call returns right after the
        // injection. With 1 and no answer it returns an empty list once `wait` is over, which is
        // how silence is tested.
        while (replies.size() < expected && std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            PluginHttpClient http;
            auto result =
                http.Get("http://127.0.0.1:" + std::to_string(instance_->Port) +
                             "/standin/chatlog?since=" + std::to_string(since + replies.size()) +
                             "&wait_ms=" + std::to_string(left.count()),
                         left + 5s);
            // Ends the wait early and returns what has arrived, so the caller's matcher reports
            // the shortfall.
            if (!result.ok()) break;
            Json reply = Json::parse(result.response->body, nullptr, false);
            // One answer can carry several entries. All are kept, even beyond `expected`, so a
            // surplus reply makes the caller's ElementsAre fail.
            for (const Json& entry : reply["entries"]) {
                // Replies are private messages to the sender even when the command came in mode 2,
                // the channel chat.
                EXPECT_EQ(entry["kind"], "private");
                EXPECT_EQ(entry["target"], 5);
                replies.push_back(entry["msg"].get<std::string>());
            }
        }
        // Advances only past replies that were read. One that arrives after this call has given up
        // is returned by the next call.
        chat_seen_ = since + replies.size();
        return replies;
    }

    // Keeps the log's order and leaves out entries without a message, which could not be
    // dereferenced.
    std::vector<std::string> instanceLog() {
        std::vector<std::string> out;
        for (const auto& e : instance_->GetRLog())
            if (e.Message) out.push_back(*e.Message);
        return out;
    }

    // Matches a whole message, not a part of one.
    bool logged(const std::string& line) {
        auto lines = instanceLog();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::vector<Json> requestsTo(const std::string& path) {
        std::vector<Json> out;
        for (const Json& request : peer_->Requests())
            if (request["path"] == path) out.push_back(request);
        return out;
    }

    std::shared_ptr<BotInstance> instance_;
    std::unique_ptr<StandinPeer> peer_;
    std::thread spawner_;
    // Number of chat log entries that chat() has returned so far, used as the start index of its
    // next read.
    size_t chat_seen_ = 0;
};

// One sender goes from unknown to registered user. Each step needs the one before it: the password
// needs the account, and the last "!ping" is answered only because the sender is known by then.
TEST_F(ChatStandinTest, GreetingRegistrationPasswordAndPing) {
    // The greeting is given to a sender without an account.
    EXPECT_THAT(chat("visitor", 2, "!info"), ::testing::ElementsAre(kGreeting));
    // Other commands of an unknown sender go unanswered.
    EXPECT_THAT(chat("visitor", 1, "!ping", 1, 500ms), ::testing::IsEmpty());
    EXPECT_TRUE(logHas("CHAT 1 [Tester] < !ping > Command ignored, user unknown."));

    EXPECT_THAT(
        chat("visitor", 1, "!register Carol"),
        ::testing::ElementsAre("User created, use !password <password> to set your password."));
    // The password is the whole rest of the line, so the space in "open sesame" belongs to it; the
    // check below would fail if only the first word were kept.
    EXPECT_THAT(chat("visitor", 1, "!password open sesame"),
                ::testing::ElementsAre("Password updated."));
    EXPECT_TRUE(bot_->AuthorizeUser("carol", "open sesame", false));
    EXPECT_THAT(chat("visitor", 2, "!pass second"),
                ::testing::ElementsAre("Password updated - however: you should have sent it as a "
                                       "private message so nobody else can see it."));
    // The warning does not undo the change: a password sent in the channel is in force too.
    EXPECT_TRUE(bot_->AuthorizeUser("carol", "second", false));
    EXPECT_THAT(chat("visitor", 1, "!ping"), ::testing::ElementsAre("PONG"));

    // Neither password may show up in the instance's log, although the commands themselves are
    // logged there.
    for (const auto& line : instanceLog()) {
        EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
        EXPECT_EQ(line.find("second"), std::string::npos) << line;
    }
    // The line follows the reply.
    EXPECT_TRUE(WaitUntil([&] { return logged("CHAT 1 [carol @ Tester] < !ping > / OK"); }, 5s));
}

// Follows chat commands to their two outcomes: the reply to the sender and the HTTP request to the
// plug-in.
TEST_F(ChatStandinTest, SettingsAndPlaybackCommandsReachThePlugin) {
    // The account is tied to the uid that chat() sends, so no "!register" is needed.
    addUser("dj", PRIV_PLAYBACK | PRIV_EDITBOT | PRIV_ENQUEUE, "uid-dj");
    ASSERT_TRUE(bot_->AddUrl("http://127.0.0.1:9/radio", "Night Radio", "", user_));
    // The entry just added is the last one; its ids are needed to build the expected replies.
    auto item = bot_->FilesSnapshot().back();

    // The entry has no artist, so the colour tags enclose nothing. "night" finds "Night Radio", so
    // case does not matter.
    EXPECT_THAT(chat("uid-dj", 1, "!search night"),
                ::testing::ElementsAre(item->ShortId() + " [COLOR=#996633][/COLOR] Night Radio"));
    EXPECT_THAT(chat("uid-dj", 1, "!queue night"),
                ::testing::ElementsAre("Enqueued " + item->ShortId() +
                                       " [COLOR=#996633][/COLOR] Night Radio"));
    // Nothing plays, so the queue starts at once.
    EXPECT_TRUE(WaitUntil(
        [&] {
            auto lines = instanceLog();
            return std::find(lines.begin(), lines.end(),
                             "Playing next from queue: " + item->UUID) != lines.end();
        },
        5s));

    // Three commands are sent without waiting for replies. They are handled in order, so the log
    // line for "!stop", the last one, shows that the first two are done as well.
    chat("uid-dj", 1, "!sub", 0, 0ms);
    chat("uid-dj", 1, "!mode 0", 0, 0ms);
    chat("uid-dj", 2, "!stop", 0, 0ms);
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto lines = instanceLog();
            return std::find(lines.begin(), lines.end(), "CHAT 2 [dj @ Tester] < !stop > / OK") !=
                   lines.end();
        },
        5s));
    // "!sub" subscribes the sender, hence the client id 5 from chat().
    auto subscribe = requestsTo("/api/v1/subscribe");
    ASSERT_EQ(subscribe.size(), 1u);
    EXPECT_EQ(Json::parse(subscribe[0]["body"].get<std::string>()), Json({{"client", 5}}));
    auto config = requestsTo("/api/v1/config");
    // Starting the instance may have sent a mode already, so only the latest request is compared.
    ASSERT_FALSE(config.empty());
    EXPECT_EQ(Json::parse(config.back()["body"].get<std::string>()), Json({{"mode", 0}}));
    EXPECT_EQ(instance_->Mode, 0u);
}

// Plays a library track, then speech, then a stream on the same instance, and stops it at the end.
TEST_F(ChatStandinTest, PlaySpeechAndStop) {
    addUser("dj", PRIV_PLAYBACK, "uid-dj");
    auto item = import(TestMedia().tagged_mp3, "song.mp3");
    ASSERT_TRUE(item);

    // The tagged file has an artist, so "AC" stands between the colour tags here.
    EXPECT_THAT(
        chat("uid-dj", 1, "!play song"),
        ::testing::ElementsAre("Playing " + item->ShortId() + " [COLOR=#996633]AC[/COLOR] Song"));
    EXPECT_TRUE(logged("PLAY [dj @Tester] OK"));  // written before the reply
    EXPECT_TRUE(instance_->Playing);

    TtsFixture tts(TestMedia().plain_wav);
    {
        // The instance is live by now, so its speech settings change under its mutex. The block
        // releases the lock before the next command needs the instance.
        std::lock_guard lock(instance_->MutexInstance);
        instance_->TTSExternalURL = tts.Template();
        instance_->TTSDefaultLocale = "en";
    }
    chat("uid-dj", 1, "!say hello world", 0, 0ms);
    chat("uid-dj", 1, "!sayex de guten tag", 0, 0ms);
    EXPECT_TRUE(WaitUntil([&] { return tts.Targets().size() >= 2; }, 10s));
    // The two requests may arrive in either order. Spaces in the values arrive as plus signs.
    EXPECT_THAT(tts.Targets(), ::testing::UnorderedElementsAre("/tts?l=en&q=hello+world",
                                                               "/tts?l=de+guten&q=tag"));

    // A scheme is case-insensitive: an upper-case one plays too.
    MediaSite site;
    const std::string loud = "HTTP://" + site.Url("/plain.wav").substr(7);
    chat("uid-dj", 1, "!stream " + loud, 0, 0ms);
    // The OK line is written after the command has run, so CurrentTrack can be checked afterwards.
    EXPECT_TRUE(WaitUntil(
        [&] { return logged("CHAT 1 [dj @ Tester] < !stream " + loud + " > / OK"); }, 10s));
    {
        std::lock_guard lock(instance_->MutexInstance);
        ASSERT_TRUE(instance_->CurrentTrack);
        // The path keeps the upper-case scheme as it was typed.
        EXPECT_EQ(instance_->CurrentTrack->Path, loud);
    }

    chat("uid-dj", 1, "!stop", 0, 0ms);
    EXPECT_TRUE(WaitUntil([&] { return !instance_->Playing; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return logged("CHAT 1 [dj @ Tester] < !stop > / OK"); }, 5s));
}

TEST_F(ChatStandinTest, DownloadCommandsPlayWhatTheDownloaderFetched) {
    addUser("dj", PRIV_PLAYBACK | PRIV_UPLOAD_FILE, "uid-dj");
    // A job plays on its instance only while the instance belongs to the bot.
    bot_->RegisterInstance(instance_);
    MediaSite site;
    MutableConfig().YoutubeDLPath = "/usr/bin/yt-dlp";
    Global().YoutubeDLAvailable = true;
    // Returns the id of the newest job, or an empty string if there is none. It is used again for
    // the second download, when back() is that later job. The lock is needed because jobs are
    // changed by other threads.
    auto onlyJob = [&]() -> std::string {
        std::lock_guard lock(bot_->Lock);
        return bot_->DLJobs.empty() ? "" : bot_->DLJobs.back()->UUID;
    };

    // "!ytdl": imported into the library, then played on this instance.
    const std::string song = site.Url("/song.mp3");
    // A loaded machine may take a while to answer; the waits end on the event.
    EXPECT_THAT(chat("uid-dj", 1, "!ytdl " + song, 1, 30s),
                ::testing::ElementsAre("Downloading " + song));
    std::optional<DLJob> imported = WaitForJob(*bot_, onlyJob());
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->Status, "success") << imported->Message;
    auto item = bot_->FindFile(imported->TrackUUID);
    ASSERT_TRUE(item);
    // An imported download keeps its source address as the file name.
    EXPECT_EQ(item->FileName, song);
    {
        std::lock_guard lock(instance_->MutexInstance);
        EXPECT_EQ(instance_->CurrentTrack, item);
    }
    // Nothing of the download is left in the temporary directory after the import.
    EXPECT_THAT(DirectoryNames(tmpDir()), ::testing::IsEmpty());
    EXPECT_TRUE(
        WaitUntil([&] { return logged("CHAT 1 [dj @ Tester] < !ytdl " + song + " > / OK"); }, 30s));

    // "!yt": played once from the temporary file, which goes when it ends.
    const std::string wav = site.Url("/plain.wav");
    EXPECT_THAT(chat("uid-dj", 1, "!yt " + wav, 1, 30s),
                ::testing::ElementsAre("Downloading " + wav));
    std::optional<DLJob> once = WaitForJob(*bot_, onlyJob());
    ASSERT_TRUE(once);
    EXPECT_EQ(once->Status, "success") << once->Message;
    // No library entry is made for a one-off play, so there is no track id to report.
    EXPECT_EQ(once->TrackUUID, "");
    // The job is done before its play starts.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(instance_->MutexInstance);
            return instance_->CurrentTrack && instance_->CurrentTrack->Type == "temp";
        },
        30s));
    // Still just the song from "!ytdl"; the one-off play added nothing to the library.
    EXPECT_EQ(bot_->FilesSnapshot().size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return DirectoryNames(tmpDir()).empty(); }, 30s));
    // This flag is global and would otherwise carry over to later tests in the same process.
    Global().YoutubeDLAvailable = false;
}

}  // namespace
}  // namespace vcjuke::testing
