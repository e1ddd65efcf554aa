/*
 * Checks the codec and format lists, the two status lines and the switch of FFmpeg's log level.
 */
#include "decoder/ffmpeg_setup.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace decoder {
namespace {

TEST(FFmpegSetup, ListsCodecsAndFormatsAndStaysQuiet) {
    Init();
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
    // Lower bounds rather than exact counts, which vary with how FFmpeg was built.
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
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FFmpeg/avcodec v" + std::to_string(AVCodecVersion()) + "; license: " +
                            AVCodecLicense() + "; " + std::to_string(Codecs().size()) + " codecs");
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(FFmpeg/avformat v\d+; license: .+; \d+ formats)")))
        << lines[1];
    // The minor and micro numbers fill the low 16 bits: 59 << 16 is 3866624, and shifting back
    // drops them.
    EXPECT_EQ(AVFormatVersion() >> 16, 59u);  // the integer FFmpeg reports, major in bits 16+
}

TEST(FFmpegSetup, EnableLoggingTurnsOnDebugOutput) {
    EnableLogging();
    EXPECT_EQ(av_log_get_level(), 48);
    // The level is global to the process and would otherwise stay at debug for tests run after
    // this one.
    av_log_set_level(AV_LOG_QUIET);
}

}  // namespace
}  // namespace decoder
