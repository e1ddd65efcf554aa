// HLS master playlists by URL: one variant plays, the others are never
// fetched, and a master of many variants opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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
// ffmpeg run, and a master naming the first `variants` of them
// ("master-<variants>.m3u8"), the highest bit rate in its middle.
std::filesystem::path MakeMaster(int variants) {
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

}  // namespace
}  // namespace decoder
