// Decoding as fast as it can be, or in real time on a processor that busy
// loops overload, stays below what the bot ends a worker for
// (worker_watchdog.h): the watch ends only workers that do more than
// decoding.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "busy_cpu.h"
#include "decoder/av_decoder.h"
#include "decoder/worker_watchdog.h"
#include "test_support.h"

namespace decoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Media;

constexpr int kSeconds = 300;

// A worker's CPU time judged second by second over a minute: what it used
// within the window, and nothing else, ends it.
TEST(WorkerWatch, AWorkerIsEndedOnlyForTheCpuItUsedWithinTheWindow) {
    struct Case {
        const char* name;
        double (*usedInSecond)(int second);  // from 1 on
        int endedAt;                         // the second it is ended at; 0: never
    };
    const Case cases[] = {
        {"real time at 42 ms a second", [](int) { return 0.042; }, 0},
        {"an open of 0.9 s, then real time", [](int s) { return s == 1 ? 0.9 : 0.004; }, 0},
        {"just under half a core", [](int) { return 0.49; }, 0},
        {"9.5 s in every 20 s",
         [](int s) { return (s - 1) % 20 < 9    ? 1
                            : (s - 1) % 20 == 9 ? 0.5
                                                : 0; }, 0},
        {"a little over half a core", [](int) { return 0.55; }, 19},
        {"one spinning thread", [](int) { return 1.0; }, 11},
        {"three spinning threads", [](int) { return 3.0; }, 4},
        {"two bursts of 6 s, 8 s apart", [](int s) { return (s <= 6 || s >= 15) ? 1.0 : 0.0; }, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = WorkerCpuWindow::Clock::time_point{};
        WorkerCpuWindow window(start);
        double used = 0;
        int endedAt = 0;
        for (int second = 1; second <= 60 && endedAt == 0; ++second) {
            used += c.usedInSecond(second);
            if (window.Add(start + std::chrono::seconds(second), used) >
                static_cast<double>(kMaxWorkerCpu.count())) {
                endedAt = second;
            }
        }
        EXPECT_EQ(endedAt, c.endedAt);
    }
}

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

// Sources played at the mixer's pace on a processor shared with many busy
// loops (nice 0, as the bot) spend far longer waiting for it than running:
// the load others make ends none of them, and each plays to its end.
TEST(WorkerWatch, DecodersBesideBusyLoopsAreNotEndedForTheTimeTheyWaitForAProcessor) {
    // Costly ones: many samples a second to decode and to resample. Longer
    // than the watch's window, which the test's length is bound by.
    const auto seconds = kWorkerCpuWindow + 5s;
    const std::string tone =
        "sine=frequency=440:sample_rate=192000:duration=" + std::to_string(seconds.count());
    struct Case {
        const char* name;
        std::vector<std::string> codec;
    };
    const Case cases[] = {
        {"hires.flac", {"-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}},
        {"hires.tta", {"-c:a", "tta"}},
        {"hires.wv", {"-c:a", "wavpack", "-sample_fmt", "s32p", "-compression_level", "3"}},
    };
    std::vector<fs::path> files;
    for (const Case& c : cases) {
        files.push_back(Media::Get().dir() / c.name);
        std::vector<std::string> args = {"-f", "lavfi", "-i", tone, "-ac", "6"};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(files.back().string());
        testing::Ffmpeg(args);
    }

    testing::LogCapture log;
    // Opened before the load: it is on playing, not on starting workers.
    std::vector<std::shared_ptr<AVDecoder>> decoders;
    for (const fs::path& file : files) {
        decoders.push_back(AVDecoder::Create());
        decoders.back()->Init();
        ASSERT_TRUE(decoders.back()->Open(file.string(), SourceKind::kLocalFile).ok());
    }
    const testing::BusyCpu busy;
    std::vector<std::unique_ptr<testing::CollectingConsumer>> sinks;
    for (const auto& decoder : decoders) {
        sinks.push_back(std::make_unique<testing::CollectingConsumer>());
        sinks.back()->SetPace(10ms);  // one 10 ms block at a time, as the mixer
        ASSERT_TRUE(decoder->Stream(*sinks.back(), {}).error.empty());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        // The ceiling only catches a hang.
        ASSERT_TRUE(sinks[i]->WaitEnd(4 * seconds));
        EXPECT_GE(sinks[i]->Samples().size(),
                  static_cast<std::size_t>(seconds.count()) * 48000 * 2 * 99 / 100)
            << "the source ended early";
    }
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(" ended: "), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace decoder
