// The mixer's arithmetic. Expected values were worked out independently in
// single precision, one rounding per operation.
#include "playback/mixing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vcjuke::mixing {
namespace {

// The expected values fit log2(1 + i/100): step 50 gives log2(1.5), about 0.585, and step 99 gives
// log2(1.99), about 0.9928. The strict rise over the whole table means no two volume steps sound
// alike.
TEST(VolumeCurveTest, LogarithmicFromSilenceToNearlyFull) {
    const auto& curve = VolumeCurve();
    EXPECT_EQ(curve[0], 0.0f);
    EXPECT_FLOAT_EQ(curve[50], 0.5849625f);
    EXPECT_FLOAT_EQ(curve[99], 0.9927684f);
    for (int i = 1; i < kVolumeSteps; ++i) EXPECT_LT(curve[i - 1], curve[i]) << i;
    EXPECT_EQ(&VolumeCurve(), &curve);  // made once
}

// One call of TrackGain and its result. The name becomes part of the generated test name, so it
// must be unique and hold only characters GoogleTest accepts there.
struct GainCase {
    const char* name;
    int64_t volume;
    bool ducking;
    int64_t duckers;
    int64_t duckingVolume;
    float expected;
};

class TrackGainTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(TrackGainTest, Factor) {
    const GainCase& c = GetParam();
    EXPECT_FLOAT_EQ(TrackGain(c.volume, c.ducking, c.duckers, c.duckingVolume), c.expected);
}

// Volumes outside 0 to 99 mean full gain, so -1 and 1000000 both give 1.0. Ducking needs both the
// switch and at least one ducker, and its volume is a plain percentage on top of the curve:
// 0.5849625 x 50/100 = 0.2924812. The number of duckers does not matter: two at 50 still give 0.5,
// not 0.25.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackGainTest,
    ::testing::Values(GainCase{"volume99", 99, false, 0, 50, 0.9927684f},
                      GainCase{"volume100IsFull", 100, false, 0, 50, 1.0f},
                      GainCase{"negativeIsFull", -1, false, 0, 50, 1.0f},
                      GainCase{"hugeIsFull", 1000000, false, 0, 50, 1.0f},
                      GainCase{"volume0Mutes", 0, false, 0, 50, 0.0f},
                      GainCase{"volume50", 50, false, 0, 50, 0.5849625f},
                      GainCase{"duckedByTalker", 50, true, 1, 50, 0.2924812f},
                      GainCase{"duckingOnNobodyTalks", 50, true, 0, 50, 0.5849625f},
                      GainCase{"duckingOffTalkers", 50, false, 3, 50, 0.5849625f},
                      GainCase{"duckedFullVolume", 100, true, 2, 50, 0.5f},
                      GainCase{"duckedToSilence", 100, true, 1, 0, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Casting a float to int16_t is undefined when the value does not fit, and NaN fits nowhere, so
// ToSample has to settle those inputs itself; NaN is pinned to the lowest sample. FirstSample
// scales and then truncates the same way: -3 x 0.5 = -1.5 becomes -1.
TEST(SampleTest, TruncatesTowardZeroAndLimits) {
    EXPECT_EQ(ToSample(1.9f), 1);
    EXPECT_EQ(ToSample(-1.9f), -1);
    EXPECT_EQ(ToSample(32767.9f), 32767);
    EXPECT_EQ(ToSample(40000.0f), 32767);
    EXPECT_EQ(ToSample(-32768.0f), -32768);
    EXPECT_EQ(ToSample(-40000.0f), -32768);
    EXPECT_EQ(ToSample(NAN), -32768);
    EXPECT_EQ(FirstSample(1000, 0.5f), 500);
    EXPECT_EQ(FirstSample(-3, 0.5f), -1);
    EXPECT_EQ(FirstSample(-32768, 1.0f), -32768);
    EXPECT_EQ(FirstSample(12345, 0.0f), 0);
}

struct BlendCase {
    int16_t current;
    int16_t sample;
    float gain;
    int16_t expected;
};

// Blending is not plain addition: 10000 and 10000 give 16947, and 10000 with -10000 gives 3050
// instead of 0. The gain applies to the new sample alone: 20000 x 0.5849625 is about 11699, which
// is blended with the unscaled 5000. The results are exact, so a change in rounding or operation
// order shows up here.
TEST(SampleTest, BlendOfTwoSources) {
    const BlendCase cases[] = {
        {0, 0, 1.0f, -1},                // two silent sources
        {32767, 32767, 1.0f, 32767},     // 32769 before limiting
        {-32768, -32768, 1.0f, -32767},  //
        {0, 10000, 1.0f, 9999},          //
        {0, -10000, 1.0f, -10000},       //
        {10000, 10000, 1.0f, 16947},     //
        {-10000, -10000, 1.0f, -16948},  //
        {10000, -10000, 1.0f, 3050},     //
        {5000, 20000, 0.5849625f, 14913},
        {-20000, 30000, 0.2924812f, -5871},
    };
    for (const BlendCase& c : cases) {
        EXPECT_EQ(BlendSample(c.current, c.sample, c.gain), c.expected)
            << c.current << " + " << c.sample << " x " << c.gain;
    }
}

}  // namespace
}  // namespace vcjuke::mixing
