/*
 * Tests FFmpeg's setup: the codec and format lists, the two status lines in the log, and where
 * FFmpeg's own messages go. For the last, a broken file is opened before and after logging is
 * enabled, with standard error diverted to a file and the log collected across both runs. FFmpeg's
 * log level is shared by the whole process, so the order of these steps matters.
 */
#include "decoder/ffmpeg_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "decoder/av_decoder.h"
#include "support/wait_until.h"
#include "test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace decoder {
namespace {

using namespace std::chrono_literals;

TEST(FFmpegSetup, ListsCodecsAndFormatsAndStaysQuiet) {
    Init();
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
    EXPECT_GT(Codecs().size(), 100u);
    EXPECT_GT(Formats().size(), 50u);
    EXPECT_NE(std::find(Codecs().begin(), Codecs().end(), "FLAC (Free Lossless Audio Codec)"),
              Codecs().end());
    EXPECT_NE(std::find(Formats().begin(), Formats().end(), "Ogg Opus"), Formats().end());
}

TEST(FFmpegSetup, StatusWritesTwoLinesWithPlainVersionNumbers) {
    testing::LogCapture log;
    FFmpegStatus();
    auto lines = log.Lines();
    // Fatal, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FFmpeg/avcodec v" + std::to_string(AVCodecVersion()) + "; license: " +
                            AVCodecLicense() + "; " + std::to_string(Codecs().size()) + " codecs");
    // Digits must run straight to the semicolon, so a dotted version such as 59.1.0 fails.
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(FFmpeg/avformat v\d+; license: .+; \d+ formats)")))
        << lines[1];
    EXPECT_EQ(AVFormatVersion() >> 16, 59u);  // the integer FFmpeg reports, major in bits 16+
}

// Everything written to standard error while the object lives.
class StderrCapture {
public:
    // Swaps the descriptor rather than the stream, so writes that bypass stdio are caught too.
    StderrCapture() : file_(testing::Media::Get().dir() / "stderr.txt") {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { Restore(); }
    // Ends the capture: later writes go to the real standard error.
    std::string Text() {
        Restore();
        auto bytes = testing::ReadBytes(file_);
        return {bytes.begin(), bytes.end()};
    }

private:
    void Restore() {
        // Text() has already restored by the time the destructor runs; -1 marks that.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

std::string OpenBrokenFileAndCaptureStderr() {
    auto junk = testing::Media::Get().dir() / "broken.mp3";
    // The explicit length 10 keeps the zero bytes. The temporary stream closes at the end of the
    // statement, so the file is complete before it is opened.
    std::ofstream(junk, std::ios::binary)
        << std::string("ID3\x03\0\0\0\0\0\x7f", 10) << std::string(3000, '\x55');
    StderrCapture capture;
    auto dec = AVDecoder::Create();
    dec->Init();
    dec->Open(junk.string(), SourceKind::kLocalFile);
    // Freed before the text is read, so output from the teardown counts as well.
    dec->Free();
    return capture.Text();
}

// What FFmpeg writes in a worker reaches the process log as that worker's
// lines, never the bot's standard error.
TEST(FFmpegSetup, FFmpegWritesNothingUntilLoggingIsEnabled) {
    Init();
    testing::LogCapture log;
    EXPECT_EQ(OpenBrokenFileAndCaptureStderr(), "");
    EnableLogging();
    EXPECT_EQ(av_log_get_level(), 48);
    EXPECT_EQ(OpenBrokenFileAndCaptureStderr(), "") << "a worker wrote to the bot's stderr";
    const std::regex workerLine(R"(decoder worker ([0-9]+): .*)");
    // Reads the log afresh on each call; repeated lines of one worker collapse into one entry.
    const auto workerPids = [&] {
        std::set<std::string> pids;
        std::smatch match;
        for (const std::string& line : log.Lines()) {
            if (std::regex_match(line, match, workerLine)) pids.insert(match[1]);
        }
        return pids;
    };
    EXPECT_TRUE(vcjuke::testing::WaitUntil([&] { return !workerPids().empty(); }, 20s))
        << "FFmpeg's lines did not reach the log";
    // The log also covers the first open, so a line from its worker would make this 2.
    EXPECT_EQ(workerPids().size(), 1u) << "only the worker with logging on wrote";
    // The checks above are non-fatal, so this reset runs even when one fails.
    av_log_set_level(AV_LOG_QUIET);
}

}  // namespace
}  // namespace decoder
