// The routes that make the bot fetch a user's address (play URL, speech)
// refuse the host's own network, directly or behind a redirect, answer as
// for any unplayable URL, log the refusal on the instance and send nothing
// to the refused address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/reply.h"
#include "instance_route_fixture.h"
#include "support/ffmpeg.h"
#include "support/loopback_http.h"
#include "support/manifests.h"
#include "support/wait_until.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::LoopbackHttp;

class FetchGuardRoutesTest : public InstanceRouteFixture {
protected:
    void SetUp() override {
        InstanceRouteFixture::SetUp();
        ASSERT_TRUE(testing::WaitUntil([&] { return LogHas(*instanceA_, "HWClient quit."); }, 10s));
        const std::string path = dir_.path() + "/tone.wav";
        ASSERT_TRUE(testing::MakeToneWav(path, 0.05));
        wav_ = testing::ReadFile(path);
    }
    Response Post(const std::string& suffix, const std::string& body = {}) {
        return Call("POST", PathOf(*instanceA_, suffix), adminA_, body);
    }
    std::string LastLog(const std::string& prefix) {
        auto messages = LogMessages(*instanceA_);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->rfind(prefix, 0) == 0) return *it;
        }
        return "";
    }
    // A site that serves the tone for any target but `redirects`' keys.
    std::function<HttpAnswer(const std::string&)> Site(
        std::map<std::string, std::string> redirects = {}) {
        return [wav = wav_, redirects](const std::string& target) {
            auto to = redirects.find(target);
            if (to != redirects.end()) return HttpAnswer{302, "text/plain", "", to->second};
            return HttpAnswer{200, "audio/wav", wav};
        };
    }

    std::string wav_;
};

TEST_F(FetchGuardRoutesTest, PlayUrlOfTheHostsOwnNetworkPlaysNothing) {
    // 127.0.0.1 is allowed for the tests' sites; 127.0.0.3 is not.
    LoopbackHttp inside(Site(), "127.0.0.3");
    LoopbackHttp outside(Site({{"/away", inside.Url("/tone.wav")}}));
    struct Case {
        std::string url;
        std::string host;
    };
    for (const Case& c : std::vector<Case>{
             {inside.Url("/tone.wav"), "127.0.0.3"},
             {outside.Url("/away"), "127.0.0.3"},
             {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
             {"http://[::1]:" + std::to_string(inside.port()) + "/", "[::1]"},
         }) {
        SCOPED_TRACE(c.url);
        std::string query = c.url;  // brackets escaped for the request line
        for (auto [raw, escaped] : {std::pair{"[", "%5B"}, std::pair{"]", "%5D"}}) {
            for (std::size_t at; (at = query.find(raw)) != std::string::npos;) {
                query.replace(at, 1, escaped);
            }
        }
        EXPECT_EQ(Post("/playUrl?url=" + query).body(), kJsonFailure);
        EXPECT_EQ(LastLog("Refused address"), "Refused address: " + c.host);
        EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [admin] " + c.url + " NOK");
    }
    EXPECT_TRUE(inside.Requests().empty());
    EXPECT_EQ(Status()["playing"], false);

    // The outside site itself plays.
    EXPECT_EQ(Post("/playUrl?url=" + outside.Url("/tone.wav")).body(), kJsonSuccess);
}

TEST_F(FetchGuardRoutesTest, PlayUrlOfAnFfconcatScriptPointingInsideIsUnplayable) {
    LoopbackHttp inside(Site(), "127.0.0.3");
    const std::string script = "ffconcat version 1.0\nfile R302/9e107d9d372bb682.wav\n";
    LoopbackHttp outside([&](const std::string& target) {
        if (target == "/list.ffconcat") return HttpAnswer{200, "text/plain", script};
        if (target == "/R302/9e107d9d372bb682.wav") {
            return HttpAnswer{302, "text/plain", "", inside.Url("/9e107d9d372bb682.wav")};
        }
        return HttpAnswer{200, "text/plain", "no audio here"};
    });
    // The script is answered as any address that holds no audio.
    for (const std::string& url : {outside.Url("/list.ffconcat"), outside.Url("/note.txt")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(Post("/playUrl?url=" + url).body(), kJsonFailure);
        EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [admin] " + url + " NOK");
    }
    EXPECT_TRUE(inside.Requests().empty());
    EXPECT_EQ(Status()["playing"], false);
}

// A DASH manifest whose segment is another manifest naming its media inside,
// plainly, behind a redirect or over TLS: nothing connects there and the
// route answers as for any unplayable URL. An HLS stream still plays.
TEST_F(FetchGuardRoutesTest, PlayUrlOfAManifestInsideAManifestIsUnplayable) {
    LoopbackHttp inside(Site(), "127.0.0.3");
    const std::string aac_path = dir_.path() + "/tone.aac";
    ASSERT_TRUE(testing::RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-f", "adts", aac_path}));
    const std::string aac = testing::ReadFile(aac_path);
    const std::map<std::string, std::string> bases = {
        {"plain", inside.Url("")},
        {"redirect", ""},  // the outside site's "/R302", filled in below
        {"tls", "https://127.0.0.3:" + std::to_string(inside.port())},
    };
    // "/<form>/outer.mpd" names "inner.mpd" beside it, which names its media
    // inside in that form.
    LoopbackHttp outside([&](const std::string& target) {
        if (target.starts_with("/R302/")) {
            return HttpAnswer{302, "text/plain", "", inside.Url(target.substr(5))};
        }
        if (target == "/stream.m3u8") {
            return HttpAnswer{200, "application/vnd.apple.mpegurl",
                              testing::HlsPlaylist({"tone.aac", "tone.aac"})};
        }
        if (target == "/tone.aac") return HttpAnswer{200, "audio/aac", aac};
        const std::size_t slash = target.find('/', 1);
        const std::string form = target.substr(1, slash - 1);
        const std::string file = slash == std::string::npos ? "" : target.substr(slash + 1);
        if (file == "outer.mpd") {
            return HttpAnswer{200, "application/dash+xml",
                              testing::DashManifest("", {"inner.mpd"})};
        }
        if (file == "inner.mpd") {
            const std::string base = form == "redirect" ? outside.Url("/R302") : bases.at(form);
            return HttpAnswer{200, "application/dash+xml",
                              testing::DashManifest(base + "/init.m4s", {base + "/seg-1.m4s"})};
        }
        return HttpAnswer{200, "audio/wav", wav_};
    });
    for (const auto& [form, base] : bases) {
        const std::string url = outside.Url("/" + form + "/outer.mpd");
        SCOPED_TRACE(url);
        EXPECT_EQ(Post("/playUrl?url=" + url).body(), kJsonFailure);
        EXPECT_EQ(LastLog("PLAYURL"), "PLAYURL [admin] " + url + " NOK");
    }
    EXPECT_EQ(inside.Connections(), 0u);
    EXPECT_EQ(Status()["playing"], false);

    EXPECT_EQ(Post("/playUrl?url=" + outside.Url("/stream.m3u8")).body(), kJsonSuccess);
}

TEST_F(FetchGuardRoutesTest, SpeechTemplateOnTheHostsOwnNetworkIsNeverFetched) {
    LoopbackHttp inside(Site(), "127.0.0.3");
    {
        std::lock_guard lock(instanceA_->MutexInstance);
        instanceA_->TTSExternalURL = inside.Url("/tts?q=__TEXT");
    }
    Post("/say", R"({"text": "private words"})");
    // The speech service is not named by its address, not even its host.
    EXPECT_EQ(LastLog("Could not open"),
              "Could not open the speech service: its address, or one it redirects to, is refused");
    EXPECT_EQ(LastLog("Refused address"), "");
    EXPECT_TRUE(inside.Requests().empty());
}

}  // namespace
}  // namespace vcjuke::routestest
