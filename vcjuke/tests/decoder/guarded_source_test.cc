// URL sources pass the fetch guard on every hop, and are requested with the
// characters a request line cannot carry escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/config.h"
#include "decoder/av_decoder.h"
#include "support/ffmpeg.h"
#include "support/loopback_http.h"
#include "support/manifests.h"
#include "support/wait_until.h"
#include "test_support.h"
#include "util/url_check.h"

namespace decoder {
namespace {

using testing::Media;
using vcjuke::testing::DashManifest;
using vcjuke::testing::HlsPlaylist;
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

// A QuickTime file (index after the samples, as ffmpeg writes it) whose
// track keeps its samples in another file: the data reference becomes an
// alias record naming `path`, relative to the file's own address.
std::string WithExternalSamples(std::string mov, const std::string& path) {
    const auto read32 = [&](std::size_t at) {
        uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(mov.at(at + i));
        return v;
    };
    const auto be = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i) & 0xff);
        return out;
    };
    // The boxes from the index down to the reference list; each one grows.
    std::vector<std::size_t> boxes;
    std::size_t begin = 0;
    std::size_t end = mov.size();
    for (const char* name : {"moov", "trak", "mdia", "minf", "dinf", "dref"}) {
        std::size_t at = begin;
        while (at + 8 <= end && mov.compare(at + 4, 4, name) != 0) at += read32(at);
        if (at + 8 > end) throw std::runtime_error(std::string("no box ") + name);
        boxes.push_back(at);
        begin = at + 8;
        end = at + read32(at);
    }
    const std::size_t entry = boxes.back() + 16;  // past version, flags and count
    const std::string target = "/" + path;
    std::string record(10 + 1 + 27 + 12 + 1 + 63 + 16, '\0');  // empty volume and name
    record += be(1, 2) + be(2, 2);  // levels up from this file, down to the target
    record += std::string(16, '\0');
    record += be(2, 2) + be(target.size(), 2) + target;  // the absolute path
    if (target.size() % 2 != 0) record += '\0';
    record += be(0xffff, 2) + be(0, 2);
    const std::string alias = be(12 + record.size(), 4) + "alis" + be(0, 4) + record;
    const uint32_t grown = alias.size() - read32(entry);
    mov.replace(entry, read32(entry), alias);
    for (std::size_t box : boxes) mov.replace(box, 4, be(read32(box) + grown, 4));
    return mov;
}

using testing::Played;

Played Play(const std::string& source, SourceKind kind = SourceKind::kUrl) {
    return testing::PlayToEnd(source, kind);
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
        {"/dref.mov",
         {200, "video/quicktime",
          WithExternalSamples(
              FileAnswer(Media::Get().Make("dref.mov", {"-t", "0.1", "-c:a", "pcm_s16le"})).body,
              "R302/tone.wav")}},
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
        bool opens;
        bool plays;  // the allowed parts
    };
    for (const Row& row : std::vector<Row>{
             {"concat: an allowed entry, then one redirected", "relative.ffconcat", false, false},
             {"concat: an entry at the refused server", "absolute.ffconcat", false, false},
             {"vobsub: the picture file redirected", "s.idx", false, false},
             {"hls: segments redirected and at the refused server", "segments.m3u8", true, true},
             {"hls: a segment that is an ffconcat script", "concat-segment.m3u8", false, false},
             // Not listed: a manifest is no playable input at all.
             {"dash: segments redirected and at the refused server", "segments.mpd", false, false},
             {"dash: a segment that is an ffconcat script", "concat-segment.mpd", false, false},
             // External samples are off: the file opens, its track stays empty.
             {"mov: samples in a file redirected", "dref.mov", true, false},
             // Chosen by the address alone; it checks the numbered names
             // with connections of its own.
             {"image2: a numbered image sequence redirected", "R302/img%01d.png", false, false},
             // Never probed: FFmpeg marks it experimental.
             {"imf: a track file at the refused server", "imf/cpl.xml", false, false},
         }) {
        SCOPED_TRACE(row.demuxer);
        const std::size_t before = refused.Requests().size();
        const Played played = Play(allowed.Url("/" + row.fixture));
        EXPECT_EQ(played.opened, row.opens);
        EXPECT_EQ(played.samples > 0, row.plays);
        EXPECT_EQ(refused.Requests().size(), before) << refused.Requests().back();
    }
}

// A manifest whose segment is another manifest: the inner one runs in a
// context FFmpeg makes for the segment, which has neither the open hook nor
// the proxy. Whatever it names at the refused server, plainly, behind a
// redirect of the allowed server or over TLS, nothing connects there and the
// source is unplayable.
TEST(GuardedSource, ManifestsInsideManifestsReachNothingPastTheGuard) {
    AllowedNetworks only({"127.0.0.2/32"});
    LoopbackHttp refused(Site({}), "127.0.0.3");
    const std::string port = std::to_string(refused.port());
    // "/<form>/<inner kind>/outer.<outer kind>" names "inner.<inner kind>"
    // beside it, which names its media at the refused server in that form.
    LoopbackHttp allowed(
        Redirecting(refused.Url(""),
                    [&](const std::string& target) {
                        const auto part = [&](int n) {
                            std::size_t at = 0;
                            for (int i = 0; i < n; ++i) at = target.find('/', at) + 1;
                            return target.substr(at, target.find('/', at) - at);
                        };
                        const std::string form = part(1), inner = part(2), file = part(3);
                        // Absolute: the inner manifest's context may not know its
                        // own address.
                        const std::string base = form == "plain"      ? refused.Url("")
                                                 : form == "redirect" ? allowed.Url("/R302")
                                                                      : "https://127.0.0.3:" + port;
                        std::string body;
                        if (file == "outer.mpd") body = DashManifest("", {"inner." + inner});
                        if (file == "outer.m3u8") body = HlsPlaylist({"inner." + inner});
                        if (file == "inner.mpd") {
                            body = DashManifest(base + "/init.mp4", {base + "/seg-1.m4s"});
                        }
                        if (file == "inner.m3u8") body = HlsPlaylist({base + "/seg-1.aac"});
                        if (body.empty()) return HttpAnswer{404, "text/plain", ""};
                        return HttpAnswer{200, "application/octet-stream", body};
                    }),
        "127.0.0.2");

    for (const char* outer : {"mpd", "m3u8"}) {
        for (const char* inner : {"mpd", "m3u8"}) {
            for (const char* form : {"plain", "redirect", "https"}) {
                const std::string url =
                    allowed.Url("/" + std::string(form) + "/" + inner + "/outer." + outer);
                SCOPED_TRACE(url);
                const std::size_t before = refused.Connections();
                const Played played = Play(url);
                EXPECT_FALSE(played.opened);
                EXPECT_EQ(refused.Connections(), before);
            }
        }
    }
    EXPECT_TRUE(refused.Requests().empty()) << refused.Requests().front();
}

// Opening a URL may read only so much, but real openings fit: a playlist
// with its first segments, an MP3 behind a large cover picture, a WebM.
TEST(GuardedSource, RealOpeningsFitTheOpenReadBudget) {
    AllowedNetworks only({"127.0.0.2/32"});
    Media& media = Media::Get();
    // 1200 x 1000 pixels of noise: a PNG of 3.6 MB ahead of the audio (kept
    // below what the open's 5 s deadline reads on a busy machine).
    const std::filesystem::path noise = media.dir() / "noise.png";
    ASSERT_TRUE(vcjuke::testing::RunFfmpeg({"-f", "rawvideo", "-pixel_format", "rgb24",
                                            "-video_size", "1200x1000", "-i", "/dev/urandom",
                                            "-frames:v", "1", noise.string()}));
    const std::filesystem::path covered =
        media.Make("covered.mp3",
                   {"-i", noise.string(), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                    "-disposition:v", "attached_pic", "-c:a", "libmp3lame", "-id3v2_version", "3"});
    ASSERT_GT(std::filesystem::file_size(covered), 3'500'000u);
    media.Make("tone.webm", {"-c:a", "libopus"});
    std::filesystem::create_directories(media.dir() / "hls");
    media.Make("hls/index.m3u8", {"-c:a", "aac", "-b:a", "256k", "-f", "hls", "-hls_time", "1",
                                  "-hls_playlist_type", "vod"});
    LoopbackHttp site(
        [&](const std::string& target) { return FileAnswer(media.dir() / target.substr(1)); },
        "127.0.0.2");
    for (const char* file : {"covered.mp3", "tone.webm", "hls/index.m3u8"}) {
        SCOPED_TRACE(file);
        const Played played = Play(site.Url("/") + file);
        EXPECT_TRUE(played.opened);
        EXPECT_GT(played.samples, 0u);
    }
}

// A file whose cover brings its opening close under the open read budget
// plays from a URL to its end, as it does from a file, although more of it
// than the budget is there to be read ahead while it opens; one whose cover
// is past the budget is refused at the open and plays nothing.
TEST(GuardedSource, CoversUpToTheOpenReadBudgetPlayWholePastItAreRefused) {
    AllowedNetworks only({"127.0.0.2/32"});
    Media& media = Media::Get();
    const auto cover = [&](const std::string& name, std::uint64_t bytes) {
        return media.PaddedJpeg(name, bytes).string();
    };
    constexpr std::uint64_t kBudget = NativeDecoder::kOpenReadBudget;
    constexpr std::uint64_t kMiB = 1 << 20;
    // 90 s of MP3 at 320 kbit/s after the cover: more than the socket
    // buffers between the proxy and the decoder hold, so reading ahead runs
    // past the budget.
    const std::filesystem::path audio = media.dir() / "long.mp3";
    testing::Ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=90", "-c:a", "libmp3lame", "-b:a", "320k",
                     audio.string()});
    const auto covered = [&](const std::string& name, const std::string& picture,
                             const std::string& format) {
        testing::Ffmpeg({"-i", audio.string(), "-i", picture, "-map", "0:a", "-map", "1:v", "-c",
                         "copy", "-disposition:v", "attached_pic", "-id3v2_version", "3",
                         "-movflags", "+faststart", "-f", format, (media.dir() / name).string()});
        return name;
    };
    const std::string under = cover("under.jpg", kBudget - 2 * kMiB);
    const std::string past = cover("past.jpg", kBudget + kMiB);

    struct Row {
        std::string file;
        bool plays;
    };
    const std::vector<Row> rows = {
        {covered("under.mp3", under, "mp3"), true},
        // The index, with the cover, ahead of the audio.
        {covered("under.m4a", under, "mp4"), true},
        {covered("past.mp3", past, "mp3"), false},
        {covered("past.m4a", past, "mp4"), false},
    };
    // Read once: an open asks for parts of a file more than once, and a
    // busy machine must not keep its first byte waiting.
    std::map<std::string, HttpAnswer> answers;
    for (const Row& row : rows) answers["/" + row.file] = FileAnswer(media.dir() / row.file);
    LoopbackHttp site([&](const std::string& target) { return answers.at(target); }, "127.0.0.2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::filesystem::path file = media.dir() / row.file;
        ASSERT_GT(std::filesystem::file_size(file), kBudget + kMiB);
        const Played played = Play(site.Url("/" + row.file));
        EXPECT_EQ(played.opened, row.plays);
        if (row.plays) {
            EXPECT_EQ(played.samples, Play(file.string(), SourceKind::kLocalFile).samples);
        } else {
            EXPECT_EQ(played.samples, 0u);
        }
    }
}

// A FLAC whose two cover pictures (15 and 14 MiB) come ahead of 25 s of its
// audio plays to its end over HTTPS as over HTTP and from the file: what its
// open holds leaves the worker the room to play.
TEST(GuardedSource, LargePicturesAheadOfTheAudioPlayToTheEndOverHttpsAsOverHttp) {
    Media& media = Media::Get();
    const std::filesystem::path flac = media.PicturesFlac();
    ASSERT_GT(std::filesystem::file_size(flac), 31u << 20);
    const std::size_t whole = Play(flac.string(), SourceKind::kLocalFile).samples;
    ASSERT_GT(whole, 0u);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        testing::MediaServer server(media.dir(), {.tls = tls});
        const Played played = Play(server.Url("/file/pictures.flac"));
        EXPECT_TRUE(played.opened);
        EXPECT_EQ(played.samples, whole);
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

// A URL as long as the bot takes reaches its server whole over HTTP (which
// FFmpeg sends to the fetch proxy as the whole URL) as over HTTPS (only its
// path and query), bytes it escapes counted as they are sent.
TEST(GuardedSource, AUrlAsLongAsTheBotTakesIsRequestedWhole) {
    Media& media = Media::Get();
    const std::string file = "/file/" + media.Source().filename().string();
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
    for (const bool tls : {false, true}) {
        testing::MediaServer server(media.dir(), {.tls = tls});
        for (const std::string& start :
             {server.Url(file + "?pad="), server.Url(file + "?name=" + accents + "&pad=")}) {
            const std::string url =
                start + std::string(vcjuke::kMaxUrlBytes - vcjuke::RequestUrl(start).size(), 'a');
            const std::string target = vcjuke::RequestUrl(url).substr(server.Url("").size());
            SCOPED_TRACE(url.substr(0, 60));
            EXPECT_TRUE(Open(url).ok());
            EXPECT_TRUE(vcjuke::testing::WaitUntil(
                [&] {
                    const std::vector<std::string> requests = server.Requests();
                    return std::find(requests.begin(), requests.end(), target) != requests.end();
                },
                std::chrono::seconds(10)));
        }
    }
}

}  // namespace
}  // namespace decoder
