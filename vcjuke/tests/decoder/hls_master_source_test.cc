// HLS master playlists by URL: one variant plays, the others are never
// fetched, a master of many variants opens, a master behind a media
// playlist's head is read as one, a refused playlist says why, and a
// playlist ends where its connection does when it states no length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "decoder/av_decoder.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using testing::Media;
using testing::MediaServer;

constexpr int kSeconds = 10;
constexpr int kVariants = 20;

// Variant k's bit rate: from 32 to 200 kbit/s.
int BitRateOf(int variant) {
    return 32 + variant * 168 / (kVariants - 1);
}

// 20 AAC variants of 10 s in 1 s TS segments, each under an AES-128 key of
// its own ("v<k>.m3u8", "v<k>-<n>.ts", "v<k>.key"), made once by one
// ffmpeg run; the directory they are in.
std::filesystem::path MakeVariants() {
    const std::filesystem::path dir = Media::Get().dir() / "hls-master";
    if (!std::filesystem::exists(dir)) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> args = {"-f", "lavfi", "-i",
                                         "sine=f=440:d=" + std::to_string(kSeconds) + ":r=44100"};
        for (int k = 0; k < kVariants; ++k) {
            const std::string name = "v" + std::to_string(k);
            std::string key(16, '\0');
            for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(k * 31 + i);
            std::ofstream(dir / (name + ".key"), std::ios::binary) << key;
            std::ofstream(dir / (name + ".keyinfo")) << name << ".key\n"
                                                     << (dir / (name + ".key")).string() << "\n";
            args.insert(args.end(),
                        {"-map", "0:a", "-ac", "2", "-c:a", "aac", "-b:a",
                         std::to_string(BitRateOf(k)) + "k", "-f", "hls", "-hls_time", "1",
                         "-hls_playlist_type", "vod", "-hls_key_info_file",
                         (dir / (name + ".keyinfo")).string(), "-hls_segment_filename",
                         (dir / (name + "-%d.ts")).string(), (dir / (name + ".m3u8")).string()});
        }
        testing::Ffmpeg(args);
    }
    return dir;
}

// A master naming the first `variants` variants ("master-<variants>.m3u8"),
// the highest bit rate in its middle.
std::filesystem::path MakeMaster(int variants) {
    const std::filesystem::path dir = MakeVariants();
    std::string master = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (int i = 0; i < variants; ++i) {
        const int k = i * 3 % variants;  // a permutation: 3 is prime to 8 and 20
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(BitRateOf(k) * 1000) +
                  ",CODECS=\"mp4a.40.2\"\nv" + std::to_string(k) + ".m3u8\n";
    }
    std::ofstream(dir / ("master-" + std::to_string(variants) + ".m3u8")) << master;
    return dir;
}

// Over HTTPS, where each fetch costs a handshake of its own: the variant of
// the highest bandwidth plays whole and faster than real time, and nothing
// of another variant is fetched, at open or after.
TEST(HlsMasterSource, PlaysOneVariantAndFetchesNothingOfTheOthers) {
    for (const int variants : {8, 20}) {
        SCOPED_TRACE(std::to_string(variants) + " variants");
        const std::filesystem::path dir = MakeMaster(variants);
        const int chosen = variants - 1;  // the highest bit rate
        const std::string master = "/file/master-" + std::to_string(variants) + ".m3u8";
        MediaServer server(dir, {.tls = true});
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(server.Url(master), SourceKind::kUrl).ok());
        const auto start = std::chrono::steady_clock::now();
        std::size_t samples = 0;
        while (true) {
            const AVDecoder::Samples s = dec->GetSamples();
            if (!s.error.empty()) break;
            samples += s.samples.size();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        dec->Free();
        const double seconds = static_cast<double>(samples) / (2 * 48000);
        EXPECT_NEAR(seconds, kSeconds, 0.2);
        // Real time at least: one variant decoded 14-17 times faster than
        // real time here (8 cores, busy), all 8 at once 2.2 times (and 0.5
        // of real time through the bot). The fetches below tell them apart.
        EXPECT_GE(seconds / took.count(), 1.0) << "took " << took.count() << " s";

        const std::string prefix = "/file/v" + std::to_string(chosen);
        const std::string last = prefix + "-" + std::to_string(kSeconds - 1) + ".ts";
        ASSERT_TRUE(vcjuke::testing::WaitUntil(
            [&] {
                const std::vector<std::string> paths = server.Requests();
                return std::find(paths.begin(), paths.end(), last) != paths.end();
            },
            10s));
        std::vector<std::string> others;
        for (const std::string& path : server.Requests()) {
            if (path != master && !path.starts_with(prefix + ".") &&
                !path.starts_with(prefix + "-")) {
                others.push_back(path);
            }
        }
        EXPECT_TRUE(others.empty())
            << others.size() << " fetches of other variants, the first "
            << (others.empty() ? "" : others.front()) << "; only " << prefix << " plays";
    }
}

// A master that starts as a media playlist: a media playlist's tags, then
// comments up to `padding` bytes, then a variant for each of `uris`, of
// bandwidths rising in that order.
std::string HiddenMaster(std::size_t padding, const std::vector<std::string>& uris) {
    std::string master = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    while (master.size() < padding) master += "# " + std::string(61, '-') + "\n";
    for (std::size_t i = 0; i < uris.size(); ++i) {
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string((i + 1) * 1000) +
                  ",CODECS=\"mp4a.40.2\"\n" + uris[i] + "\n";
    }
    return master;
}

std::vector<std::string> Playlists(const std::vector<std::string>& requests) {
    std::vector<std::string> playlists;
    for (const std::string& path : requests) {
        if (path.find(".m3u8") != std::string::npos) playlists.push_back(path);
    }
    return playlists;
}

// Wherever a master's variant lines stand behind a media playlist's head,
// and however late they come, one variant plays and no other variant's
// playlist is fetched (FFmpeg's HLS reader fetched all five).
TEST(HlsMasterSource, AMasterBehindAMediaPlaylistsHeadFetchesOneVariant) {
    const std::filesystem::path dir = MakeVariants();
    std::vector<std::string> uris;
    for (int k = 0; k < 5; ++k) uris.push_back("/file/v" + std::to_string(k) + ".m3u8");
    struct Row {
        const char* what;
        std::size_t padding;
        bool pause;  // the variant lines 1 s after the rest
    };
    for (const Row& row : {Row{"after 8 KiB of comments", 8 << 10, false},
                           Row{"after 64 KiB of comments", 64 << 10, false},
                           Row{"after 3 KiB and a pause", 3 << 10, true}}) {
        SCOPED_TRACE(row.what);
        const std::string name = "hidden-" + std::to_string(row.padding) + ".m3u8";
        const std::string master = HiddenMaster(row.padding, uris);
        std::ofstream(dir / name) << master;
        const std::string path =
            row.pause ? "/pause/" + name + "?at=" + std::to_string(master.find("#EXT-X-STREAM"))
                      : "/file/" + name;
        MediaServer server(dir);
        const testing::Played played = testing::PlayToEnd(server.Url(path), SourceKind::kUrl);
        EXPECT_TRUE(played.opened);
        EXPECT_NEAR(static_cast<double>(played.samples) / (2 * 48000), kSeconds, 0.2);
        const std::string last = "/file/v4-" + std::to_string(kSeconds - 1) + ".ts";
        EXPECT_TRUE(vcjuke::testing::WaitUntil(
            [&] {
                const std::vector<std::string> paths = server.Requests();
                return std::find(paths.begin(), paths.end(), last) != paths.end();
            },
            10s));
        EXPECT_EQ(Playlists(server.Requests()), (std::vector<std::string>{path, uris.back()}));
    }
}

// Masters that hide three masters each, five levels deep (121 of them): the
// play is refused once the first names a master, two fetches in all, where
// FFmpeg's HLS reader fetched every master and every name they hold.
TEST(HlsMasterSource, HiddenMastersNamingHiddenMastersAreRefusedAfterTwoFetches) {
    const std::filesystem::path dir = Media::Get().dir() / "hls-nested";
    std::filesystem::create_directories(dir);
    // "n.m3u8" names "n0.m3u8" to "n2.m3u8", each of those three more, and so on.
    const std::function<void(const std::string&, int)> write = [&](const std::string& stem,
                                                                   int levels) {
        std::vector<std::string> uris;
        for (int i = 0; i < 3; ++i) uris.push_back(stem + std::to_string(i) + ".m3u8");
        std::ofstream(dir / (stem + ".m3u8")) << HiddenMaster(stem == "n" ? 64 << 10 : 1024, uris);
        if (levels == 1) return;
        for (int i = 0; i < 3; ++i) write(stem + std::to_string(i), levels - 1);
    };
    write("n", 5);
    MediaServer server(dir);
    auto dec = AVDecoder::Create();
    dec->Init();
    const AVDecoder::Status status = dec->Open(server.Url("/file/n.m3u8"), SourceKind::kUrl);
    dec->Free();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.reason, "the master playlist names another master playlist");
    const std::vector<std::string> requests = server.Requests();
    EXPECT_LE(requests.size(), 10u) << "the last " << (requests.empty() ? "" : requests.back());
}

// A live media playlist without a segment yet, which is a master when
// FFmpeg's HLS reader fetches it again: the play is refused and no variant
// is fetched.
TEST(HlsMasterSource, APlaylistThatIsAMasterWhenFetchedAgainIsRefused) {
    const std::filesystem::path dir = MakeVariants();
    std::ofstream(dir / "live-empty.m3u8")
        << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    std::ofstream(dir / "live-master.m3u8")
        << HiddenMaster(0, {"/file/v0.m3u8", "/file/v1.m3u8", "/file/v2.m3u8"});
    const std::string path = "/flip/live-master.m3u8?first=live-empty.m3u8";
    MediaServer server(dir);
    auto dec = AVDecoder::Create();
    dec->Init();
    const AVDecoder::Status status = dec->Open(server.Url(path), SourceKind::kUrl);
    dec->Free();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.reason, "a later fetch for the playlist gave a master playlist");
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{path, path}));
}

// A live playlist plays on through its reloads, each fetched afresh by
// FFmpeg's HLS reader and judged whole.
TEST(HlsMasterSource, ALivePlaylistPlaysOnThroughItsReloads) {
    const std::filesystem::path dir = MakeVariants();
    MediaServer server(dir);
    const testing::Played played =
        testing::PlayToEnd(server.Url("/grow/v0.m3u8"), SourceKind::kUrl);
    EXPECT_TRUE(played.opened);
    EXPECT_NEAR(static_cast<double>(played.samples) / (2 * 48000), kSeconds, 0.2);
    const std::vector<std::string> playlists = Playlists(server.Requests());
    EXPECT_GE(playlists.size(), 5u);  // 3, 5, 7, 9 and all 11 segments
    EXPECT_EQ(std::count(playlists.begin(), playlists.end(), "/grow/v0.m3u8"),
              static_cast<std::ptrdiff_t>(playlists.size()));
}

// A refused playlist says why, in the bot's words rather than FFmpeg's
// "Invalid data found when processing input".
TEST(HlsMasterSource, ARefusedPlaylistSaysWhy) {
    const std::filesystem::path dir = MakeMaster(8);
    const std::string variant = "#EXT-X-STREAM-INF:BANDWIDTH=1\n/file/v0.m3u8\n";
    struct Row {
        const char* what;
        std::string playlist;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"a master past its bound", "#EXTM3U\n" + variant + std::string(256 << 10, '#') + "\n",
         "the master playlist is larger than 256 KiB"},
        {"a playlist past its bound",
         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + std::string(4 << 20, '#') + "\n",
         "the playlist is larger than 4 MiB"},
        {"a master naming a master",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/file/master-8.m3u8\n",
         "the master playlist names another master playlist"},
        {"no variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
         "the master playlist names no variant"},
        {"only video", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1.4d401e\"\nv.m3u8\n",
         "no variant of the master playlist has audio the bot decodes"},
        {"a URI of another scheme", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n",
         "the master playlist names a playlist that is no http(s) URL"},
    };
    MediaServer server(dir);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        const std::string name = "why-" + std::to_string(i) + ".m3u8";
        std::ofstream(dir / name) << rows[i].playlist;
        auto dec = AVDecoder::Create();
        dec->Init();
        const AVDecoder::Status status = dec->Open(server.Url("/file/" + name), SourceKind::kUrl);
        dec->Free();
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.reason, rows[i].reason);
    }
}

// A playlist read whole, the first fetch of a media playlist or a master
// or a live playlist's reload, ends with its connection when it states no
// length (FFmpeg's HTTP reader reports that end as an I/O error, and every
// such playlist was refused), and is still refused when it falls short of
// the length it states; over HTTP and HTTPS alike.
TEST(HlsMasterSource, APlaylistEndsWithItsConnectionUnlessItStatesALength) {
    const std::filesystem::path dir = MakeMaster(8);
    struct Row {
        const char* what;
        const char* path;
        bool opens;
        double seconds;  // played, when it opens
    };
    const std::vector<Row> rows = {
        {"a media playlist without a length", "/close/v0.m3u8", true, kSeconds},
        {"a media playlist short of its length", "/short/v0.m3u8", false, 0},
        {"a master without a length", "/close/master-8.m3u8", true, kSeconds},
        {"a master short of its length", "/short/master-8.m3u8", false, 0},
        // The first load lists 3 segments; a refused reload ends the source.
        {"reloads without a length", "/grow/v0.m3u8?reloads=close", true, kSeconds},
        {"reloads short of their length", "/grow/v0.m3u8?reloads=short", true, 3},
    };
    for (const bool tls : {false, true}) {
        MediaServer server(dir, {.tls = tls});
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (tls ? " over HTTPS" : " over HTTP"));
            auto dec = AVDecoder::Create();
            dec->Init();
            const AVDecoder::Status status = dec->Open(server.Url(row.path), SourceKind::kUrl);
            std::size_t samples = 0;
            while (status.ok()) {
                const AVDecoder::Samples s = dec->GetSamples();
                if (!s.error.empty()) break;
                samples += s.samples.size();
            }
            dec->Free();
            EXPECT_EQ(status.ok(), row.opens) << status.reason;
            if (!row.opens) {
                EXPECT_EQ(status.reason, "Input/output error");
            }
            EXPECT_NEAR(static_cast<double>(samples) / (2 * 48000), row.seconds, 0.2);
        }
    }
}

}  // namespace
}  // namespace decoder
