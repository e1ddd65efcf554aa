// Sources that crash FFmpeg, or whose decoder dies, end only themselves: the
// play route answers as for any unplayable URL, and the bot, its other
// instances and other tenants play on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "http/reply.h"
#include "instance/bot.h"
#include "instance_route_fixture.h"
#include "support/endless_http.h"
#include "support/ffmpeg.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/proc_facts.h"
#include "support/wait_until.h"

namespace vcjuke::routestest {
namespace {

using namespace std::chrono_literals;
using testing::DecoderWorkers;
using testing::HttpAnswer;
using testing::LoopbackHttp;

class HostileSourcesTest : public InstanceRouteFixture {
protected:
    void SetUp() override {
        InstanceRouteFixture::SetUp();
        for (const auto& instance : {instanceA_, instanceB_}) {
            ASSERT_TRUE(
                testing::WaitUntil([&] { return LogHas(*instance, "HWClient quit."); }, 10s));
        }
    }
    Response PlayUrl(const std::string& url) {
        return Call("POST", PathOf(*instanceA_, "/playUrl?url=" + url), adminA_);
    }
    // Another tenant's instance plays a radio stream that never ends: it
    // plays for as long as the test runs, however slowly the machine opens
    // the hostile sources.
    void PlayOnOtherTenant() {
        const std::string path = dir_.path() + "/radio.mp3";
        ASSERT_TRUE(
            testing::RunFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2", "-ar", "48000", "-c:a",
                                "libmp3lame", "-write_xing", "0", "-id3v2_version", "0", path}));
        // MP3 frames repeated make one endless stream, as a radio sends.
        radio_ = std::make_unique<testing::EndlessHttp>(
            [frames = testing::ReadFile(path)](const std::string&) {
                return testing::EndlessHttp::Answer{
                    "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", frames};
            });
        auto item = std::make_shared<MediaInfo>();
        item->Type = kMediaTypeUrl;
        item->Path = "http://" + radio_->HostPort() + "/radio.mp3";
        item->UUID = "other";
        ASSERT_TRUE(instanceB_->Play(item, nullptr));
    }
    static int64_t Position(BotInstance& instance) {
        std::lock_guard lock(instance.MutexInstance);
        return instance.CurrentPosition;
    }
    // The other tenant's playback moves on by a second.
    void ExpectOtherTenantPlaysOn() {
        const int64_t before = Position(*instanceB_);
        EXPECT_TRUE(testing::WaitUntil(
            [&] { return Position(*instanceB_) >= before + 1000 && instanceB_->Playing; }, 20s))
            << before << " -> " << Position(*instanceB_);
    }

    std::unique_ptr<testing::EndlessHttp> radio_;  // outlives the bots (TearDown)
};

constexpr const char* kHlsType = "application/vnd.apple.mpegurl";
constexpr const char* kDashType = "application/dash+xml";

std::string Mpd(const std::string& timescale, const std::string& repeat) {
    return R"(<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S"
     minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-live:2011">
 <Period>
  <AdaptationSet mimeType="audio/mp4" contentType="audio">
   <SegmentTemplate timescale=")" +
           timescale + R"(" initialization="init.mp4" media="seg.mp4?t=$Time$">
    <SegmentTimeline><S t="0" d="1" r=")" +
           repeat + R"("/></SegmentTimeline>
   </SegmentTemplate>
   <Representation id="a" bandwidth="128000" codecs="mp4a.40.2" audioSamplingRate="44100"/>
  </AdaptationSet>
 </Period>
</MPD>
)";
}

// A live playlist whose first answer lists five segments that are not
// there, and whose every reload lists none.
std::function<HttpAnswer(const std::string&)> EmptyingLivePlaylist() {
    auto loads = std::make_shared<int>(0);
    return [loads](const std::string& target) {
        if (target != "/live.m3u8") return HttpAnswer{404, "text/plain", "Not Found"};
        std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
        if ((*loads)++ == 0) {
            body += "#EXT-X-MEDIA-SEQUENCE:0\n";
            for (int i = 0; i < 5; ++i) body += "#EXTINF:2.0,\nseg" + std::to_string(i) + ".ts\n";
        } else {
            body += "#EXT-X-MEDIA-SEQUENCE:5\n";
        }
        return HttpAnswer{200, kHlsType, body};
    };
}

// A master playlist with two audio renditions whose variants are the
// master itself; the renditions list no segments.
HttpAnswer SelfIncludingMaster(const std::string& target) {
    if (target == "/master.m3u8") {
        return HttpAnswer{200, kHlsType,
                          "#EXTM3U\n"
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"a\",DEFAULT=YES,"
                          "URI=\"a.m3u8\"\n"
                          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"b\",URI=\"b.m3u8\"\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"aud\"\nmaster.m3u8\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=200000,AUDIO=\"aud\"\nmaster.m3u8\n"};
    }
    return HttpAnswer{200, kHlsType, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"};
}

TEST_F(HostileSourcesTest, InputsThatCrashFfmpegAreUnplayableAndTheBotPlaysOn) {
    PlayOnOtherTenant();
    struct Case {
        const char* name;
        std::function<HttpAnswer(const std::string&)> site;
        std::string target;
    };
    const auto dash = [](std::string body) {
        return [body](const std::string& target) {
            if (target == "/m.mpd") return HttpAnswer{200, kDashType, body};
            return HttpAnswer{404, "text/plain", "Not Found"};
        };
    };
    const Case cases[] = {
        {"live HLS: missing segments, then empty reloads", EmptyingLivePlaylist(), "/live.m3u8"},
        {"DASH timeline entry repeated without end", dash(Mpd("1000", "-1")), "/m.mpd"},
        {"DASH timescale 0, repeated without end", dash(Mpd("0", "-1")), "/m.mpd"},
        {"DASH timescale 0, repeated three times", dash(Mpd("0", "3")), "/m.mpd"},
        {"HLS master whose variants are itself", SelfIncludingMaster, "/master.m3u8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp site(c.site);
        const std::string url = site.Url(c.target);
        EXPECT_EQ(PlayUrl(url).body(), kJsonFailure);
        EXPECT_TRUE(LogHas(*instanceA_, "PLAYURL [admin] " + url + " NOK"));
        ExpectOtherTenantPlaysOn();
    }
    // The instance itself plays what it can.
    auto tone = ImportTone("After", 5);
    EXPECT_EQ(Call("POST", PathOf(*instanceA_, "/play/byId/" + tone->UUID), adminA_).body(),
              kJsonSuccess);
    EXPECT_EQ(Status()["playing"], true);
}

TEST_F(HostileSourcesTest, AWorkerKilledMidStreamEndsOnlyItsSource) {
    PlayOnOtherTenant();
    ASSERT_TRUE(testing::WaitUntil([] { return DecoderWorkers().size() == 1; }, 10s));
    const std::set<pid_t> others = DecoderWorkers();

    auto tone = ImportTone("Long", 60);
    ASSERT_EQ(Call("POST", PathOf(*instanceA_, "/play/byId/" + tone->UUID), adminA_).body(),
              kJsonSuccess);
    ASSERT_TRUE(testing::WaitUntil([&] { return Position(*instanceA_) > 500; }, 10s));
    std::set<pid_t> mine;
    for (pid_t pid : DecoderWorkers()) {
        if (!others.count(pid)) mine.insert(pid);
    }
    ASSERT_EQ(mine.size(), 1u);

    ASSERT_EQ(::kill(*mine.begin(), SIGSEGV), 0);
    // The source ends as an unplayable one does; nothing else does.
    EXPECT_TRUE(testing::WaitUntil([&] { return Status()["playing"] == false; }, 10s));
    ExpectOtherTenantPlaysOn();
    EXPECT_EQ(DecoderWorkers(), others);

    // The instance plays again, in a new worker.
    EXPECT_EQ(Call("POST", PathOf(*instanceA_, "/play/byId/" + tone->UUID), adminA_).body(),
              kJsonSuccess);
    EXPECT_TRUE(testing::WaitUntil([&] { return DecoderWorkers().size() == 2; }, 10s));
}

}  // namespace
}  // namespace vcjuke::routestest
