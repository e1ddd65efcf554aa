/*
 * Encodes 60 ms blocks of stereo samples into Opus packets and decodes them again with libopus to
 * see whether the signal survives. Init has to succeed before EncodeTo can work, and each result
 * carries a success flag and the number of bytes written. Silence and refused inputs are tested
 * separately.
 */
#include "opus/encoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <vector>

namespace opus {
namespace {

// Counts the samples of both channels, 2880 frames times 2. Calls that take frames are therefore
// given half of it.
constexpr int kTickSamples = 5760;  // 60 ms of 48 kHz stereo

// Samples alternate left and right, with a different pitch and loudness on each side, so swapped
// channels would not match. The offset, in frames, lets consecutive blocks join without a jump in
// the wave.
std::vector<int16_t> Tone(int frames, int offset) {
    std::vector<int16_t> s(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        double t = (offset + i) / 48000.0;
        s[2 * i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * t));
        s[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 660 * t));
    }
    return s;
}

TEST(EncoderTest, SixtyMillisecondPacketsDecodeBackToTheSignal) {
    Encoder encoder;
    ASSERT_TRUE(encoder.Init());
    int error = 0;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(48000, 2, &error), opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);

    constexpr int kPackets = 20;
    std::vector<int16_t> input, output;
    std::vector<uint8_t> packet(4000);
    for (int p = 0; p < kPackets; ++p) {
        std::vector<int16_t> tick = Tone(kTickSamples / 2, p * kTickSamples / 2);
        input.insert(input.end(), tick.begin(), tick.end());
        Encoder::Result r = encoder.EncodeTo(tick, packet);
        ASSERT_TRUE(r.ok);
        EXPECT_GT(r.count, 100);
        EXPECT_LT(r.count, 1000);  // about 490 bytes at 65536 bit/s
        std::vector<int16_t> pcm(kTickSamples);
        int frames = opus_decode(decoder.get(), packet.data(), static_cast<opus_int32>(r.count),
                                 pcm.data(), kTickSamples / 2, 0);
        ASSERT_EQ(frames, kTickSamples / 2);
        output.insert(output.end(), pcm.begin(), pcm.end());
    }
    // Compare after the codec's delay (lookahead plus decoder delay), skipping the start-up.
    double best = 0;
    // The delay is counted in frames, so it is doubled as a sample index. Sums start at sample
    // 9600, which is 100 ms in, and the best ratio of all tried delays counts. The floor of 1.0
    // prevents a division by zero on a perfect match.
    for (int delay = 0; delay < 1000; ++delay) {
        double signal = 0, noise = 0;
        for (std::size_t i = 48000 / 10 * 2; i + 2 * delay < output.size(); ++i) {
            double want = input[i];
            double got = output[i + 2 * delay];
            signal += want * want;
            noise += (want - got) * (want - got);
        }
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1.0)));
    }
    EXPECT_GT(best, 15.0) << "signal-to-noise in dB";
}

TEST(EncoderTest, SilenceEncodesShort) {
    Encoder encoder;
    ASSERT_TRUE(encoder.Init());
    std::vector<int16_t> silence(kTickSamples, 0);
    std::vector<uint8_t> packet(4000);
    Encoder::Result r = encoder.EncodeTo(silence, packet);
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.count, 0);
    EXPECT_LT(r.count, 50);
}

TEST(EncoderTest, RefusesWhatOpusCannotEncode) {
    Encoder encoder;
    std::vector<int16_t> tick(kTickSamples, 0);
    std::vector<uint8_t> packet(4000);
    EXPECT_FALSE(encoder.EncodeTo(tick, packet).ok) << "not made yet";
    ASSERT_TRUE(encoder.Init());
    // At 48 kHz, 2500 frames last about 52 ms, between the 40 and 60 ms sizes.
    std::vector<int16_t> illegal(5000, 0);  // 2500 frames is no Opus frame size
    Encoder::Result r = encoder.EncodeTo(illegal, packet);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(encoder.EncodeTo({}, packet).ok);
    EXPECT_FALSE(encoder.EncodeTo(tick, {}).ok);
    EXPECT_FALSE(encoder.EncodeTo(std::vector<int16_t>(5761, 0), packet).ok) << "odd count";
}

}  // namespace
}  // namespace opus
