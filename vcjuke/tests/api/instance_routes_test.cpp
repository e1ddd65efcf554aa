// The instance routes without a client: who may call them, what they answer
// and what they change. The action quota is stepped through with its
// refills held, never against the mixer's second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "core/config.h"
#include "core/global_state.h"
#include "http/reply.h"
#include "instance/bot.h"
#include "instance_route_fixture.h"
#include "model/playlist.h"
#include "support/ffmpeg.h"
#include "support/loopback_http.h"
#include "support/stderr_capture.h"
#include "support/wait_until.h"
#include "util/crypto_util.h"
#include "util/fd.h"
#include "util/url_check.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSuccess(kJsonSuccess);
const std::string kFailure(kJsonFailure);
const std::string kTooMany = R"({"success": false, "error": "Too many actions."})";

struct Route {
    const char* method;
    const char* suffix;
};

std::string Describe(const Route& route) {
    return std::string(route.method) + " " + route.suffix;
}

// Every route of the family.
const Route kRoutes[] = {
    {"POST", "/spawn"},
    {"POST", "/respawn"},
    {"POST", "/kill"},
    {"DELETE", "/avatar"},
    {"POST", "/avatar"},
    {"GET", "/channels"},
    {"GET", "/status"},
    {"GET", "/settings"},
    {"POST", "/settings"},
    {"POST", "/playUrl"},
    {"POST", "/play/byId/x"},
    {"POST", "/playNext"},
    {"POST", "/playPrevious"},
    {"POST", "/play/byList/x/0"},
    {"POST", "/stop"},
    {"POST", "/volume/set/5"},
    {"POST", "/volume/up"},
    {"POST", "/volume/down"},
    {"POST", "/shuffle/1"},
    {"POST", "/repeat/1"},
    {"POST", "/seek/5"},
    {"GET", "/recent"},
    {"GET", "/log"},
    {"GET", "/queue"},
    {"PATCH", "/queue"},
    {"POST", "/queue/append/x"},
    {"POST", "/queue/prepend/x"},
};

class InstanceRoutesTest : public InstanceRouteFixture {
protected:
    void SetUp() override {
        InstanceRouteFixture::SetUp();
        // The instance's first client run (there is no client) is over.
        ASSERT_TRUE(testing::WaitUntil([&] { return LogHas(*instanceA_, "HWClient quit."); }, 10s));
    }

    Response Post(const std::string& suffix, const TestUser& user, const std::string& body = {}) {
        return Call("POST", PathOf(*instanceA_, suffix), user, body);
    }
    // POST settings as the administrator; the reply body.
    std::string Change(const std::string& json) { return Post("/settings", adminA_, json).body(); }
    Json Settings() {
        return Json::parse(Call("GET", PathOf(*instanceA_, "/settings"), adminA_).body());
    }
    // The newest ring-log message that starts with `prefix`.
    std::string LastLog(const std::string& prefix) {
        auto messages = LogMessages(*instanceA_);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return "";
    }
    std::string StoredInstance() {
        auto row = botA_->Database->QueryText("SELECT config FROM instances WHERE uuid = ?",
                                              {instanceA_->Id});
        return row && *row ? **row : "";
    }
    // Holds the mixer's refills and empties the counter with `limit` set.
    void FreshQuota(int64_t limit) {
        MutableConfig().InstanceActionLimit = limit;
        instanceA_->HoldActionRefills(true);
        instanceA_->ResetActionCount();
    }
    std::shared_ptr<Playlist> AddPlaylist(const std::vector<std::string>& entries) {
        auto playlist = std::make_shared<Playlist>();
        playlist->UUID = NewUuid();
        playlist->Name = "list " + playlist->UUID;
        auto admin = botA_->GetUserById(adminA_.id);
        EXPECT_TRUE(botA_->RegisterPlaylist(playlist, *admin));
        for (const auto& entry : entries)
            EXPECT_TRUE(botA_->AddToPlaylist(playlist->UUID, entry).ok);
        return playlist;
    }
    std::string AddFolder(const std::string& name) {
        EXPECT_TRUE(botA_->AddFolder(name, std::nullopt, *botA_->GetUserById(adminA_.id)));
        for (const auto& item : botA_->FilesSnapshot()) {
            if (item->IsFolder() && (item->Title == name || item->FileName == name))
                return item->UUID;
        }
        ADD_FAILURE() << "no folder " << name;
        return "";
    }
    std::string CurrentTrackId() {
        Json status = Status();
        return status["currentTrack"].is_object()
                   ? status["currentTrack"]["uuid"].get<std::string>()
                   : std::string();
    }
};

TEST_F(InstanceRoutesTest, EveryRouteNeedsASessionAndAnInstanceOfTheSessionsBot) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(Describe(route));
        EXPECT_EQ(
            webtest::Fetch(Port(), route.method, PathOf(*instanceA_, route.suffix)).result_int(),
            401);
        for (const std::string& id : {std::string("no-such-instance"), instanceB_->Id}) {
            auto res = Call(route.method, "/api/v1/bot/i/" + id + route.suffix, adminA_);
            EXPECT_EQ(res.result_int(), 404);
            EXPECT_EQ(res.body(), "Not Found\n");
        }
    }
}

TEST_F(InstanceRoutesTest, MissingPrivilegesAnswer403AndAreLogged) {
    const TestUser viewer = AddUser(*botA_, "viewer", PRIV_LOGIN);
    struct Case {
        Route route;
        const char* refusal;
    } cases[] = {
        {{"GET", "/settings"}, "User may not edit bot"},
        {{"POST", "/settings"}, "User may not edit bot"},
        {{"POST", "/avatar"}, "User may not edit bot"},
        {{"DELETE", "/avatar"}, "User may not edit bot"},
        {{"POST", "/spawn"}, "User may not spawn"},
        {{"POST", "/respawn"}, "User may not respawn"},
        {{"POST", "/kill"}, "User may not start"},
        {{"POST", "/volume/set/5"}, "User may not playback"},
        {{"POST", "/volume/up"}, "User may not playback"},
        {{"POST", "/volume/down"}, "User may not playback"},
        {{"POST", "/playUrl?url=http://127.0.0.1/"}, "User may not playback"},
        {{"POST", "/play/byId/x"}, "User may not playback"},
        {{"POST", "/play/byList/x/0"}, "User may not playback"},
        {{"POST", "/playNext"}, "User may not playback"},
        {{"POST", "/playPrevious"}, "User may not playback"},
        {{"POST", "/stop"}, "User may not playback"},
        {{"PATCH", "/queue"}, "User may not patch the queue"},
        {{"POST", "/queue/append/x"}, "User may not enqueue"},
        {{"POST", "/queue/prepend/x"}, "User may not skip the queue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.route));
        auto res = Call(c.route.method, PathOf(*instanceA_, c.route.suffix), viewer, "[]");
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(res.body(), "Forbidden\n");
        EXPECT_EQ(LastLog(c.refusal), std::string(c.refusal) + "viewer");
    }
    // Nothing was changed by the refused requests.
    EXPECT_EQ(Status()["volume"], 50);

    // What any user who may log in may do.
    const Route open[] = {{"GET", "/status"},    {"GET", "/channels"}, {"POST", "/shuffle/1"},
                          {"POST", "/repeat/1"}, {"GET", "/recent"},   {"GET", "/log"},
                          {"GET", "/queue"},     {"POST", "/seek/10"}};
    for (const Route& route : open) {
        auto res = Call(route.method, PathOf(*instanceA_, route.suffix), viewer);
        EXPECT_EQ(res.result_int(), 200) << Describe(route);
        EXPECT_EQ(res["Content-Type"], "application/json") << Describe(route);
    }
}

TEST_F(InstanceRoutesTest, TheEighthCountedActionIsRefused) {
    FreshQuota(6);
    const Route counted[] = {{"POST", "/volume/up"}, {"POST", "/volume/down"}, {"GET", "/log"},
                             {"POST", "/seek/50"},   {"POST", "/kill"},        {"POST", "/respawn"},
                             {"POST", "/spawn"}};
    for (const Route& route : counted) {
        auto res = Call(route.method, PathOf(*instanceA_, route.suffix), adminA_);
        EXPECT_EQ(res.result_int(), 200) << Describe(route);
        EXPECT_NE(res.body(), kTooMany) << Describe(route);
    }
    for (const Route& route : counted) {
        EXPECT_EQ(Call(route.method, PathOf(*instanceA_, route.suffix), adminA_).body(), kTooMany)
            << Describe(route);
    }
    // A track start counts too; settings, volume and switches do not.
    auto tone = ImportTone("Quota", 1);
    EXPECT_EQ(Post("/play/byId/" + tone->UUID, adminA_).body(), kFailure);
    EXPECT_EQ(Post("/volume/set/30", adminA_).body(), kSuccess);
    EXPECT_EQ(Post("/shuffle/1", adminA_).body(), kSuccess);
    EXPECT_EQ(Change(R"({"announce":true})"), kSuccess);

    instanceA_->ResetActionCount();
    EXPECT_EQ(Post("/volume/up", adminA_).body(), R"({"success": true, "volume": 35})");
    instanceA_->HoldActionRefills(false);
}

TEST_F(InstanceRoutesTest, SpawnOfAnUnconfiguredInstanceUsesNoAction) {
    const std::string notConfigured =
        R"({"success": false, "error": "Instance not configured properly. Need at least host/ip, port and nickname."})";
    for (const char* broken : {R"({"serverPort":0})", R"({"serverHost":""})", R"({"nick":""})"}) {
        Json before = Settings();
        ASSERT_EQ(Change(broken), kSuccess);
        FreshQuota(6);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(Post("/spawn", adminA_).body(), notConfigured) << broken;
        for (int i = 0; i < 7; ++i) EXPECT_NE(Post("/volume/up", adminA_).body(), kTooMany);
        ASSERT_EQ(Change(before.dump()), kSuccess);
    }
    instanceA_->HoldActionRefills(false);
}

TEST_F(InstanceRoutesTest, VolumeIsSetAndSteppedWithinZeroToHundred) {
    struct Case {
        std::string suffix;
        int status;
        std::string body;
        int volume;
    } cases[] = {
        {"/volume/set/150", 200, kSuccess, 100},
        {"/volume/set/-3", 200, kSuccess, 0},
        {"/volume/set/+40", 200, kSuccess, 40},
        {"/volume/set/abc", 404, "Not Found\n", 40},
        {"/volume/set/4.5", 404, "Not Found\n", 40},
        {"/volume/set/98", 200, kSuccess, 98},
        {"/volume/up", 200, R"({"success": true, "volume": 100})", 100},
        {"/volume/up", 200, R"({"success": true, "volume": 100})", 100},
        {"/volume/set/3", 200, kSuccess, 3},
        {"/volume/down", 200, R"({"success": true, "volume": 0})", 0},
        {"/volume/set/50", 200, kSuccess, 50},
        {"/volume/down", 200, R"({"success": true, "volume": 45})", 45},
    };
    for (const Case& c : cases) {
        auto res = Post(c.suffix, userA_);
        EXPECT_EQ(res.result_int(), c.status) << c.suffix;
        EXPECT_EQ(res.body(), c.body) << c.suffix;
        EXPECT_EQ(Status()["volume"], c.volume) << c.suffix;
    }
    EXPECT_EQ(LastLog("VOLUME-SET"), "VOLUME-SET [alice] 50 OK");
    EXPECT_TRUE(LogHas(*instanceA_, "VOLUME-SET [alice] 150 OK"));
    EXPECT_TRUE(LogHas(*instanceA_, "VOLUME-UP [alice] 100 OK"));
    EXPECT_EQ(LastLog("VOLUME-DN"), "VOLUME-DN [alice] 45 OK");
}

TEST_F(InstanceRoutesTest, ShuffleAndRepeatAreOnOnlyForOne) {
    for (const std::string name : {"shuffle", "repeat"}) {
        for (auto [value, on] :
             {std::pair{"1", true}, {"true", false}, {"1", true}, {"0", false}}) {
            EXPECT_EQ(Post("/" + name + "/" + value, userA_).body(), kSuccess);
            EXPECT_EQ(Status()[name], on) << name << "/" << value;
        }
    }
    EXPECT_TRUE(LogHas(*instanceA_, "SHUFFLE [alice] true OK"));
    EXPECT_EQ(LastLog("REPEAT"), "REPEAT [alice] false OK");
}

TEST_F(InstanceRoutesTest, StatusShowsTheInstanceInTheViewEncoding) {
    const std::string idle =
        R"({"currentTrack":null,"position":0,"running":false,"playing":false,"playlist":"",)"
        R"("playlistTrack":0,"shuffle":false,"repeat":false,"volume":50,"needsRestart":false,)"
        R"("queueLen":0,"queueVersion":0,"modes":1})";
    auto plain = Call("GET", PathOf(*instanceA_, "/status"), userA_);
    EXPECT_EQ(plain.body(), idle);
    EXPECT_EQ(plain["Content-Type"], "application/json");
    EXPECT_EQ(plain["Cache-Control"], "no-cache, no-store");
    auto zipped =
        Call("GET", PathOf(*instanceA_, "/status"), userA_, {}, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(zipped["Content-Encoding"], "gzip");
    EXPECT_EQ(webtest::Gunzip(zipped.body()), idle);

    ASSERT_EQ(Call("PATCH", PathOf(*instanceA_, "/queue"), adminA_, R"(["a","b"])").body(),
              kSuccess);
    Global().NeedsRestart = true;
    Json status = Status();
    Global().NeedsRestart = false;
    EXPECT_EQ(status["queueLen"], 2);
    EXPECT_EQ(status["queueVersion"], 1);
    EXPECT_EQ(status["needsRestart"], true);

    auto tone = ImportTone("Status tone", 20);
    ASSERT_EQ(Post("/play/byId/" + tone->UUID, userA_).body(), kSuccess);
    {
        std::lock_guard lock(instanceA_->MutexInstance);
        instanceA_->CurrentTrack->TempTitle = "Live title";
    }
    status = Status();
    EXPECT_EQ(status["playing"], true);
    const Json& track = status["currentTrack"];
    EXPECT_EQ(track["uuid"], tone->UUID);
    EXPECT_EQ(track["title"], "Status tone");
    EXPECT_EQ(track["tempTitle"], "Live title");
    EXPECT_FALSE(track.contains("path"));
    EXPECT_FALSE(track.contains("tempArtist"));
}

TEST_F(InstanceRoutesTest, SettingsAreReadWholeAndChangedFieldByField) {
    Json all = Settings();
    const char* keys[] = {"nick",
                          "mode",
                          "serverHost",
                          "serverPort",
                          "serverPassword",
                          "channelName",
                          "channelPassword",
                          "announce",
                          "announceString",
                          "identity",
                          "enableDucking",
                          "duckingVolume",
                          "channelCommander",
                          "stickToChannel",
                          "ttsExternalURL",
                          "ttsDefaultLocale",
                          "ignoreChatServer",
                          "ignoreChatPrivate",
                          "ignoreChatChannel",
                          "idleTrack",
                          "startupTrack"};
    EXPECT_EQ(all.size(), std::size(keys));
    for (const char* key : keys) EXPECT_TRUE(all.contains(key)) << key;
    EXPECT_EQ(all["nick"], "HW3MD-Demobot");
    EXPECT_EQ(all["serverPort"], 9987);
    EXPECT_EQ(all["identity"], instanceA_->Identity);

    const std::string euro = "\xe2\x82\xac";
    struct Case {
        std::string body;
        std::string tags;  // of the log line "BOT-CONFIG [admin]<tags> OK"
        const char* key;
        Json stored;
    } cases[] = {
        {R"({"nick":")" + std::string(40, 'n') + R"("})", " NICK", "nick", std::string(30, 'n')},
        // A character across byte 30 is left out whole.
        {R"({"nick":")" + std::string(28, 'm') + euro + R"(x"})", " NICK", "nick",
         std::string(28, 'm')},
        {R"({"NICK":"Upper Case"})", " NICK", "nick", "Upper Case"},
        {R"({"nick":"Upper Case"})", "", "nick", "Upper Case"},
        {R"({"duckingVolume":150})", " DUCKINGVOLUME", "duckingVolume", 100},
        {R"({"duckingVolume":-5})", " DUCKINGVOLUME", "duckingVolume", 0},
        {R"({"mode":2})", "", "mode", 0},
        {R"({"mode":1})", " MODE", "mode", 1},
        {R"({"channelName":"Lobby"})", " CHAN", "channelName", "Lobby"},
        {R"({"channelName":"Lobby"})", " CHAN", "channelName", "Lobby"},
        {R"({"ttsExternalURL":"ftp://127.0.0.1/say"})", "", "ttsExternalURL", ""},
        {R"({"ttsExternalURL":"https://tts.invalid/?t=__TEXT"})", " TTSURL", "ttsExternalURL",
         "https://tts.invalid/?t=__TEXT"},
        {R"({"serverHost":"127.0.0.1"})", "", "serverHost", "127.0.0.1"},
        {R"({"serverHost":"voice.invalid","serverPort":9988,"serverPassword":"pw"})",
         " HOST PORT PASSWORD", "serverPort", 9988},
        {R"({"channelPassword":"c&d","announce":true,"announceString":"Now: %s"})",
         " CHANPW ANNOUNCE ANNOUNCESTR", "announceString", "Now: %s"},
        {R"({"enableDucking":true,"stickToChannel":true,"ttsDefaultLocale":"de"})",
         " DUCKING STICKY TTSLOCALE", "ttsDefaultLocale", "de"},
        {R"({"ignoreChatServer":true,"ignoreChatPrivate":false,"ignoreChatChannel":true})",
         " CHATIGNSRV CHATIGNPRIV CHATIGNCHAN", "ignoreChatChannel", true},
        {R"({"channelCommander":true})", " CC", "channelCommander", true},
        {R"({"identity":"not an identity"})", "", "identity", all["identity"]},
        {R"({"identity":"12V!!!!"})", "", "identity", all["identity"]},
        {R"({"identity":"12VQUJDRA=="})", " IDENTITY", "identity", "12VQUJDRA=="},
        {R"({"nick":"DJ","channelName":"7","unknown":1})", " NICK CHAN", "channelName", "7"},
        {R"({})", "", "nick", "DJ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Change(c.body), kSuccess);
        EXPECT_EQ(LastLog("BOT-CONFIG"), "BOT-CONFIG [admin]" + c.tags + " OK");
        EXPECT_EQ(Settings()[c.key], c.stored);
        // Stored before the reply.
        const std::string storedKey = c.key == std::string("channelName") ? "serverChannel" : c.key;
        EXPECT_EQ(Json::parse(StoredInstance())[storedKey], c.stored);
    }
    EXPECT_TRUE(LogHas(*instanceA_, "Invalid identity, ignoring (V)."));
    EXPECT_TRUE(LogHas(*instanceA_, "Invalid identity, ignoring."));
    EXPECT_EQ(Settings()["serverPassword"], "pw");
    EXPECT_EQ(Settings()["channelPassword"], "c&d");

    for (const char* broken : {"{", "", "[1]", R"({"duckingVolume":"loud"})"}) {
        EXPECT_EQ(Change(broken), kFailure) << broken;
        EXPECT_THAT(LastLog("Error in JSON"), HasSubstr("Error in JSON")) << broken;
    }
}

TEST_F(InstanceRoutesTest, IdleAndStartupTracksMustNameTheBotsLibrary) {
    auto tone = ImportTone("Idle tone", 20);
    auto playlist = AddPlaylist({tone->UUID});
    struct Case {
        std::string body;
        std::string tags;
        const char* key;
        std::string stored;
    } cases[] = {
        {R"({"idleTrack":"track://missing"})", " !IDLETRACK", "idleTrack", ""},
        {R"({"idleTrack":"http://127.0.0.1/a.mp3"})", " !IDLETRACK/N", "idleTrack", ""},
        {R"({"idleTrack":"track://)" + tone->UUID + R"("})", " IDLETRACK", "idleTrack",
         "track://" + tone->UUID},
        {R"({"idleTrack":""})", " !IDLETRACK/N IDLETRACK", "idleTrack", ""},
        {R"({"startupTrack":"playlist://missing"})", "", "startupTrack", ""},
        {R"({"startupTrack":"file:///etc/passwd"})", " !STARTUPTRACK/N", "startupTrack", ""},
        {R"({"startupTrack":"playlist://)" + playlist->UUID + R"("})", " STARTUPTRACK",
         "startupTrack", "playlist://" + playlist->UUID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Change(c.body), kSuccess);
        EXPECT_EQ(LastLog("BOT-CONFIG"), "BOT-CONFIG [admin]" + c.tags + " OK");
        EXPECT_EQ(Settings()[c.key], c.stored);
    }
    // The idle track was started at once, since nothing played.
    EXPECT_TRUE(testing::WaitUntil([&] { return CurrentTrackId() == tone->UUID; }, 10s));
}

TEST_F(InstanceRoutesTest, PlaybackOfUrlsItemsAndPlaylistEntries) {
    // A loopback web server with one WAV file.
    const std::string wav = dir_.path() + "/served.wav";
    ASSERT_TRUE(testing::MakeToneWav(wav, 20));
    webtest::FileWebServer media(wav, "tone.wav", "audio/wav");
    const std::string base = "127.0.0.1:" + std::to_string(media.Port());
    struct UrlCase {
        std::string query;
        const char* prefix;  // of the instance log line it writes
        std::string log;
    } refused[] = {
        {"url=http://" + base + "/twitch.tv/x", "Blocked", "Blocked twitch."},
        {"url=ftp://" + base + "/tone.wav", "Invalid URL",
         "Invalid URL: ftp://" + base + "/tone.wav"},
        {"url=not+a+url", "Invalid URL", "Invalid URL: not a url"},
        {"", "Invalid URL", "Invalid URL: "},
    };
    for (const UrlCase& c : refused) {
        EXPECT_EQ(Post("/playUrl?" + c.query, userA_).body(), kFailure) << c.query;
        EXPECT_EQ(LastLog(c.prefix), c.log) << c.query;
    }
    // No search plug-in of that name is loaded: refused before any check of
    // the URL, logged on the bot only.
    const std::size_t logged = LogMessages(*instanceA_).size();
    EXPECT_EQ(Post("/playUrl?url=sealed&plugin=GMusic", userA_).body(), kFailure);
    EXPECT_THAT(Messages(*botA_), ::testing::Contains("Decrypting urlsealed"));
    EXPECT_EQ(LastLog("Invalid URL"), "Invalid URL: ");
    EXPECT_EQ(LogMessages(*instanceA_).size(), logged);
    EXPECT_EQ(Post("/playUrl?url=http://" + base + "/missing.wav", userA_).body(), kFailure);
    EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [alice] http://" + base + "/missing.wav NOK");

    const std::string url = "HTTP://" + base + "/tone.wav";
    EXPECT_EQ(Post("/playUrl?url=" + url + "&title=Web+tone", userA_).body(), kSuccess);
    EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [alice] " + url + " OK");
    Json status = Status();
    EXPECT_EQ(status["playing"], true);
    EXPECT_EQ(status["currentTrack"]["title"], "Web tone");
    EXPECT_EQ(status["currentTrack"]["type"], "url");
    EXPECT_FALSE(status["currentTrack"].contains("path"));

    // Library items and playlist entries.
    auto first = ImportTone("First", 20);
    auto second = ImportTone("Second", 20);
    auto gone = ImportTone("Gone", 1);
    auto playlist = AddPlaylist({first->UUID, second->UUID, gone->UUID});
    ASSERT_TRUE(botA_->RemoveFile(gone->UUID));
    const std::string list = "/play/byList/" + playlist->UUID + "/";
    struct ListCase {
        std::string suffix;
        int status;
        std::string body;
    } lists[] = {
        {"/play/byList/no-such-list/0", 404, "Not Found\n"},
        {list + "-1", 404, "Not Found\n"},
        {list + "x", 404, "Not Found\n"},
        {list + "3", 404, "Not Found\n"},
        {"/play/byId/no-such-item", 200, kFailure},
        {list + "1", 200, kSuccess},
    };
    for (const ListCase& c : lists) {
        auto res = Post(c.suffix, userA_);
        EXPECT_EQ(res.result_int(), c.status) << c.suffix;
        EXPECT_EQ(res.body(), c.body) << c.suffix;
    }
    status = Status();
    EXPECT_EQ(status["currentTrack"]["uuid"], second->UUID);
    EXPECT_EQ(status["playlist"], playlist->UUID);
    EXPECT_EQ(status["playlistTrack"], 1);
    EXPECT_EQ(LastLog("PLAY-LIST"), "PLAY-LIST [alice] " + playlist->UUID + " / 1 OK");

    // The entry whose item left the library (RemoveFile also drops playlist
    // entries; put it back by hand).
    {
        std::lock_guard lock(playlist->Lock);
        playlist->Entries.push_back(gone->UUID);
    }
    EXPECT_EQ(Post(list + "2", userA_).body(), kFailure);

    EXPECT_EQ(Post("/play/byId/" + first->UUID, userA_).body(), kSuccess);
    status = Status();
    EXPECT_EQ(status["currentTrack"]["uuid"], first->UUID);
    EXPECT_EQ(status["playlist"], "");
    EXPECT_EQ(status["playlistTrack"], -1);
    EXPECT_EQ(LastLog("PLAY ["), "PLAY [alice] " + first->UUID + " OK");

    for (auto [suffix, log] : {std::pair{"/playNext", "PLAY-NEXT [alice] OK"},
                               {"/playPrevious", "PLAY-PREV [alice] OK"},
                               {"/stop", "STOP [alice] OK"}}) {
        EXPECT_EQ(Post(suffix, userA_).body(), kSuccess) << suffix;
        EXPECT_EQ(LastLog(log), log);
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return Status()["playing"] == false; }, 5s));
}

// A source that cannot be opened says why in the instance log, beside the
// route's NOK: the server's answer, what was found, or the port a raw
// stream's rule names being taken. The line names a URL without its user
// information, which the route's line keeps as the user gave it.
TEST_F(InstanceRoutesTest, AnUnplayableUrlLogsWhyItCouldNotBeOpened) {
    testing::LoopbackHttp site([](const std::string& target) {
        if (target == "/note.txt") return testing::HttpAnswer{200, "text/plain", "no audio here"};
        return testing::HttpAnswer{404, "text/plain", "gone"};
    });
    // A raw stream's rule whose port another socket holds.
    vcjuke::Fd held(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string radio = "http://radio.example/live";
    const std::string rule = "udp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string withUser = "http://user:secret@127.0.0.1:" + std::to_string(site.port());
    const std::string mirror = "http://radio.example/mirror";
    UpdateConfig([&](GlobalConfig& c) {
        c.StreamRewrites = {{{radio, rule}, {mirror, withUser + "/gone.mp3"}}};
    });
    struct Case {
        std::string url;
        std::string log;  // of the opened source
    };
    for (const Case& c : std::vector<Case>{
             {site.Url("/gone.mp3"), site.Url("/gone.mp3") + ": Server returned 404 Not Found"},
             {site.Url("/note.txt"),
              site.Url("/note.txt") + ": Invalid data found when processing input"},
             {radio, rule + ": Address already in use"},
             {withUser + "/gone.mp3", site.Url("/gone.mp3") + ": Server returned 404 Not Found"},
             {mirror, site.Url("/gone.mp3") + ": Server returned 404 Not Found"},
         }) {
        SCOPED_TRACE(c.url);
        FreshQuota(100);
        EXPECT_EQ(Post("/playUrl?url=" + c.url, userA_).body(), kFailure);
        EXPECT_EQ(LastLog("Could not open"), "Could not open " + c.log);
        EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [alice] " + c.url + " NOK");
    }
    UpdateConfig([](GlobalConfig& c) { c.StreamRewrites.reset(); });
}

// A URL past the bound is refused on every road a user gives one, before
// anything is fetched or kept, and so is a library item or a speech address
// past it when it is played; one at the bound is taken and its server gets
// it byte for byte. Log lines name either cut, a refusal with its reason.
TEST_F(InstanceRoutesTest, AUrlPastTheBoundIsRefusedOnEveryRoad) {
    testing::LoopbackHttp site([](const std::string&) {
        return testing::HttpAnswer{404, "text/plain", "gone"};
    });
    const std::string origin = site.Url("");
    // The bound counts bytes as fetched: "é" (2 bytes) is sent as "%C3%A9".
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
    const auto padded = [](const std::string& start, std::size_t fetched) {
        return start + std::string(fetched - RequestUrl(start).size(), 'a');
    };
    const std::string atBound = padded(site.Url("/"), kMaxUrlBytes);
    const std::string past = atBound + "a";
    const std::string accentsAtBound = padded(site.Url("/" + accents), kMaxUrlBytes);
    const std::string accentsPast = accentsAtBound + "a";
    // Each refused URL is one byte past the bound as fetched, whatever its
    // length as typed (the "é" rows').
    const std::string reason = "4093 bytes as fetched, longer than 4092";
    const std::string cut = past.substr(0, 1024) + "\u2026(4093 bytes)";
    // Whether the one request since `before` asked for exactly the URL.
    const auto fetchedWhole = [&](const std::string& url, std::size_t before) {
        const std::vector<std::string> requests = site.Requests();
        return requests.size() == before + 1 &&
               requests.back() == "GET " + RequestUrl(url).substr(origin.size());
    };
    const auto count = [&](const std::string& prefix) {
        const std::vector<std::string> messages = LogMessages(*instanceA_);
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    };
    FreshQuota(100);

    struct Case {
        std::string url;
        bool taken;
    };
    for (const Case& c : std::vector<Case>{
             {accentsAtBound, true}, {accentsPast, false}, {atBound, true}, {past, false}}) {
        SCOPED_TRACE(c.url.size());
        const std::size_t before = site.Requests().size();
        const auto refusals = count("Invalid URL");
        // Taken or not, nothing plays: the server answers 404.
        EXPECT_EQ(Post("/playUrl?url=" + RequestUrl(c.url), userA_).body(), kFailure);
        if (c.taken) {
            EXPECT_TRUE(fetchedWhole(c.url, before));
            EXPECT_EQ(count("Invalid URL"), refusals);
        } else {
            EXPECT_EQ(site.Requests().size(), before);
            EXPECT_EQ(count("Invalid URL"), refusals + 1);
            EXPECT_THAT(LastLog("Invalid URL"), ::testing::EndsWith(std::to_string(c.url.size()) +
                                                                    " bytes) (" + reason + ")"));
        }
    }
    EXPECT_EQ(LastLog("PLAYURL"),
              "PLAYURL [alice] " + atBound.substr(0, 1024) + "\u2026(4092 bytes) NOK");
    EXPECT_EQ(LastLog("Invalid URL"), "Invalid URL: " + cut + " (" + reason + ")");

    const auto items = [&] {
        std::lock_guard lock(botA_->Lock);
        return botA_->Files.size();
    };
    const std::size_t before = items();
    for (const std::string& url : {past, accentsPast}) {
        EXPECT_EQ(Call("POST", "/api/v1/bot/url", adminA_, Json{{"url", url}}.dump()).body(),
                  kFailure);
    }
    EXPECT_EQ(items(), before);
    EXPECT_EQ(Call("POST", "/api/v1/bot/url", adminA_, Json{{"url", atBound}}.dump()).body(),
              kSuccess);
    EXPECT_EQ(items(), before + 1);

    // An item kept while the bound was 8 KiB is refused when it is played.
    auto kept = std::make_shared<MediaInfo>();
    kept->UUID = NewUuid();
    kept->Type = kMediaTypeUrl;
    kept->Path = padded(site.Url("/"), 8192);
    {
        std::lock_guard lock(botA_->Lock);
        botA_->Files.push_back(kept);
        botA_->FileByHash[kept->UUID] = kept;
    }
    const std::size_t keptBefore = site.Requests().size();
    EXPECT_EQ(Post("/play/byId/" + kept->UUID, userA_).body(), kFailure);
    EXPECT_EQ(LastLog("Could not open"),
              "Could not open " + kept->Path.substr(0, 1024) +
                  "\u2026(8192 bytes): 8192 bytes as fetched, longer than 4092");
    EXPECT_EQ(site.Requests().size(), keptBefore);

    EXPECT_EQ(Call("POST", "/api/v1/bot/jobs", adminA_, Json{{"url", past}}.dump()).body(),
              kFailure);
    EXPECT_EQ(Call("GET", "/api/v1/bot/jobs", adminA_).body(), "[]");

    // The speech setting past the bound refuses the whole change and logs
    // no success.
    const std::string speech = site.Url("/tts?text=__TEXT&pad=");
    ASSERT_EQ(Change(Json{{"ttsExternalURL", speech}}.dump()), kSuccess);
    const auto configured = count("BOT-CONFIG");
    const std::string longSpeech = padded(speech, kMaxUrlBytes + 1);
    EXPECT_EQ(Change(Json{{"ttsExternalURL", longSpeech}, {"ttsDefaultLocale", "xx"}}.dump()),
              kFailure);
    EXPECT_EQ(LastLog("Invalid URL"),
              "Invalid URL: " + longSpeech.substr(0, 1024) + "\u2026(4093 bytes) (" + reason + ")");
    EXPECT_EQ(count("BOT-CONFIG"), configured);
    EXPECT_EQ(Settings()["ttsExternalURL"], speech);
    EXPECT_NE(Settings()["ttsDefaultLocale"], "xx");

    // The speech address is the setting with the text in it: at the bound it
    // is fetched whole, past it refused unfetched.
    const std::size_t room = kMaxUrlBytes - (speech.size() - std::string("__TEXT").size());
    for (const std::size_t text : {room, room + 1}) {
        SCOPED_TRACE(text);
        const std::size_t said = site.Requests().size();
        Post("/say", userA_, Json{{"text", std::string(text, 't')}, {"locale", "en"}}.dump());
        if (text == room) {
            EXPECT_TRUE(
                fetchedWhole(site.Url("/tts?text=" + std::string(text, 't') + "&pad="), said));
        } else {
            EXPECT_EQ(site.Requests().size(), said);
            EXPECT_EQ(LastLog("Could not open"), "Could not open the speech service: " + reason);
        }
    }

    // Nothing past the bound reached the server.
    for (const std::string& request : site.Requests())
        EXPECT_LE(request.size(), std::string("GET ").size() + kMaxUrlBytes - origin.size());
}

// A speech line is named by its service, never by its address: the address
// is made from a setting that only the instance's editors read, and it holds
// the service's key. Neither the instance log, which every logged-in user
// reads, nor the process log holds any of it, also not the host of a
// redirect it led to; both still say why.
TEST_F(InstanceRoutesTest, AnUnplayableSpeechLineNamesItsServiceNotItsAddress) {
    const std::string key = "K3y-of-the-speech-service";
    testing::LoopbackHttp elsewhere(
        [](const std::string&) {
            return testing::HttpAnswer{200, "text/plain", "never asked"};
        },
        "127.0.0.3");
    testing::LoopbackHttp service([&](const std::string& target) {
        if (target.rfind("/moved", 0) == 0) {
            return testing::HttpAnswer{302, "text/plain", "", elsewhere.Url("/tts?key=" + key)};
        }
        return testing::HttpAnswer{404, "text/plain", "gone"};
    });
    const TestUser listener = AddUser(*botA_, "listener", PRIV_LOGIN);
    EXPECT_EQ(Call("GET", PathOf(*instanceA_, "/settings"), listener).result_int(), 403);
    struct Case {
        std::string path;
        std::string why;
    };
    for (const Case& c : std::vector<Case>{
             {"/tts", "Server returned 404 Not Found"},
             {"/moved", "its address, or one it redirects to, is refused"},
         }) {
        SCOPED_TRACE(c.path);
        const std::string speech = service.Url(c.path + "?key=" + key + "&hl=__LOCALE&text=__TEXT");
        ASSERT_EQ(Change(Json{{"ttsExternalURL", speech}}.dump()), kSuccess);
        FreshQuota(100);
        testing::StderrCapture processLog;
        const Response said = Post("/say", listener, R"({"text": "hello", "locale": "en"})");
        const std::string written = processLog.Take();
        EXPECT_EQ(said.result_int(), 200);
        EXPECT_EQ(said.body(), "");
        const Response log = Call("GET", PathOf(*instanceA_, "/log"), listener);
        ASSERT_EQ(log.result_int(), 200);

        const std::string line = "Could not open the speech service: " + c.why;
        EXPECT_EQ(LastLog("Could not open"), line);
        EXPECT_THAT(log.body(), HasSubstr(line));
        EXPECT_THAT(written, HasSubstr(line));
        for (const std::string& read : {log.body(), written}) {
            EXPECT_THAT(read, Not(HasSubstr(key)));
            EXPECT_THAT(read, Not(HasSubstr(service.Url("/"))));
            EXPECT_THAT(read, Not(HasSubstr("127.0.0.3")));
        }
    }
    EXPECT_EQ(elsewhere.Connections(), 0u);
}

TEST_F(InstanceRoutesTest, SeekMovesWithinTheTrackAndRefusesNonNumbers) {
    // Nothing ever played: nothing is sought, success all the same.
    EXPECT_EQ(Post("/seek/50", userA_).body(), kSuccess);
    EXPECT_EQ(LastLog("SEEK"), "SEEK [alice] 50.000000 OK");

    // Every refused value has used an action.
    FreshQuota(6);
    for (const char* value : {"abc", "inf", "nan", "-inf", "1e39", "5%25"}) {
        EXPECT_EQ(Post(std::string("/seek/") + value, userA_).body(), kFailure) << value;
    }
    EXPECT_NE(Post("/seek/1", userA_).body(), kTooMany);
    EXPECT_EQ(Post("/seek/abc", userA_).body(), kTooMany);
    MutableConfig().InstanceActionLimit = 1000;
    instanceA_->HoldActionRefills(false);

    auto tone = ImportTone("Seek tone", 30);
    ASSERT_EQ(Post("/play/byId/" + tone->UUID, userA_).body(), kSuccess);
    auto position = [&] { return Status()["position"].get<int64_t>(); };
    EXPECT_EQ(Post("/seek/50", userA_).body(), kSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return position() >= 14000; }, 10s)) << position();
    EXPECT_EQ(Post("/seek/-20", userA_).body(), kSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return position() < 5000; }, 10s)) << position();
    EXPECT_EQ(LastLog("SEEK"), "SEEK [alice] -20.000000 OK");
    EXPECT_EQ(Post("/seek/+150", userA_).body(), kSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return Status()["playing"] == false; }, 10s));
    // The track has ended: nothing moves, and no success is claimed.
    EXPECT_TRUE(testing::WaitUntil([&] { return Post("/seek/50", userA_).body() == kFailure; }, 10s));
    EXPECT_EQ(LastLog("SEEK"), "SEEK [alice] 50.000000 NOK");
}

TEST_F(InstanceRoutesTest, QueueIsReadReplacedAndExtended) {
    auto queue = [&] {
        return Json::parse(Call("GET", PathOf(*instanceA_, "/queue"), userA_).body());
    };
    auto patch = [&](const std::string& body) {
        return Call("PATCH", PathOf(*instanceA_, "/queue"), adminA_, body).body();
    };
    EXPECT_EQ(queue(), Json::array());

    Json hundred = Json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back("entry-" + std::to_string(i));
    EXPECT_EQ(patch(hundred.dump()), kSuccess);
    EXPECT_EQ(queue(), hundred);
    EXPECT_EQ(LastLog("QUEUE-SET"), "QUEUE-SET [admin] OK");
    Json tooMany = hundred;
    tooMany.push_back("one more");
    EXPECT_EQ(patch(tooMany.dump()), kFailure);
    EXPECT_EQ(LastLog("QUEUE-SET"), "QUEUE-SET [admin] NOK; TOO MANY ENTRIES");
    for (const char* broken : {"null", "{}", "[1]", "", "[\"a\""}) {
        EXPECT_EQ(patch(broken), kFailure) << broken;
        EXPECT_EQ(LastLog("QUEUE-SET"), "QUEUE-SET [admin] NOK") << broken;
    }
    EXPECT_EQ(queue(), hundred);
    EXPECT_EQ(patch("[]"), kSuccess);
    EXPECT_EQ(queue(), Json::array());

    // Append and prepend take library items other than folders, which never
    // play and would only stand in the queue's way.
    auto tone = ImportTone("Queued", 20);
    const std::string folder = AddFolder("Folder");
    const TestUser queuer = AddUser(*botA_, "queuer", PRIV_LOGIN | PRIV_ENQUEUE);
    for (const char* route : {"/queue/append/", "/queue/prepend/"}) {
        for (const std::string& id : {folder, std::string("no-such-item")}) {
            EXPECT_EQ(Post(route + id, queuer).body(), kFailure) << route << id;
        }
    }
    EXPECT_EQ(LastLog("QUEUE-PREPEND"), "");
    EXPECT_EQ(queue(), Json::array());
    EXPECT_EQ(Post("/play/byId/" + tone->UUID, queuer).result_int(), 403);
    ASSERT_EQ(Post("/play/byId/" + tone->UUID, userA_).body(), kSuccess);
    EXPECT_EQ(Post("/queue/prepend/" + tone->UUID, queuer).body(), kSuccess);
    EXPECT_EQ(LastLog("QUEUE-PREPEND"), "QUEUE-PREPEND [queuer] OK");
    EXPECT_EQ(Post("/queue/append/" + tone->UUID, queuer).body(), kSuccess);
    EXPECT_EQ(LastLog("QUEUE-APPEND"), "QUEUE-APPEND [queuer] OK");
    EXPECT_EQ(queue(), Json::array({tone->UUID, tone->UUID}));

    // A full queue takes nothing more, and says so.
    Json full = Json::array();
    for (int i = 0; i < 100; ++i) full.push_back(tone->UUID);
    ASSERT_EQ(patch(full.dump()), kSuccess);
    EXPECT_EQ(Post("/queue/prepend/" + tone->UUID, queuer).body(), kSuccess);  // the 101st
    EXPECT_EQ(Post("/queue/append/" + tone->UUID, queuer).body(), kFailure);
    EXPECT_EQ(LastLog("QUEUE-APPEND"), "QUEUE-APPEND [queuer] NOK");
    EXPECT_EQ(queue().size(), 101u);
}

TEST_F(InstanceRoutesTest, RecentAndLogAreReadAsJsonLists) {
    EXPECT_EQ(Call("GET", PathOf(*instanceA_, "/recent"), userA_).body(), "[]");
    auto tone = ImportTone("Recent", 20);
    ASSERT_EQ(Post("/play/byId/" + tone->UUID, userA_).body(), kSuccess);
    EXPECT_EQ(Json::parse(Call("GET", PathOf(*instanceA_, "/recent"), userA_).body()),
              Json::array({tone->UUID}));

    ASSERT_EQ(Post("/shuffle/1", userA_).body(), kSuccess);
    Json log = Json::parse(Call("GET", PathOf(*instanceA_, "/log"), userA_).body());
    ASSERT_EQ(log.size(), 100u);
    // Slots never written come first; then the entries, oldest first.
    EXPECT_EQ(log.front(), Json::parse(R"({"m":null,"t":0,"s":0})"));
    auto at = [&](const std::string& message) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i]["m"] == message) return i;
        }
        return log.size();
    };
    const std::size_t played = at("PLAY [alice] " + tone->UUID + " OK");
    const std::size_t shuffled = at("SHUFFLE [alice] true OK");
    ASSERT_LT(shuffled, log.size());
    EXPECT_LT(played, shuffled);
    EXPECT_EQ(log[shuffled]["s"], LOG_INFO);
    EXPECT_NEAR(log[shuffled]["t"].get<double>(), static_cast<double>(UnixNow()), 5);
}

}  // namespace
}  // namespace vcjuke::routestest
