// The chat command interpreter against a real bot (accounts, library,
// playlists in its database) with the replies and playback recorded.
#include "chat/chat_interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/chat_text.h"
#include "core/global_state.h"
#include "instance/bot_instance.h"
#include "instance/download_fixtures.h"
#include "instance/media_fixtures.h"
#include "model/chat_command.h"
#include "model/media_info.h"
#include "model/playlist.h"
#include "support/user_name_cases.h"
#include "util/crypto_util.h"

namespace vcjuke::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what the commands do; detached work runs at once.
struct Recorder : ChatEffects {
    std::vector<std::string> replies;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<MediaInfo>> played;
    // Runs parallel to played; a start without a user is noted as an empty name.
    std::vector<std::string> played_by;
    // These three flags are the answers the interpreter gets back from playback, the queue and the
    // quota. ChatTest::send copies them from the fixture before the message is interpreted.
    bool play_result = true;
    bool queue_result = true;
    bool quota = true;
    // A reply to a client other than this one fails the test, so answers are checked to go back to
    // the sender.
    uint64_t expected_client = 0;

    void Reply(const std::string& text, uint64_t client) override {
        EXPECT_EQ(client, expected_client);
        replies.push_back(text);
    }
    bool Play(const std::shared_ptr<MediaInfo>& item, const User* user) override {
        played.push_back(item);
        played_by.push_back(user ? user->Name : "");
        calls.push_back("play " + (item->UUID.empty() ? item->Path : item->UUID));
        return play_result;
    }
    bool AddToQueue(const std::string& id) override {
        calls.push_back("append " + id);
        return queue_result;
    }
    bool PrependToQueue(const std::string& id) override {
        calls.push_back("prepend " + id);
        return queue_result;
    }
    void PlayNext() override { calls.push_back("next"); }
    void PlayPrevious() override { calls.push_back("previous"); }
    void Stop() override { calls.push_back("stop"); }
    bool PlaylistPlayById(const std::shared_ptr<Playlist>& p, int64_t position,
                          const User*) override {
        calls.push_back("playlist " + p->Name + " " + std::to_string(position));
        // Start positions past the end and the entry "missing" count as failed starts. Tests use
        // that to reach the NOK outcome without any real playback.
        auto entries = p->EntriesSnapshot();
        return position < static_cast<int64_t>(entries.size()) && entries[position] != "missing";
    }
    void ClientSubscribe(uint64_t client, bool on) override {
        calls.push_back(std::string(on ? "sub client " : "unsub client ") + std::to_string(client));
    }
    void ChannelSubscribe(uint64_t channel, bool on) override {
        calls.push_back(std::string(on ? "sub channel " : "unsub channel ") +
                        std::to_string(channel));
    }
    void ClientUpdateConfig() override { calls.push_back("config"); }
    bool UpdateVolume() override {
        calls.push_back("volume");
        return true;
    }
    // Quota requests are answered but not added to calls, so the expected call lists hold just the
    // visible effects.
    bool AccountAction() override { return quota; }
    // Running the work inline means replies, calls and log lines are complete when
    // InterpretChatCommand returns, so the tests can compare them without waiting.
    void Detach(std::function<void()> work) override { work(); }
};

// Keeps the order of the ring and skips entries without a message, so the pointer is not
// dereferenced when null.
std::vector<std::string> messages(const std::vector<LogEntry>& ring) {
    std::vector<std::string> out;
    for (const auto& e : ring)
        if (e.Message) out.push_back(*e.Message);
    return out;
}

// The three ids differ so that a client, channel or group passed in the wrong place shows up in
// the recorded text, such as "sub client 17" against "sub channel 42".
constexpr uint64_t kClient = 17;
constexpr uint64_t kChannel = 42;
constexpr uint64_t kGroup = 77;

// Holds one bot with a fixed set of accounts and a replaceable instance. Accounts, library and
// playlists live in the bot and survive newInstance, while the log ring, volume and toggles start
// afresh with it. A test sets the answer flags, calls send and then compares the recorder and the
// logs.
class ChatTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        addUser("pb", PRIV_PLAYBACK, "uid-pb");
        addUser("enq", PRIV_ENQUEUE, "uid-enq");
        addUser("none", 0, "uid-none");
        addUser("editor", kAllPrivileges, "uid-all");
        // This account carries a server group and no client uid, so a sender can match it only
        // through the groups in the command.
        User grp;
        grp.Name = "grp";
        grp.Privileges = PRIV_PLAYBACK;
        grp.HWGroupId = kGroup;
        ASSERT_TRUE(bot_->AddUser(grp, User{}));
        newInstance();
    }

    // Call this before comparing a whole log, otherwise the lines of earlier messages are still in
    // the ring. Volume 50 and locale "en" are values that later expectations rely on.
    void newInstance() {
        instance_ = std::make_shared<BotInstance>();
        instance_->OwnerBot = bot_;
        instance_->BotId = bot_->Id;
        instance_->Id = NewUuid();
        instance_->Volume = 50;
        instance_->TTSDefaultLocale = "en";
        instance_->StartLogs();
    }

    // An item made from a URL with the given tags.
    std::shared_ptr<MediaInfo> item(const std::string& artist, const std::string& title,
                                    const std::string& file_name = "") {
        // The fresh UUID gives each item an address of its own. The new item is then taken from
        // the end of the library, so this must not run while something else adds tracks.
        EXPECT_TRUE(bot_->AddUrl("http://127.0.0.1/" + NewUuid(), title, "", user_));
        auto m = bot_->FilesSnapshot().back();
        // The tags are changed and stored under the bot's lock, since the item is already part of
        // the library and shared with the bot.
        std::lock_guard lock(bot_->Lock);
        m->Artist = artist;
        m->FileName = file_name;
        EXPECT_TRUE(bot_->UpdateTrack(*m));
        return m;
    }

    // The title is a parameter and not read from the item, because what is shown may differ from
    // the stored title: a search result falls back to the file name, an enqueue reply leaves the
    // part empty.
    std::string label(const MediaInfo& m, const std::string& title) {
        return m.UUID.substr(0, 6) + " [COLOR=#996633]" + m.Artist + "[/COLOR] " + title;
    }

    // Sends one message; returns the recorder.
    std::shared_ptr<Recorder> send(const std::string& uid, int64_t mode, const std::string& msg,
                                   std::vector<uint64_t> groups = {}) {
        // The recorder is new for each message, so its lists cover that message alone. The answer
        // flags are read here, which means a test has to set them before it calls send.
        auto r = std::make_shared<Recorder>();
        r->expected_client = kClient;
        r->play_result = play_result_;
        r->queue_result = queue_result_;
        r->quota = quota_;
        ChatCommand cmd;
        cmd.Type = 1;
        cmd.Mode = mode;
        cmd.ID = kClient;
        cmd.UID = uid;
        cmd.Nick = "Nick";
        cmd.Message = msg;
        cmd.Channel = kChannel;
        cmd.Groups = std::move(groups);
        InterpretChatCommand(*bot_, *instance_, cmd, r);
        return r;
    }

    std::vector<std::string> instanceLog() { return messages(instance_->GetRLog()); }
    // Returns an empty string while the bot's log has no messages, so a missing line shows as a
    // failed comparison and not as a crash.
    std::string lastBotLog() {
        auto all = messages(bot_->GetRLog());
        return all.empty() ? "" : all.back();
    }

    std::shared_ptr<BotInstance> instance_;
    bool play_result_ = true;
    bool queue_result_ = true;
    bool quota_ = true;
};

// `start` padded to 4,093 bytes, one past the longest URL the bot takes.
std::string UrlPastTheBound(const std::string& start) {
    return start + std::string(4093 - start.size(), 'p');
}

const char* kGreeting =
    "Hello, I'm the [URL=https://melodrift.invalid/]HW3Tunedeck Bot[/URL]. At your service.";

// The dispatch order and privilege table, one message per row, each on a
// fresh instance with the given ignore settings.
TEST_F(ChatTest, DispatchTable) {
    // The three ignore settings come last and default to false, so a row names them only when it
    // needs one. In the order of the modes they belong to private (1), channel (2) and server (3)
    // chat.
    struct Row {
        std::string uid;
        int64_t mode;
        std::string message;
        std::vector<std::string> replies;
        std::vector<std::string> calls;
        std::vector<std::string> log;  // the instance's ring afterwards
        bool ignore_private = false, ignore_channel = false, ignore_server = false;
    };
    const std::string unknown = "uid-unknown";
    // An empty column is a check as well: nothing may be replied, called or logged. That is how
    // the rows tell a command that logs its success, such as "!next", from one that does not, such
    // as "!mode 1". A sender lacking the privilege gets no reply, just the same NOTFOUND/NOPRIV
    // line as for an unrecognised command.
    const std::vector<Row> rows = {
        // Nothing at all for what is no command.
        {"uid-pb", 1, "", {}, {}, {}},
        {"uid-pb", 1, "hello !ping", {}, {}, {}},
        // Open commands: anyone, whatever the settings.
        {unknown, 1, "!info", {kGreeting}, {}, {}, true},
        {unknown, 2, "!help", {kGreeting}, {}, {}, false, true},
        {unknown, 1, "!sub", {}, {"sub client 17"}, {}},
        {"uid-none", 3, "!unsub", {}, {"unsub client 17"}, {}, false, false, true},
        {unknown, 1, "!playing", {}, {}, {}},
        // Unknown senders: ignored (the bot's log, checked below).
        {unknown, 1, "!next", {}, {}, {}},
        {"", 1, "!next", {}, {}, {}},
        // Known senders.
        {"uid-pb", 1, "!ping", {"PONG"}, {}, {"CHAT 1 [pb @ Nick] < !ping > / OK"}},
        {"uid-none", 2, "!ping", {"PONG"}, {}, {"CHAT 2 [none @ Nick] < !ping > / OK"}},
        {"uid-pb", 1, "!PING", {}, {}, {"CHAT 1 [pb @ Nick] < !PING > / NOTFOUND/NOPRIV"}},
        {"uid-pb", 1, "!next ", {}, {}, {"CHAT 1 [pb @ Nick] < !next  > / NOTFOUND/NOPRIV"}},
        {"uid-pb", 1, "!next", {}, {"next"}, {"CHAT 1 [pb @ Nick] < !next > / OK"}},
        {"uid-pb", 1, "!prev", {}, {"previous"}, {"CHAT 1 [pb @ Nick] < !prev > / OK"}},
        {"uid-pb", 1, "!previous", {}, {"previous"}, {"CHAT 1 [pb @ Nick] < !previous > / OK"}},
        {"uid-pb", 1, "!stop", {}, {"stop"}, {"CHAT 1 [pb @ Nick] < !stop > / OK"}},
        {"uid-pb", 1, "!register bob", {"You are already registered as pb"}, {}, {}},
        // Ignore settings and chat modes.
        {"uid-pb",
         1,
         "!next",
         {"I'm not allowed to listen to commands via private message, sorry."},
         {},
         {"CHAT 1 [pb @ Nick] < !next > / Ignored (Priv)"},
         true},
        {"uid-pb",
         2,
         "!ping",
         {"I'm not allowed to listen to commands on the channel chat, sorry."},
         {},
         {"CHAT 2 [pb @ Nick] < !ping > / Ignored (Channel)"},
         false,
         true},
        {"uid-pb",
         3,
         "!password x",
         {"I'm not allowed to listen to commands on the server chat, sorry."},
         {},
         {"CHAT 3 [pb @ Nick] < !password *** > / Ignored (Server)"},
         false,
         false,
         true},
        {"uid-pb", 2, "!next", {}, {"next"}, {"CHAT 2 [pb @ Nick] < !next > / OK"}, true},
        {"uid-pb", 0, "!next", {}, {}, {"CHAT 0 [pb @ Nick] < !next > / Ignored (Mode)"}},
        {"uid-pb", 4, "!next", {}, {}, {"CHAT 4 [pb @ Nick] < !next > / Ignored (Mode)"}},
        // Privileges: a failed test is no match, and dispatch goes on.
        {"uid-enq", 1, "!next", {}, {}, {"CHAT 1 [enq @ Nick] < !next > / NOTFOUND/NOPRIV"}},
        {"uid-none", 1, "!s x", {}, {}, {"CHAT 1 [none @ Nick] < !s x > / NOTFOUND/NOPRIV"}},
        {"uid-enq", 1, "!qn x", {}, {}, {"CHAT 1 [enq @ Nick] < !qn x > / NOTFOUND/NOPRIV"}},
        {"uid-pb", 1, "!mode 1", {}, {}, {"CHAT 1 [pb @ Nick] < !mode 1 > / NOTFOUND/NOPRIV"}},
        {"uid-all", 1, "!mode 1", {}, {"config"}, {}},
        {"uid-all", 1, "!mode 2", {}, {}, {"CHAT 1 [editor @ Nick] < !mode 2 > / NOTFOUND/NOPRIV"}},
        {"uid-all", 2, "!subchan", {}, {"sub channel 42"}, {}},
        {"uid-all", 2, "!unsubchan", {}, {"unsub channel 42"}, {}},
        {"uid-all", 1, "!ttsurl ftp://127.0.0.1/x", {"Invalid URL."}, {}, {}},
        {"uid-all",
         1,
         "!ttsurl " + UrlPastTheBound("http://127.0.0.1/t?q=__TEXT&p="),
         {"Invalid URL."},
         {},
         {}},
        // The speech service's address may hold its key: no log shows it.
        {"uid-pb",
         1,
         "!ttsurl http://127.0.0.1/t?key=K&q=__TEXT",
         {},
         {},
         {"CHAT 1 [pb @ Nick] < !ttsurl *** > / NOTFOUND/NOPRIV"}},
        {"uid-all",
         1,
         "!ttsurl http://127.0.0.1/t?q=__TEXT",
         {"TTS-URL updated."},
         {},
         {"CHAT 1 [editor @ Nick] < !ttsurl *** > / OK"}},
        // Speech needs a template; without one it is no command.
        {"uid-pb", 1, "!say hi", {}, {}, {"CHAT 1 [pb @ Nick] < !say hi > / NOTFOUND/NOPRIV"}},
        {"uid-pb",
         1,
         "!sayex de hi",
         {},
         {},
         {"CHAT 1 [pb @ Nick] < !sayex de hi > / NOTFOUND/NOPRIV"}},
        // A server-group sender cannot change a password: the message runs on.
        {"via-group",
         1,
         "!password secret",
         {},
         {},
         {"CHAT 1 [grp @ Nick] < !password *** > / NOTFOUND/NOPRIV"}},
        // Playback commands.
        {"uid-pb", 1, "!shuffle", {}, {}, {"CHAT 1 [pb @ Nick] < !shuffle > / OK"}},
        {"uid-pb", 1, "!playlist nope", {}, {}, {"CHAT 1 [pb @ Nick] < !playlist nope > / NOK"}},
        {"uid-pb", 1, "!vol UP", {}, {}, {"CHAT 1 [pb @ Nick] < !vol UP > / NOTFOUND/NOPRIV"}},
        {"uid-pb", 1, "!vol -5", {}, {}, {"CHAT 1 [pb @ Nick] < !vol -5 > / NOTFOUND/NOPRIV"}},
        {"uid-pb", 1, "!s nothing-like-this", {"Sorry, nothing found."}, {}, {}},
        {"uid-pb", 1, "!p nothing-like-this", {"Sorry, nothing found."}, {}, {}},
        // Streams.
        {"uid-pb", 1, "!stream ftp://127.0.0.1/s", {"Invalid URL."}, {}, {}},
        {"uid-pb",
         1,
         "!stream " + UrlPastTheBound("http://127.0.0.1/s?p="),
         {"Invalid URL."},
         {},
         {}},
        {"uid-pb",
         1,
         "!stream http://www.twitch.tv/x",
         {"Sorry, that URL is banned."},
         {},
         {"Blocked twitch"}},
        {"uid-pb",
         1,
         "!stream [URL]http://127.0.0.1/s[/URL]",
         {},
         {"play http://127.0.0.1/s"},
         {"Streamhttp://127.0.0.1/s",
          "CHAT 1 [pb @ Nick] < !stream [URL]http://127.0.0.1/s[/URL] > / OK"}},
    };
    for (const auto& row : rows) {
        newInstance();
        instance_->IgnoreChatPrivate = row.ignore_private;
        instance_->IgnoreChatChannel = row.ignore_channel;
        instance_->IgnoreChatServer = row.ignore_server;
        // "via-group" is a marker and not a uid. It is sent as an empty uid with the groups 1 and
        // 77; no account here is set up for group 1, so the match has to come from the second
        // entry.
        const bool via_group = row.uid == "via-group";
        auto r = send(via_group ? "" : row.uid, row.mode, row.message,
                      via_group ? std::vector<uint64_t>{1, kGroup} : std::vector<uint64_t>{});
        SCOPED_TRACE(row.uid + " " + std::to_string(row.mode) + " \"" + row.message + "\"");
        EXPECT_EQ(r->replies, row.replies);
        EXPECT_EQ(r->calls, row.calls);
        // The whole ring is compared, which also catches an extra line, for instance one that
        // would repeat a message that had to be redacted.
        EXPECT_EQ(instanceLog(), row.log);
    }
}

// Lines from senders without an account go to the bot's log and leave the instance's log empty,
// which the last expectation confirms.
TEST_F(ChatTest, UnknownSendersAreLoggedInTheBotLogWithoutPasswords) {
    auto r = send("uid-unknown", 2, "!next");
    EXPECT_THAT(r->replies, IsEmpty());
    EXPECT_EQ(lastBotLog(), "CHAT 2 [Nick] < !next > Command ignored, user unknown.");
    // Everything after the command word is replaced, including the part behind the second blank.
    send("uid-unknown", 1, "!password hunter2 x");
    EXPECT_EQ(lastBotLog(), "CHAT 1 [Nick] < !password *** > Command ignored, user unknown.");
    // Registration takes a single word. With two words the message is no registration, so it is
    // refused like any other command from an unknown sender.
    send("uid-unknown", 1, "!register two words");
    EXPECT_EQ(lastBotLog(), "CHAT 1 [Nick] < !register two words > Command ignored, user unknown.");
    EXPECT_THAT(instanceLog(), IsEmpty());
}

// Anyone in the voice chat may send a stranger's lines, as long and as
// often as they like: the log keeps 64 characters of the text and its
// length.
TEST_F(ChatTest, StrangersTextsAreCutInTheLog) {
    // The 64 characters kept are the 6 of "!next " plus 58 of the filler. The length given is that
    // of the full text, 6 + 60000 = 60006 bytes.
    send("uid-unknown", 2, "!next " + std::string(60000, 'x'));
    EXPECT_EQ(lastBotLog(), "CHAT 2 [Nick] < !next " + std::string(58, 'x') +
                                "\u2026(60006 bytes) > Command ignored, user unknown.");
    // A failed registration is logged by the instance and goes through the same cut: 10 characters
    // of "!register " plus 54 of the name make 64, and the full text has 60010 bytes.
    send("uid-new", 1, "!register " + std::string(60000, 'n'));
    EXPECT_THAT(instanceLog(), ElementsAre("CHAT 1 [Nick] < !register " + std::string(54, 'n') +
                                           "\u2026(60010 bytes) > Registration failed"));
}

TEST_F(ChatTest, RegistrationCreatesALowerCaseAccountWithoutPrivileges) {
    instance_->IgnoreChatPrivate = true;  // registration comes before the ignore settings
    auto r = send("uid-new", 1, "!register Alice");
    EXPECT_THAT(r->replies,
                ElementsAre("User created, use !password <password> to set your password."));
    EXPECT_THAT(instanceLog(),
                ElementsAre("CHAT 1 [Nick] < !register Alice > Registration succeeded"));
    // Looking the sender up by uid shows that registration tied the new account to it, and
    // AUTH_UID shows that the match came from the uid and not from a group.
    auto [user, auth] = bot_->GetUserByHWID("uid-new", nullptr);
    ASSERT_TRUE(user);
    EXPECT_EQ(auth, Bot::AUTH_UID);
    EXPECT_EQ(user->Name, "alice");
    EXPECT_EQ(user->Privileges, 0);

    // The second attempt is answered with the stored name "alice" and not with the spelling that
    // was typed.
    r = send("uid-new", 1, "!register Alice");
    EXPECT_THAT(r->replies, ElementsAre("You are already registered as alice"));

    const char* failed =
        "Sorry, registration failed. Maybe you are already registered or the username is already "
        "taken.";
    // Two separate reasons to fail share one reply: "ALICE" collides with the stored "alice" once
    // lower-cased, and the empty uid has nothing to bind an account to even though its name is
    // free.
    for (const char* uid : {"uid-other", ""}) {
        newInstance();
        r = send(uid, 2, std::string("!register ") + (*uid ? "ALICE" : "nobody"));
        EXPECT_THAT(r->replies, ElementsAre(failed)) << uid;
        EXPECT_THAT(instanceLog()[0], ::testing::EndsWith("Registration failed"));
    }
    // An account stored under an empty uid could be matched by other senders that arrive without
    // one, so none may exist.
    EXPECT_FALSE(bot_->GetUserByHWID("", nullptr).first);
}

TEST_F(ChatTest, RegistrationRefusesControlCharactersAndOverlongNames) {
    const char* failed =
        "Sorry, registration failed. Maybe you are already registered or the username is already "
        "taken.";
    // The length 13 counts the 10 characters of "!register " plus a, the null byte and b. Without
    // it the literal would end at the null byte and the name would be a plain "a". The z after the
    // escapes is no hexadecimal digit, so it ends them.
    const std::string refused[] = {std::string("!register a\0b", 13),
                                   "!register a\x01z",
                                   "!register a\x7fz",
                                   "!register a\x1b[2Jz",
                                   "!register " + std::string(65, 'n'),
                                   "!register " + std::string(1 << 20, 'n')};
    for (const std::string& message : refused) {
        newInstance();
        auto r = send("uid-new", 1, message);
        EXPECT_THAT(r->replies, ElementsAre(failed)) << message.size();
        EXPECT_THAT(instanceLog(), ElementsAre(::testing::EndsWith("Registration failed")));
        // Checked after each message, because an account left behind would turn the next refusal
        // into "already registered" and break the reply expected there.
        EXPECT_FALSE(bot_->GetUserByHWID("uid-new", nullptr).first) << message.size();
    }
    // 64 characters, some of them beyond ASCII, are a name.
    const std::string longest = "j\xc3\xbcrgen" + std::string(58, 'x');
    // The ü takes two bytes, so the name is 6 + 58 = 64 characters but 65 bytes long. It passes,
    // which shows that the limit counts characters and not bytes.
    EXPECT_THAT(send("uid-new", 1, "!register " + longest)->replies,
                ElementsAre("User created, use !password <password> to set your password."));
    auto [user, auth] = bot_->GetUserByHWID("uid-new", nullptr);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Name, longest);
}

// The names and their expected outcome come from shared tables, so registration by chat is held to
// the same cases as other users of those tables.
TEST_F(ChatTest, RegistrationFollowsTheNameRuleOfEveryPath) {
    int n = 0;
    // Names that the cases expect to be taken are added first. Those already present, from the
    // fixture or an earlier entry, are skipped so that no account is added twice.
    for (const std::string& held : UserNamesHeld()) {
        bool present = false;
        for (const User& u : bot_->UserList()) present = present || u.Name == held;
        if (!present) addUser(held, 0, "uid-held-" + held);
    }
    for (const auto& c : UserNameCases()) {
        SCOPED_TRACE(c.what);
        newInstance();
        // Each case gets its own uid; with a shared one, the first success would make later
        // attempts end as already registered and the name rule would not be reached.
        const std::string uid = "uid-name-" + std::to_string(n++);
        send(uid, 1, "!register " + c.typed);
        const std::optional<User> user = bot_->GetUserByHWID(uid, nullptr).first;
        // An empty optional stands for a refused name, so one comparison covers both whether an
        // account was made and under which name.
        EXPECT_EQ(user ? std::optional<std::string>(user->Name) : std::nullopt, c.stored);
    }
}

TEST_F(ChatTest, HugeMessagesAreMatchedWithoutDeepRecursion) {
    // A matcher that recurses per character overflows the stack here.
    const std::string huge(1 << 20, 'x');
    EXPECT_THAT(send("uid-pb", 1, "!search " + huge)->replies,
                ElementsAre("Sorry, nothing found."));
    EXPECT_THAT(send("uid-pb", 1, "!p " + huge)->replies, ElementsAre("Sorry, nothing found."));
    EXPECT_THAT(send("uid-pb", 1, "!stream " + huge)->replies, ElementsAre("Invalid URL."));
    // The long name still reaches the playlist lookup and fails there, so the outcome is NOK and
    // not an unmatched command.
    send("uid-pb", 1, "!playlist " + huge);
    EXPECT_THAT(instanceLog().back(), ::testing::EndsWith(" > / NOK"));
    // A million digits match the number form but fit no integer. The volume stays at 50 and the
    // command still ends as OK.
    send("uid-pb", 1, "!vol " + std::string(1 << 20, '7'));
    EXPECT_THAT(instanceLog().back(), ::testing::EndsWith(" > / OK"));
    EXPECT_EQ(instance_->VolumeNow(), 50);
}

TEST_F(ChatTest, PasswordIsSetAndNeverLogged) {
    struct Case {
        int64_t mode;
        std::string password;
        std::string reply;
    } cases[] = {
        {1, "s3cret with blanks", "Password updated."},
        {2, "other-s3cret",
         "Password updated - however: you should have sent it as a private message so nobody "
         "else can see it."},
    };
    for (const auto& c : cases) {
        newInstance();
        // The account is read before and after the message. Both the salt and the hash must
        // differ, so a password change may not reuse the old salt.
        auto before = bot_->GetUserByHWID("uid-pb", nullptr).first;
        auto r = send("uid-pb", c.mode, "!password " + c.password);
        EXPECT_THAT(r->replies, ElementsAre(c.reply));
        auto after = bot_->GetUserByHWID("uid-pb", nullptr).first;
        EXPECT_NE(after->Salt, before->Salt);
        EXPECT_NE(after->PasswordHash, before->PasswordHash);
        EXPECT_TRUE(bot_->AuthorizeUser("pb", c.password, false));
        // The success line leaves out the message text altogether, where other commands quote it.
        // It looks the same for both chat modes apart from the mode number.
        EXPECT_THAT(instanceLog(), ElementsAre("CHAT " + std::to_string(c.mode) +
                                               " [pb @ Nick] Password updated. / OK"));
    }
    // The short form works too.
    send("uid-pb", 1, "!pass short");
    EXPECT_TRUE(bot_->AuthorizeUser("pb", "short", false));
    // The fragment "s3cret" occurs in both long passwords, so two searches cover all three. This
    // loop reads the bot's log; the instance's log was compared in full above for the two long
    // ones.
    for (const auto& line : messages(bot_->GetRLog()))
        for (const char* secret : {"s3cret", "short"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ChatTest, FailedPasswordUpdateIsReportedAsFailure) {
    // The trigger makes the database abort each update of the users table, which leaves reading
    // and logging in untouched and fails just the write.
    ASSERT_TRUE(bot_->Database->Exec(
        "CREATE TRIGGER no_update BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'x'); END"));
    auto r = send("uid-pb", 1, "!password newpass");
    EXPECT_THAT(r->replies, ElementsAre("Sorry, your password could not be updated."));
    // The wording stays "Password updated." on failure as well; the NOK at the end is what tells
    // the two apart.
    EXPECT_THAT(instanceLog(), ElementsAre("CHAT 1 [pb @ Nick] Password updated. / NOK"));
    // The new password must not work from memory either when the database did not take it.
    EXPECT_FALSE(bot_->AuthorizeUser("pb", "newpass", false));
}

TEST_F(ChatTest, LockedAccountsAreNotRecognised) {
    ASSERT_TRUE(bot_->Database->Exec("UPDATE users SET locked = 1 WHERE name = 'pb'"));
    // The lock is written straight to the table, so the accounts have to be loaded again before
    // the bot can act on it.
    bot_->LoadUsers();
    send("uid-pb", 1, "!next");
    EXPECT_EQ(lastBotLog(), "CHAT 1 [Nick] < !next > Command ignored, user unknown.");
}

TEST_F(ChatTest, SearchListsAtMostFiveLabelsInLibraryOrder) {
    std::vector<std::shared_ptr<MediaInfo>> items;
    // Seven tracks match "SONG" and the limit is five, so the replies must be Song 0 to Song 4 in
    // the order they were added.
    for (int i = 0; i < 7; ++i) items.push_back(item("Band", "Song " + std::to_string(i)));
    auto untitled = item("Ärzte", "", "file.mp3");
    auto r = send("uid-enq", 1, "!search SONG");
    ASSERT_EQ(r->replies.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r->replies[i], label(*items[i], items[i]->Title));
    // Matching ignores case beyond ASCII too: "ÄRZTE" finds "Ärzte". With its title empty, the
    // track is listed by its file name.
    r = send("uid-pb", 1, "!s ÄRZTE");
    EXPECT_THAT(r->replies, ElementsAre(label(*untitled, "file.mp3")));
    EXPECT_THAT(instanceLog(), IsEmpty());
}

TEST_F(ChatTest, QueueAndPlayByShortIdAndBySearch) {
    auto first = item("AC", "");
    auto second = item("Other", "Tune");
    // The first item's search text holds the second's short id.
    {
        std::lock_guard lock(bot_->Lock);
        // A text search for this id would meet the first item earlier in library order. Getting
        // the second one back therefore proves that the short id is tried before the search.
        first->Album = second->ShortId();
        ASSERT_TRUE(bot_->UpdateTrack(*first));
    }
    auto r = send("uid-enq", 1, "!queue " + second->ShortId());
    EXPECT_THAT(r->calls, ElementsAre("append " + second->UUID));
    EXPECT_THAT(r->replies, ElementsAre("Enqueued " + label(*second, "Tune")));
    EXPECT_THAT(instanceLog(), ElementsAre("QUEUE-APPEND [enq @Nick] OK"));

    // By search text: an empty title part, no file-name fallback.
    newInstance();
    r = send("uid-all", 1, "!qnext ac");
    EXPECT_THAT(r->calls, ElementsAre("prepend " + first->UUID));
    EXPECT_THAT(r->replies, ElementsAre("Enqueued (next) " + label(*first, "")));
    EXPECT_THAT(instanceLog(), ElementsAre("QUEUE-PREPEND [editor @Nick] OK"));

    // A short id plays without a word; a search hit is announced.
    newInstance();
    r = send("uid-pb", 1, "!p " + second->ShortId());
    EXPECT_THAT(r->calls, ElementsAre("play " + second->UUID));
    EXPECT_THAT(r->replies, IsEmpty());
    EXPECT_THAT(instanceLog(), IsEmpty());
    // Case is ignored here as well, and unlike the short id above, this hit is both announced and
    // logged.
    r = send("uid-pb", 1, "!play TUNE");
    EXPECT_THAT(r->calls, ElementsAre("play " + second->UUID));
    EXPECT_EQ(r->played_by[0], "pb");
    EXPECT_THAT(r->replies, ElementsAre("Playing " + label(*second, "Tune")));
    EXPECT_THAT(instanceLog(), ElementsAre("PLAY [pb @Nick] OK"));

    // A refused start says nothing; a full queue says so.
    newInstance();
    // Both answers are set to false so that one instance can show the two refusals side by side.
    play_result_ = false;
    queue_result_ = false;
    r = send("uid-pb", 1, "!play tune");
    EXPECT_THAT(r->replies, IsEmpty());
    r = send("uid-enq", 1, "!q tune");
    EXPECT_THAT(r->replies, ElementsAre("Sorry, the queue is full."));
    // This is the sole line in the ring, so the refused start before it left no trace in the log,
    // while the refused queue entry was logged as NOK.
    EXPECT_THAT(instanceLog(), ElementsAre("QUEUE-APPEND [enq @Nick] NOK"));
}

// Numbers above 100 are cut to 100, and steps stop at the ends: 98 up gives 100, 3 down gives 0.
// The 20-digit number exceeds a 64-bit integer and leaves the volume at 50. Leading zeros do not
// matter, so "007" is 7.
TEST_F(ChatTest, VolumeIsClampedAndAlwaysMarkedChanged) {
    struct Case {
        int64_t start;
        std::string arg;
        int64_t volume;
    } cases[] = {{50, "150", 100}, {50, "0", 0},  {50, "12345678901234567890", 50},
                 {98, "up", 100},  {3, "dn", 0},  {3, "down", 0},
                 {40, "55", 55},   {50, "007", 7}};
    for (const auto& c : cases) {
        newInstance();
        instance_->Volume = c.start;
        auto r = send("uid-pb", 1, "!volume " + c.arg);
        EXPECT_EQ(instance_->Volume, c.volume) << c.arg;
        // The volume effect is requested even when the value did not change, as in the case of the
        // overflowing number.
        EXPECT_THAT(r->calls, ElementsAre("volume")) << c.arg;
        EXPECT_THAT(instanceLog(),
                    ElementsAre("CHAT 1 [pb @ Nick] < !volume " + c.arg + " > / OK"));
    }
    // The recorder's UpdateVolume just notes the call, so the flag is still clear here. Calling
    // the instance's own method shows that this is the step that sets it.
    EXPECT_FALSE(instance_->Dirty);
    EXPECT_TRUE(instance_->UpdateVolume());
    EXPECT_TRUE(instance_->Dirty);
}

TEST_F(ChatTest, TogglesAndPlaylists) {
    // Each command flips its setting: the second "!shuffle" switches it off again, while repeat
    // stays on from its single use.
    send("uid-pb", 1, "!shuffle");
    send("uid-pb", 1, "!repeat");
    EXPECT_TRUE(instance_->Shuffle);
    EXPECT_TRUE(instance_->Repeat);
    send("uid-pb", 1, "!shuffle");
    EXPECT_FALSE(instance_->Shuffle);

    auto party = std::make_shared<Playlist>();
    party->UUID = NewUuid();
    party->Name = "Party";
    ASSERT_TRUE(bot_->RegisterPlaylist(party, user_));
    // Playlist names are found whatever their case, "party" and "PARTY" both meaning "Party".
    auto r = send("uid-pb", 1, "!playlist party");
    EXPECT_THAT(r->calls, IsEmpty());  // empty: nothing to play
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(bot_->AddToPlaylist(party->UUID, item("A", "T")->UUID).ok);

    newInstance();
    r = send("uid-pb", 1, "!playlist PARTY");
    EXPECT_THAT(r->calls, ElementsAre("playlist Party 0"));
    EXPECT_THAT(instanceLog(), ElementsAre("CHAT 1 [pb @ Nick] < !playlist PARTY > / OK"));

    instance_->Shuffle = true;
    std::set<std::string> starts;
    // With shuffle on, the start position is drawn anew for each command. If the four entries are
    // equally likely, 60 equal draws have a chance of 1 in 4 to the power of 59. Using at(0) makes
    // a command that started nothing fail loudly.
    for (int i = 0; i < 60; ++i) starts.insert(send("uid-pb", 1, "!playlist party")->calls.at(0));
    EXPECT_GT(starts.size(), 1u);

    // Shuffle must be off again so that the start is entry 0, the one replaced below with an id
    // that the recorder refuses.
    instance_->Shuffle = false;
    {
        std::lock_guard lock(party->Lock);
        party->Entries[0] = "missing";
    }
    newInstance();
    send("uid-pb", 1, "!playlist party");
    EXPECT_THAT(instanceLog(), ElementsAre("CHAT 1 [pb @ Nick] < !playlist party > / NOK"));
}

TEST_F(ChatTest, SpeechRequestsTheTemplateWithEscapedValues) {
    // __LOCALE and __TEXT are the placeholders filled in for each request. "!say" takes the locale
    // from the instance, which newInstance set to "en"; "!sayex" takes it from the message.
    instance_->TTSExternalURL = "http://127.0.0.1:9/tts?l=__LOCALE&q=__TEXT";
    // The locale runs up to the last blank that still has text after it: "de guten tag" splits
    // into "de guten" and "tag". In "a b " the final blank has nothing behind it, so the split
    // moves back and gives "a" and "b ", whose blank becomes "+". In UTF-8 the ü is two bytes,
    // hence %C3%BC.
    struct Case {
        std::string message, url;
    } cases[] = {
        {"!say hello world", "http://127.0.0.1:9/tts?l=en&q=hello+world"},
        {"!sayex de guten tag", "http://127.0.0.1:9/tts?l=de+guten&q=tag"},
        {"!say a&b=c/ü~", "http://127.0.0.1:9/tts?l=en&q=a%26b%3Dc%2F%C3%BC~"},
        // The text after the last blank must not be empty.
        {"!sayex a b ", "http://127.0.0.1:9/tts?l=a&q=b+"},
        {"!sayex   x", "http://127.0.0.1:9/tts?l=+&q=x"},
    };
    // These leave one part empty or hold a line break: "ab " has no text after its blank, and two
    // blanks before x leave no locale, whereas the three blanks in the table above leave a single
    // blank as locale.
    for (const char* no_match : {"!sayex ab ", "!sayex  x", "!sayex a\nb c"}) {
        auto r = send("uid-pb", 1, no_match);
        EXPECT_THAT(r->played, IsEmpty()) << no_match;
    }
    for (const auto& c : cases) {
        auto r = send("uid-pb", 1, c.message);
        ASSERT_EQ(r->played.size(), 1u) << c.message;
        EXPECT_EQ(r->played[0]->Path, c.url);
        EXPECT_EQ(r->played[0]->Type, "url");
        // Speech items are marked ephemeral, in contrast to the streams tested below, which are
        // not.
        EXPECT_TRUE(r->played[0]->Ephemeral);
        EXPECT_THAT(r->replies, IsEmpty());
        EXPECT_EQ(instanceLog().back(), "CHAT 1 [pb @ Nick] < " + c.message + " > / OK");
    }
}

TEST_F(ChatTest, StreamsCountAgainstTheQuotaAndReportTheirOutcome) {
    // The quota is asked before anything is played, and a refusal is silent towards the sender.
    // Its log line stands in place of the usual CHAT line.
    quota_ = false;
    auto r = send("uid-pb", 1, "!stream http://127.0.0.1/s");
    EXPECT_THAT(r->replies, IsEmpty());
    EXPECT_THAT(r->calls, IsEmpty());
    EXPECT_THAT(instanceLog(), ElementsAre("Ignored command due to throtteling."));

    newInstance();
    quota_ = true;
    play_result_ = false;
    r = send("uid-pb", 1, "!stream http://127.0.0.1/s");
    // Playback was attempted and refused, so the item was still handed over. For a stream the
    // address also serves as the title.
    ASSERT_EQ(r->played.size(), 1u);
    EXPECT_EQ(r->played[0]->Title, "http://127.0.0.1/s");
    EXPECT_FALSE(r->played[0]->Ephemeral);
    // Only the last line is compared, because a stream writes a line of its own before the
    // outcome.
    EXPECT_EQ(instanceLog().back(), "CHAT 1 [pb @ Nick] < !stream http://127.0.0.1/s > / NOK");
}

TEST_F(ChatTest, DownloadCommandsStartJobsForThisInstance) {
    addUser("up", PRIV_PLAYBACK | PRIV_UPLOAD_FILE, "uid-up");
    Global().YoutubeDLAvailable = false;  // the jobs end at once
    // Copies the jobs under the bot's lock, so the expectations below read fixed values and need
    // no lock themselves.
    auto jobs = [&] {
        std::lock_guard lock(bot_->Lock);
        std::vector<DLJob> copies;
        for (const auto& job : bot_->DLJobs) copies.push_back(*job);
        return copies;
    };

    // Without the upload privilege there is no such command.
    auto r = send("uid-pb", 1, "!yt http://127.0.0.1/v");
    EXPECT_THAT(r->replies, IsEmpty());
    EXPECT_THAT(instanceLog(),
                ElementsAre("CHAT 1 [pb @ Nick] < !yt http://127.0.0.1/v > / NOTFOUND/NOPRIV"));
    // The link tags are removed before the address is checked, so a tagged text that is no URL
    // gets the same refusal as a wrong scheme.
    for (const char* bad : {"!ytdl ftp://127.0.0.1/v", "!yt [URL]not a url[/URL]"})
        EXPECT_THAT(send("uid-up", 1, bad)->replies, ElementsAre("Invalid URL.")) << bad;
    // Without an argument the command gets no reply at all, not even the one for an invalid
    // address, and no job comes of any attempt so far.
    EXPECT_THAT(send("uid-up", 1, "!yt")->replies, IsEmpty());
    EXPECT_THAT(jobs(), IsEmpty());

    // The voice chat's link tags are dropped.
    EXPECT_THAT(send("uid-up", 1, "!yt [URL]http://127.0.0.1/v[/URL]")->replies,
                ElementsAre("Downloading http://127.0.0.1/v"));
    EXPECT_EQ(instanceLog().back(),
              "CHAT 1 [up @ Nick] < !yt [URL]http://127.0.0.1/v[/URL] > / OK");
    EXPECT_THAT(send("uid-up", 2, "!ytdl http://127.0.0.1/w")->replies,
                ElementsAre("Downloading http://127.0.0.1/w"));
    auto list = jobs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].UUID, list[1].UUID);
    EXPECT_EQ(list[0].Url, "http://127.0.0.1/v");
    EXPECT_EQ(list[1].Url, "http://127.0.0.1/w");
    // The two commands differ in this flag: "!yt" makes a temporary job and "!ytdl" a lasting one.
    // Both are set to play, on the instance that took the command and in the name of its sender.
    EXPECT_TRUE(list[0].Temp);
    EXPECT_FALSE(list[1].Temp);
    for (const DLJob& job : list) {
        EXPECT_TRUE(job.Play);
        EXPECT_EQ(job.Instance, instance_);
        EXPECT_EQ(job.Session.username, "up");
        EXPECT_TRUE(WaitForJob(*bot_, job.UUID));
    }

    // Beyond the quota: only the log line.
    quota_ = false;
    newInstance();
    EXPECT_THAT(send("uid-up", 1, "!ytdl http://127.0.0.1/w")->replies, IsEmpty());
    EXPECT_THAT(instanceLog(), ElementsAre("Ignored command due to throtteling."));
    quota_ = true;

    // The switch belongs to the bot, so it applies to this new instance as well. Unlike the quota,
    // it is explained to the sender. The job count staying at 2 shows that neither refusal created
    // a job.
    bot_->DisallowDownload = 1;
    EXPECT_THAT(send("uid-up", 1, "!ytdl http://127.0.0.1/w")->replies,
                ElementsAre("Sorry, downloads are disabled on this bot."));
    EXPECT_EQ(jobs().size(), 2u);
}

TEST_F(ChatTest, PlayingNamesTheCurrentTrack) {
    EXPECT_THAT(send("uid-unknown", 1, "!playing")->replies, IsEmpty());
    auto track = std::make_shared<MediaInfo>();
    // The test keeps its own pointer to the track, so the tags set further down are seen by the
    // instance without assigning the track again.
    instance_->CurrentTrack = track;
    instance_->Playing = true;
    // The separator is written even when both tags are empty, so a track without tags still gives
    // a reply.
    EXPECT_THAT(send("uid-unknown", 1, "!playing")->replies, ElementsAre(" - "));
    track->Artist = "A";
    track->Title = "T";
    EXPECT_THAT(send("uid-unknown", 1, "!playing")->replies, ElementsAre("A - T"));
    // The track is still set at this point. The Playing flag alone decides that there is nothing
    // to name.
    instance_->Playing = false;
    EXPECT_THAT(send("uid-unknown", 1, "!playing")->replies, IsEmpty());
}

// Redaction goes by how the message begins, so a secret typed without a blank after the command is
// hidden as well. The short "!pass" comes out as "!password ***". Other commands pass through
// unchanged.
TEST(ChatText, RedactionAndQueryEscaping) {
    EXPECT_EQ(RedactChatMessage("!password a b"), "!password ***");
    EXPECT_EQ(RedactChatMessage("!pass x"), "!password ***");
    EXPECT_EQ(RedactChatMessage("!passwordx"), "!password ***");
    EXPECT_EQ(RedactChatMessage("!ping"), "!ping");
    EXPECT_EQ(RedactChatMessage("!ttsurl http://h/t?key=K&q=__TEXT"), "!ttsurl ***");
    EXPECT_EQ(RedactChatMessage("!ttsurlhttp://h/t?key=K"), "!ttsurl ***");
    // A blank turns into "+", so a real plus sign has to become %2B or the two could not be told
    // apart. The characters - _ . ~ stay as they are.
    EXPECT_EQ(QueryEscape("a-b_c.d~e f+g"), "a-b_c.d~e+f%2Bg");
}

}  // namespace
}  // namespace vcjuke::testing
