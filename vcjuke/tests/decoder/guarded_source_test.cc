// URL sources pass the fetch guard on every hop, and are requested with the
// characters a request line cannot carry escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/config.h"
#include "decoder/av_decoder.h"
#include "support/loopback_http.h"
#include "test_support.h"

namespace decoder {
namespace {

using testing::Media;
using vcjuke::testing::HttpAnswer;
using vcjuke::testing::LoopbackHttp;

// The allowed networks for one test; the suite's own afterwards.
class AllowedNetworks {
public:
    explicit AllowedNetworks(std::vector<std::string> networks)
        : saved_(vcjuke::MutableConfig().FetchAllowedNetworks) {
        vcjuke::MutableConfig().FetchAllowedNetworks = std::move(networks);
    }
    ~AllowedNetworks() { vcjuke::MutableConfig().FetchAllowedNetworks = saved_; }

private:
    std::vector<std::string> saved_;
};

// A WAV for any target, or a redirect where the table says so.
std::function<HttpAnswer(const std::string&)> Site(std::map<std::string, std::string> redirects) {
    const std::vector<uint8_t> bytes = testing::ReadBytes(Media::Get().Source());
    const std::string wav(bytes.begin(), bytes.end());
    return [wav, redirects](const std::string& target) {
        auto to = redirects.find(target);
        if (to != redirects.end()) return HttpAnswer{302, "text/plain", "", to->second};
        return HttpAnswer{200, "audio/wav", wav};
    };
}

AVDecoder::Status Open(const std::string& url) {
    auto dec = AVDecoder::Create();
    dec->Init();
    AVDecoder::Status status = dec->Open(url, SourceKind::kUrl);
    dec->Free();
    return status;
}

TEST(GuardedSource, RedirectsToARefusedAddressAreNeverFollowed) {
    AllowedNetworks only({"127.0.0.2/32"});
    LoopbackHttp refused(Site({}), "127.0.0.3");
    LoopbackHttp outside(
        Site({{"/away", refused.Url("/x.wav")},
              {"/stay", "/x.wav"},
              {"/numeric", "http://2130706435:" + std::to_string(refused.port()) + "/x.wav"}}),
        "127.0.0.2");

    // The allowed site plays, also behind a redirect of its own.
    EXPECT_TRUE(Open(outside.Url("/x.wav")).ok());
    EXPECT_TRUE(Open(outside.Url("/stay")).ok());

    struct Case {
        std::string url;
        std::string host;
    };
    for (const Case& c : std::vector<Case>{{outside.Url("/away"), "127.0.0.3"},
                                           {outside.Url("/numeric"), "2130706435"},
                                           {refused.Url("/x.wav"), "127.0.0.3"}}) {
        SCOPED_TRACE(c.url);
        const AVDecoder::Status status = Open(c.url);
        EXPECT_EQ(status.error, AVDecoder::kCouldNotOpen);
        EXPECT_EQ(status.refusedHost, c.host);
    }
    EXPECT_TRUE(refused.Requests().empty());
}

// "/R302/NAME" redirects to `away` + "/NAME"; other targets get `answer`.
std::function<HttpAnswer(const std::string&)> Redirecting(
    std::string away, std::function<HttpAnswer(const std::string&)> answer) {
    return [away, answer](const std::string& target) {
        if (target.starts_with("/R302/")) {
            return HttpAnswer{302, "text/plain", "", away + target.substr(5)};
        }
        return answer(target);
    };
}

HttpAnswer FileAnswer(const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = testing::ReadBytes(file);
    return {200, "application/octet-stream", std::string(bytes.begin(), bytes.end())};
}

struct Played {
    bool opened = false;
    std::size_t samples = 0;
};

// Opens `url` and decodes it to its end.
Played Play(const std::string& url) {
    auto dec = AVDecoder::Create();
    dec->Init();
    Played played;
    played.opened = dec->Open(url, SourceKind::kUrl).ok();
    while (played.opened) {
        AVDecoder::Samples s = dec->GetSamples();
        if (!s.error.empty()) break;
        played.samples += s.samples.size();
    }
    dec->Free();
    return played;
}

// The entries of an ffconcat script are opened by a demuxer context of
// their own, which FFmpeg gives neither the decoder's open hook nor its proxy.
TEST(GuardedSource, FfconcatEntryRedirectedToARefusedAddressIsNeverFetched) {
    AllowedNetworks only({"127.0.0.2/32"});
    LoopbackHttp refused(Site({}), "127.0.0.3");
    LoopbackHttp allowed(Redirecting(refused.Url(""),
                                     [](const std::string&) {
                                         return HttpAnswer{
                                             200, "text/plain",
                                             "ffconcat version 1.0\nfile R302/5d41402abc4b.wav\n"};
                                     }),
                         "127.0.0.2");

    const Played played = Play(allowed.Url("/list.ffconcat"));
    EXPECT_FALSE(played.opened);
    EXPECT_EQ(played.samples, 0u);
    EXPECT_TRUE(refused.Requests().empty()) << refused.Requests().front();
}

// Each demuxer that opens further inputs, with a fixture of nested_inputs/
// that points such an input at the refused server ("@REFUSED@"), directly or
// behind a redirect of the allowed server: nothing reaches the refused
// server, and the source plays nothing or only what the allowed one serves.
TEST(GuardedSource, NestedInputsOfEveryDemuxerPassTheGuard) {
    AllowedNetworks only({"127.0.0.2/32"});
    LoopbackHttp refused(Site({}), "127.0.0.3");
    const std::map<std::string, HttpAnswer> media = {
        {"/tone.wav", FileAnswer(Media::Get().Source())},
        {"/seg.aac",
         FileAnswer(Media::Get().Make("nested.aac", {"-t", "1", "-c:a", "aac", "-f", "adts"}))},
        // A subtitle index implies its picture file: its own address
        // ending ".sub".
        {"/s.sub", {302, "text/plain", "", refused.Url("/s.sub")}},
    };
    const std::filesystem::path fixtures =
        std::filesystem::path(DECODER_TEST_DIR) / "nested_inputs";
    LoopbackHttp allowed(
        Redirecting(refused.Url(""),
                    [&](const std::string& target) {
                        if (auto it = media.find(target); it != media.end()) return it->second;
                        HttpAnswer answer = FileAnswer(fixtures / target.substr(1));
                        for (std::size_t at;
                             (at = answer.body.find("@REFUSED@")) != std::string::npos;) {
                            answer.body.replace(at, 9, refused.Url(""));
                        }
                        return answer;
                    }),
        "127.0.0.2");

    struct Row {
        std::string demuxer;
        std::string fixture;
        bool plays;  // the allowed parts
    };
    for (const Row& row : std::vector<Row>{
             {"concat: an allowed entry, then one redirected", "relative.ffconcat", false},
             {"concat: an entry at the refused server", "absolute.ffconcat", false},
             {"vobsub: the picture file redirected", "s.idx", false},
             {"hls: segments redirected and at the refused server", "segments.m3u8", true},
             {"hls: a segment that is an ffconcat script", "concat-segment.m3u8", false},
             {"dash: segments redirected and at the refused server", "segments.mpd", true},
             {"dash: a segment that is an ffconcat script", "concat-segment.mpd", false},
             // Never probed: FFmpeg marks it experimental.
             {"imf: a track file at the refused server", "imf/cpl.xml", false},
         }) {
        SCOPED_TRACE(row.demuxer);
        const std::size_t before = refused.Requests().size();
        const Played played = Play(allowed.Url("/" + row.fixture));
        EXPECT_EQ(played.opened, row.plays);
        EXPECT_EQ(played.samples > 0, row.plays);
        EXPECT_EQ(refused.Requests().size(), before) << refused.Requests().back();
    }
}

// A file source reads no other file, however its demuxer would open it.
TEST(GuardedSource, LocalFfconcatScriptOpensNoOtherFile) {
    const std::filesystem::path script = Media::Get().dir() / "local.ffconcat";
    std::ofstream(script) << "ffconcat version 1.0\nfile "
                          << Media::Get().Source().filename().string() << "\n";
    auto dec = AVDecoder::Create();
    dec->Init();
    EXPECT_EQ(dec->Open(script.string(), SourceKind::kLocalFile).error, AVDecoder::kCouldNotOpen);
    dec->Free();
}

TEST(GuardedSource, PastedCharactersAreEscapedInTheRequest) {
    LoopbackHttp site(Site({}));
    const std::string base = site.Url("");
    struct Case {
        std::string url;
        std::string requested;
    };
    for (const Case& c : std::vector<Case>{
             {base + "/media/café.wav", "GET /media/caf%C3%A9.wav"},
             {base + "/a b.wav", "GET /a%20b.wav"},
             {base + "/x|y.wav?a=[1]", "GET /x%7Cy.wav?a=%5B1%5D"},
             {base + "/done%20already.wav", "GET /done%20already.wav"},
         }) {
        SCOPED_TRACE(c.url);
        const std::size_t before = site.Requests().size();
        EXPECT_TRUE(Open(c.url).ok());
        ASSERT_GT(site.Requests().size(), before);
        EXPECT_EQ(site.Requests()[before], c.requested);
    }
}

}  // namespace
}  // namespace decoder
