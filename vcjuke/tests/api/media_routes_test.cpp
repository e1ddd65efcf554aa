// The say, search, job and station routes over loopback sockets, with
// loopback stand-ins for the text-to-speech service, the music-search proxy
// and the radio directory, and a scripted downloader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/auth.h"
#include "chat/chat_text.h"
#include "core/global_state.h"
#include "http/test_server.h"
#include "instance/bot_instance.h"
#include "instance/download_fixtures.h"
#include "instance/media_fixtures.h"
#include "library/music_search.h"
#include "library/radio_directory.h"
#include "model/media_info.h"
#include "route_fixture.h"
#include "support/ffmpeg.h"
#include "support/loopback_http.h"
#include "support/wait_until.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using ::testing::IsEmpty;
using testing::LoopbackHttp;
using Json = nlohmann::json;

// Runs the media routes against the first instance of bot A, with one session header for an
// administrator and one for alice. Plug-ins, the downloader flag and the directory address belong
// to the whole process, so TearDown puts them back for the next test.
class MediaRoutesTest : public RouteFixture {
protected:
    void SetUp() override {
        RouteFixture::SetUp();
        std::filesystem::create_directories(dir_.path() + "/data/tmp");
        Serve();
        admin_ = Bearer(SessionToken(*botA_, adminA_, UnixNow()));
        alice_ = Bearer(SessionToken(*botA_, userA_, UnixNow()));
        instance_ = botA_->InstanceList().front();
    }
    void TearDown() override {
        // Jobs must end before the base class takes the bots and the directory away, as a running
        // download still uses both. A test that adds jobs by hand therefore has to mark them done.
        EXPECT_TRUE(testing::WaitForAllJobs(*botA_));
        Global().Plugins.clear();
        Global().YoutubeDLAvailable = false;
        ::unsetenv("VCJUKE_TEST_RADIO_DIRECTORY_URL");
        RouteFixture::TearDown();
    }

    webtest::http::response<webtest::http::string_body> Delete(const std::string& target,
                                                               const std::string& headers) {
        return webtest::Fetch(Port(), "DELETE", target, headers);
    }
    std::string sayPath() const { return "/api/v1/bot/i/" + instance_->Id + "/say"; }
    // Contains compares whole messages, not parts of them, so the line must be the complete log
    // text.
    bool botLogged(const std::string& line) {
        return ::testing::Value(Messages(*botA_), Contains(line));
    }
    std::shared_ptr<GMusicPlugin> addPlugin(const std::string& name, uint16_t port) {
        auto plugin = std::make_shared<GMusicPlugin>();
        plugin->Init();
        plugin->Hostname = "127.0.0.1";
        plugin->Port = port;
        Global().Plugins[name] = plugin;
        return plugin;
    }

    // Complete header text for a request, not bare tokens.
    std::string admin_, alice_;
    std::shared_ptr<BotInstance> instance_;
};

TEST_F(MediaRoutesTest, SayRequestsTheTemplateWithEscapedLocaleAndText) {
    // A speech short enough that its whole answer fits the socket buffers:
    // the stand-in serves one connection at a time and would otherwise wait
    // for the player to read the last one.
    const std::string speech = dir_.path() + "/speech.wav";
    ASSERT_TRUE(testing::MakeToneWav(speech, 0.05));
    LoopbackHttp tts([&](const std::string&) {
        return HttpAnswer{200, "audio/wav", testing::ReadFile(speech)};
    });
    // Without a template there is nothing to speak with.
    auto none = Post(sayPath(), R"({"text": "hi"})", admin_);
    EXPECT_EQ(none.result_int(), 200);
    EXPECT_EQ(none.body(), R"({"success": false})");

    {
        // The server's threads use the instance too, so its settings change under its mutex. The
        // block ends before the next request, which could otherwise wait for the lock while the
        // test waits for the reply.
        std::lock_guard lock(instance_->MutexInstance);
        instance_->TTSExternalURL = tts.Url("/tts?l=__LOCALE&q=__TEXT&again=__TEXT");
        instance_->TTSDefaultLocale = "de";
    }
    // These bodies are tried only now that a template is set: without one the same reply would
    // come back for any body and the cases would prove nothing.
    for (const char* bad : {"", "not json", "[1]", R"({"text": 5})"}) {
        auto refused = Post(sayPath(), bad, alice_);
        EXPECT_EQ(refused.result_int(), 200) << bad;
        EXPECT_EQ(refused.body(), R"({"success": false})") << bad;
    }
    // The locale "auto" and a missing locale both fall back to the instance's "de". Text is
    // escaped as a form value: a space becomes +, & becomes %26, and ü becomes its two UTF-8
    // bytes, %C3%BC. Both __TEXT marks are replaced, and the locale is escaped in the same way, so
    // "pt BR/x" arrives as pt+BR%2Fx.
    const struct {
        const char* body;
        const char* target;
    } cases[] = {
        {R"({"text": "hello world", "locale": "auto"})",
         "GET /tts?l=de&q=hello+world&again=hello+world"},
        {R"({"text": "a&b=ü"})", "GET /tts?l=de&q=a%26b%3D%C3%BC&again=a%26b%3D%C3%BC"},
        {R"({"text": "x", "locale": "pt BR/x"})", "GET /tts?l=pt+BR%2Fx&q=x&again=x"},
    };
    for (const auto& c : cases) {
        // The count taken beforehand is the index of the first request this case causes, so the
        // check holds even if the player asks for the source more than once.
        const size_t before = tts.Requests().size();
        auto said = Post(sayPath(), c.body, alice_);
        EXPECT_EQ(said.result_int(), 200) << c.body;
        EXPECT_EQ(said.body(), "") << c.body;
        // Play returns once the source is open: the request came first.
        ASSERT_GT(tts.Requests().size(), before) << c.body;
        EXPECT_EQ(tts.Requests()[before], c.target);
    }
    // One added letter makes an instance id that does not exist, which gives 404 even to an
    // administrator.
    EXPECT_EQ(Post("/api/v1/bot/i/" + instance_->Id + "x/say", "{}", admin_).result_int(), 404);
    EXPECT_EQ(Post(sayPath(), "{}", "").result_int(), 401);
}

TEST_F(MediaRoutesTest, SearchLabelsEveryHitWithItsPlugin) {
    // The reply names how many plug-ins were asked, so that an empty list
    // without any can be told from one without hits.
    auto none = Get("/api/v1/bot/searchExt?q=x", alice_);
    EXPECT_EQ(none.body(), "[]");
    EXPECT_EQ(none["X-Search-Plugins"], "0");

    LoopbackHttp first([](const std::string&) {
        return HttpAnswer{200, "audio/x-mpegurl",
                          "#EXTM3U\n#EXTINF:215,Some Artist - Some Title\nhttp://stream/1\n"};
    });
    // This playlist has no #EXTINF line, so its hit has no length and takes the address itself as
    // title.
    LoopbackHttp second([](const std::string&) {
        return HttpAnswer{200, "audio/x-mpegurl", "http://stream/2\n"};
    });
    auto music = addPlugin("music", first.port());
    auto other = addPlugin("other", second.port());
    // Nothing is expected to listen on port 1, so this plug-in fails. It still counts as asked:
    // the header says 3 while the list holds 2 hits.
    addPlugin("broken", 1);

    // Only q reaches the proxy; the t parameter does not show up in the request recorded there.
    // The space goes out as %20 here, unlike the + in the say route's template.
    auto res = Get("/api/v1/bot/searchExt?q=two+words&t=123", alice_);
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["Content-Type"], "application/json");
    EXPECT_EQ(res["X-Search-Plugins"], "3");
    Json hits = Json::parse(res.body());
    ASSERT_EQ(hits.size(), 2u) << res.body();
    std::map<std::string, Json> by_plugin;
    // Filed by plug-in name because the test does not rely on the order of the hits. Two hits in
    // total and one under each name leave no room for a duplicate.
    for (const Json& hit : hits) by_plugin[hit["plugin"]] = hit;
    ASSERT_EQ(by_plugin.count("music"), 1u);
    ASSERT_EQ(by_plugin.count("other"), 1u);
    const Json& m = by_plugin["music"];
    EXPECT_EQ(m["title"], "Some Artist - Some Title");
    EXPECT_EQ(m["len"], 215);
    EXPECT_EQ(m["artist"], nullptr);
    EXPECT_EQ(m["type"], 0);
    EXPECT_EQ(by_plugin["other"]["len"], nullptr);
    EXPECT_EQ(by_plugin["other"]["title"], "http://stream/2");

    // Each sealed address opens with its own plug-in only, and unaltered.
    const std::string sealed = m["url"];
    EXPECT_EQ(music->DecryptUrl(sealed), "http://stream/1");
    EXPECT_EQ(other->DecryptUrl(sealed), "");
    std::string altered = sealed;
    // Choosing B where an A already stands makes sure that the text really changes.
    altered[30] = altered[30] == 'A' ? 'B' : 'A';
    EXPECT_EQ(music->DecryptUrl(altered), "");
    EXPECT_EQ(other->DecryptUrl(by_plugin["other"]["url"]), "http://stream/2");

    // The query goes to title and artist, escaped as a query component.
    EXPECT_THAT(first.Requests(),
                ElementsAre("GET /get_by_search?type=matches&title=two%20words&artist=two%20words"
                            "&num_tracks=25"));
    // The failing plug-in is logged and left out.
    const auto log = Messages(*botA_);
    // Only the start of the line is compared, since the error text after it may vary. Exactly one
    // match also shows that the failure was logged once for this search.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.rfind("QUERY/ERRbroken", 0) == 0; }),
        1);

    // Without q every plug-in is asked for the empty text.
    EXPECT_EQ(Json::parse(Get("/api/v1/bot/searchExt", alice_).body()).size(), 2u);
    EXPECT_EQ(second.Requests().back(),
              "GET /get_by_search?type=matches&title=&artist=&num_tracks=25");
    EXPECT_EQ(Get("/api/v1/bot/searchExt", "").result_int(), 401);
}

TEST_F(MediaRoutesTest, SealedHitsPlayThroughPlayUrlWithTheirPluginOnly) {
    // The stream: a web server that serves connections in parallel, as the
    // player may open a second one to seek.
    const std::string wav = dir_.path() + "/tone.wav";
    ASSERT_TRUE(testing::MakeToneWav(wav, 2));
    webtest::FileWebServer media(wav, "tone.wav", "audio/wav");
    const std::string stream = media.Url();
    // Both plug-ins ask the same proxy and get the same stream, so their hits differ only in who
    // sealed them. The refusal of "other" below thus comes from the seal and not from a different
    // address.
    LoopbackHttp proxy([&](const std::string&) {
        return HttpAnswer{200, "audio/x-mpegurl", "#EXTINF:2,Tone\n" + stream + "\n"};
    });
    addPlugin("music", proxy.port());
    addPlugin("other", proxy.port());
    Json hits = Json::parse(Get("/api/v1/bot/searchExt?q=tone", alice_).body());
    ASSERT_EQ(hits.size(), 2u);
    std::string sealed;
    for (const Json& hit : hits)
        if (hit["plugin"] == "music") sealed = hit["url"];
    ASSERT_FALSE(sealed.empty());
    // The stream's address must not be readable in what the client receives.
    EXPECT_EQ(sealed.find(stream), std::string::npos);

    // The address is escaped so that characters with a meaning in a query reach the route
    // unchanged.
    auto playUrl = [&](const std::string& url, const std::string& plugin) {
        return Post("/api/v1/bot/i/" + instance_->Id + "/playUrl?url=" + QueryEscape(url) +
                        "&plugin=" + plugin + "&title=Tone",
                    "", alice_)
            .body();
    };
    std::string altered = sealed;
    altered[sealed.size() / 2] = altered[sealed.size() / 2] == 'A' ? 'B' : 'A';
    // Refused: altered, sealed by another plug-in's key, or plain.
    for (const auto& [url, plugin] : std::vector<std::pair<std::string, std::string>>{
             {altered, "music"}, {sealed, "other"}, {stream, "music"}, {sealed, "none"}})
        EXPECT_EQ(playUrl(url, plugin), R"({"success": false})") << plugin << " " << url;

    EXPECT_EQ(playUrl(sealed, "music"), R"({"success": true})");
    // The player's side can change the current track, so it is read under the instance's mutex.
    // The path is the plain stream address again, which shows that the route opened the seal
    // before playing.
    std::lock_guard lock(instance_->MutexInstance);
    ASSERT_TRUE(instance_->CurrentTrack);
    EXPECT_EQ(instance_->CurrentTrack->Path, stream);
    EXPECT_EQ(instance_->CurrentTrack->Title, "Tone");
}

TEST_F(MediaRoutesTest, JobRoutesNeedTheUploadPrivilegeToChangeAnything) {
    EXPECT_EQ(Get("/api/v1/bot/jobs", alice_).body(), "[]");
    const struct {
        std::string method, target, body, refusal;
    } routes[] = {
        {"DELETE", "/api/v1/bot/jobs", "", "User may not clear downloads"},
        {"DELETE", "/api/v1/bot/jobs/some-id", "", "User may not abort downloads"},
        {"POST", "/api/v1/bot/jobs", R"({"url": "http://127.0.0.1/x"})",
         "User may not download from remote"},
    };
    // All three refusals look alike to the client; only the log tells them apart. There the user
    // name follows the text without a space, as in "User may not clear downloadsalice".
    for (const auto& route : routes) {
        auto res = webtest::Fetch(Port(), route.method, route.target, alice_, route.body);
        EXPECT_EQ(res.result_int(), 403) << route.target;
        EXPECT_EQ(res.body(), "Forbidden\n");
        EXPECT_TRUE(botLogged(route.refusal + "alice")) << route.refusal;
    }
    // Still empty, so the refused POST left no job behind.
    EXPECT_EQ(Get("/api/v1/bot/jobs", alice_).body(), "[]");
}

TEST_F(MediaRoutesTest, JobsAreAddedListedAbortedAndCleared) {
    for (const char* bad : {"", "not json", "{}", R"({"url": null})", R"({"url": 3})"}) {
        auto res = Post("/api/v1/bot/jobs", bad, admin_);
        EXPECT_EQ(res.body(), R"({"success": false})") << bad;
    }
    // A complete URL, but of a scheme the route does not take. Unlike the unusable bodies above,
    // this one is also checked in the log, which gives the reason.
    EXPECT_EQ(Post("/api/v1/bot/jobs", R"({"url": "ftp://127.0.0.1/x"})", admin_).body(),
              R"({"success": false})");
    EXPECT_TRUE(botLogged("JOBS-ADD [admin] ftp://127.0.0.1/x NOK; INVALID URL"));
    EXPECT_EQ(Get("/api/v1/bot/jobs", admin_).body(), "[]");

    // A downloader that runs until it is aborted.
    MutableConfig().YoutubeDLPath =
        testing::WriteScriptedDownloader(dir_.path(), testing::TestMedia().plain_wav);
    Global().YoutubeDLAvailable = true;
    auto added = Post("/api/v1/bot/jobs", R"({"url": "http://127.0.0.1:9/slow"})", admin_);
    ASSERT_EQ(added.result_int(), 200);
    Json reply = Json::parse(added.body());
    const std::string id = reply["uuid"];
    // Compared as text, because parsing would hide a change in spacing or key order.
    EXPECT_EQ(added.body(), R"({"success": true, "uuid": ")" + id + "\"}");
    EXPECT_TRUE(botLogged("JOBS-ADD [admin] http://127.0.0.1:9/slow OK"));

    Json list;
    // Waiting for the progress figure makes sure the downloader is running before the test clears
    // and aborts; an earlier abort might meet a job that has not started. The last list is kept
    // outside the lambda so that a timeout can print it.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
            list = Json::parse(Get("/api/v1/bot/jobs", alice_).body());
            return list.size() == 1 && list[0]["perc"] == "12.5";
        },
        30s))
        << list.dump();
    std::vector<std::string> keys;
    for (auto& [key, value] : list[0].items()) keys.push_back(key);
    EXPECT_THAT(
        keys, ::testing::UnorderedElementsAre("uuid", "url", "size", "perc", "status", "trackuuid",
                                              "msg", "eta", "bw", "play", "done", "temp"));
    EXPECT_EQ(list[0]["status"], "downloading");
    EXPECT_EQ(list[0]["done"], false);

    // Clearing keeps a running job; an unknown job is no error.
    EXPECT_EQ(Delete("/api/v1/bot/jobs", admin_).body(), R"({"success": true})");
    EXPECT_TRUE(botLogged("JOBS-CLEAR [admin] OK"));
    EXPECT_EQ(Delete("/api/v1/bot/jobs/unknown", admin_).body(), R"({"success": true})");
    EXPECT_TRUE(botLogged("JOBS-DELETE [admin] [unknown] OK"));
    EXPECT_EQ(Json::parse(Get("/api/v1/bot/jobs", alice_).body()).size(), 1u);

    EXPECT_EQ(Delete("/api/v1/bot/jobs/" + id, admin_).body(), R"({"success": true})");
    // The reply to the abort does not show that the worker has stopped, so the test waits for the
    // job itself before it looks at the status and the temporary directory.
    std::optional<DLJob> aborted = testing::WaitForJob(*botA_, id);
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->Status, "error");
    EXPECT_THAT(testing::DirectoryNames(dir_.path() + "/data/tmp"), IsEmpty());

    // The same request that spared the running job now removes it, as an aborted job counts as
    // finished.
    EXPECT_EQ(Delete("/api/v1/bot/jobs", admin_).body(), R"({"success": true})");
    EXPECT_EQ(Get("/api/v1/bot/jobs", alice_).body(), "[]");
}

TEST_F(MediaRoutesTest, ThirtyUnfinishedJobsRefuseTheNext) {
    {
        // The block gives the lock back before the request; a handler that needs the job list
        // would otherwise wait for the test while the test waits for its reply.
        std::lock_guard lock(botA_->Lock);
        // Bare job records are enough to reach the limit, because unfinished jobs are counted
        // whether or not a download runs behind them.
        for (int i = 0; i < 30; ++i) botA_->DLJobs.push_back(std::make_shared<DLJob>());
    }
    EXPECT_EQ(Post("/api/v1/bot/jobs", R"({"url": "http://127.0.0.1/x"})", admin_).body(),
              R"({"success": false})");
    EXPECT_TRUE(botLogged("JOBS-ADD [admin] http://127.0.0.1/x NOK; TOO MANY JOBS"));
    EXPECT_EQ(Json::parse(Get("/api/v1/bot/jobs", admin_).body()).size(), 30u);
    // No worker will ever finish these records, so they are marked done by hand; TearDown waits
    // for all jobs.
    std::lock_guard lock(botA_->Lock);
    for (auto& job : botA_->DLJobs) job->Done = true;
}

TEST_F(MediaRoutesTest, StationsAnswerAfterTheDirectoryIsLoaded) {
    std::string xml = "<directory>";
    // Even numbers are named Jazz and odd ones Rock, and every fifth has the genre ROCK. Numbers
    // from 100 to 169 all have three digits, so sorting by text and by number gives the same
    // order.
    for (int i = 0; i < 70; ++i) {
        const std::string n = std::to_string(100 + i);
        xml += "<entry><server_name>" + std::string(i % 2 ? "Rock " : "Jazz ") + n +
               "</server_name><listen_url>http://radio/" + n + "</listen_url><genre>" +
               (i % 5 == 0 ? "ROCK" : "misc") + "</genre><bitrate>" + n + "</bitrate></entry>";
    }
    xml += "</directory>";
    // Only /yp.xml is served, the path the loader asks for below the address in the environment.
    // With /missing as that address it gets a 404.
    LoopbackHttp service([&](const std::string& target) {
        return target == "/yp.xml" ? HttpAnswer{200, "text/xml", xml}
                                   : HttpAnswer{404, "text/plain", "no"};
    });
    // A failed load leaves the search empty.
    ::setenv("VCJUKE_TEST_RADIO_DIRECTORY_URL", service.Url("/missing").c_str(), 1);
    UpdateRadio();
    EXPECT_FALSE(RadioLoaded());
    // The body is the same empty list as for a search without hits; the header tells a directory
    // that was not loaded from one that was.
    auto missing = Get("/api/v1/bot/stations?q=rock", alice_);
    EXPECT_EQ(missing.body(), "[]");
    EXPECT_EQ(missing["X-Station-Directory"], "unavailable");

    ::setenv("VCJUKE_TEST_RADIO_DIRECTORY_URL", service.Url("").c_str(), 1);
    UpdateRadio();
    ASSERT_TRUE(RadioLoaded());
    Json rock = Json::parse(Get("/api/v1/bot/stations?q=rock", alice_).body());
    // 35 named Rock and the 7 Jazz stations of genre ROCK.
    ASSERT_EQ(rock.size(), 42u);
    // Station 100 is a Jazz station found by its genre, which also shows that "rock" matches
    // "ROCK". Jazz sorts before Rock, so it leads the list.
    EXPECT_EQ(rock[0],
              (Json{{"n", "Jazz 100"}, {"u", "http://radio/100"}, {"g", "ROCK"}, {"b", "100"}}));
    for (size_t i = 1; i < rock.size(); ++i)
        EXPECT_LT(rock[i - 1]["n"].get<std::string>(), rock[i]["n"].get<std::string>());

    // Without q all 70 stations match, and the reply stops at 50.
    Json all = Json::parse(Get("/api/v1/bot/stations", alice_).body());
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all[0]["n"], "Jazz 100");
    auto unmatched = Get("/api/v1/bot/stations?q=nothing-like-this", alice_);
    EXPECT_EQ(unmatched.body(), "[]");
    EXPECT_EQ(unmatched["X-Station-Directory"], "loaded");
    EXPECT_EQ(Get("/api/v1/bot/stations", "").result_int(), 401);
}

}  // namespace
}  // namespace vcjuke::routestest
