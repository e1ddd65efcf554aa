// Decoding as fast as it can be stays below what the bot ends a worker for
// (worker_watchdog.h): the watch ends only workers that do more than
// decoding.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decoder/av_decoder.h"
#include "decoder/worker_watchdog.h"
#include "test_support.h"

namespace decoder {
namespace {

namespace fs = std::filesystem;
using testing::Media;

constexpr int kSeconds = 300;

TEST(WorkerWatch, AWorkerDecodingALongFileAtFullSpeedWithASeekIsNotEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    for (const Case& c : {Case{"long.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
                          Case{"long.flac", {"-c:a", "flac"}}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = Media::Get().dir() / c.name;
        std::vector<std::string> args = {
            "-f",  "lavfi",
            "-i",  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(kSeconds),
            "-ac", "2"};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(file.string());
        testing::Ffmpeg(args);

        testing::LogCapture log;
        auto d = AVDecoder::Create();
        d->Init();
        ASSERT_TRUE(d->Open(file.string(), SourceKind::kLocalFile).ok());
        // Half of it, back to the start, then all of it: one and a half
        // times the file, as fast as the worker decodes.
        std::size_t samples = 0;
        bool seeked = false;
        for (AVDecoder::Samples s; (s = d->GetSamples()).error.empty();) {
            samples += s.samples.size();
            if (!seeked && samples >= std::size_t{kSeconds} / 2 * 48000 * 2) {
                d->Seek(0);
                seeked = true;
            }
        }
        d->Free();
        EXPECT_TRUE(seeked);
        EXPECT_GE(samples, std::size_t{kSeconds} * 3 / 2 * 48000 * 2 * 99 / 100)
            << "the worker was ended before the end";
        EXPECT_FALSE(log.Contains(" ended: ")) << "the bot ended the worker";
    }
}

}  // namespace
}  // namespace decoder
