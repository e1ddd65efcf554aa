/*
 * Checks the audio statistics with made-up datagrams and explicit times, so no test waits for a
 * clock. Each test feeds blocks through Add and then reads the levels, counters or JSON for a
 * chosen moment. The numbers rest on 48000 frames a second, with two 16-bit samples, or four
 * bytes, to a frame.
 */
#include "audio_stats.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace standin {
namespace {

using test::Pcm;

TEST(AudioStats, LevelsOverTheTrailingSecond) {
    AudioStats stats;
    // Half scale for 0.1 s, then silence: RMS and peak both reflect the loud part.
    EXPECT_TRUE(stats.Add(Pcm(4800, 16384), 10.0, true));
    EXPECT_TRUE(stats.Add(Pcm(4800, 0), 10.1, true));
    const auto level = stats.LastSecond(10.5);
    ASSERT_TRUE(level.receiving);
    EXPECT_NEAR(level.peak, 0.5, 1e-9);
    // Half of the samples are at 0.5 and half at 0, so the mean square is 0.25 / 2 and its root
    // 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(level.rms, 0.5 / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(AudioStats::Dbfs(level.peak).get<double>(), -6.0, 0.05);
    EXPECT_DOUBLE_EQ(stats.seconds(), 0.2);

    // A second later nothing is recent: silence means no datagrams.
    EXPECT_FALSE(stats.LastSecond(11.2).receiving);
    // The logarithm of zero has no finite value, so null stands for it.
    EXPECT_TRUE(AudioStats::Dbfs(0).is_null());
}

TEST(AudioStats, NegativeFullScaleAndZeroRunsAcrossDatagrams) {
    AudioStats stats;
    stats.Add(Pcm(10, -32768), 1.0, true);
    stats.Add(Pcm(100, 0), 1.01, true);
    stats.Add(Pcm(50, 0), 1.02, true);
    const auto json = stats.ToJson(1.05);
    // -32768 / 32768 is exactly full scale; this value has no positive counterpart in 16 bits.
    EXPECT_DOUBLE_EQ(json["last_second_peak"].get<double>(), 1.0);
    EXPECT_EQ(json["zero_run_samples"], 300);  // 150 frames of two samples
    EXPECT_EQ(json["longest_zero_run_samples"], 300);
    stats.Add(Pcm(1, 5), 1.03, true);
    // One frame that is not zero ends the current run.
    EXPECT_EQ(stats.ToJson(1.05)["zero_run_samples"], 0);
}

TEST(AudioStats, PartialFramesAndDisconnectedAudio) {
    AudioStats stats;
    // 1501 bytes are 375 whole frames and one byte over: Add returns false and a violation is
    // counted, yet the whole frames still count as audio below.
    EXPECT_FALSE(stats.Add(std::string(1501, '\1'), 1.0, true));
    EXPECT_EQ(stats.violations(), 1u);
    EXPECT_EQ(stats.bytes(), 1501u);
    stats.Add(Pcm(48000, 1), 2.0, false);
    const auto json = stats.ToJson(2.0);
    EXPECT_DOUBLE_EQ(json["seconds"].get<double>(), (375.0 + 48000) / 48000);
    // The second block was added with false, so its 48000 frames count in "seconds" but not here.
    EXPECT_DOUBLE_EQ(json["spoken_seconds"].get<double>(), 375.0 / 48000);
}

}  // namespace
}  // namespace standin
