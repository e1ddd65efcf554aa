// What reaches the plug-in: a played file arrives as the exact samples the
// ffmpeg CLI decodes, framed as the plug-in expects.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "audio_framing.h"
#include "playback_fixture.h"

namespace vcjuke::testing {
namespace {

using namespace std::chrono_literals;

// Copies the bytes as they are, so the s16le file must match the host's byte order. An odd last
// byte is dropped, and a file that cannot be opened gives an empty vector, which the caller has to
// check.
std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

class PcmTest : public PlaybackFixture {};

TEST_F(PcmTest, PlayedFileReachesThePluginSampleExactInThirteenDatagramsPerTick) {
    const std::string store = bot_->StoreDir();
    std::filesystem::create_directories(store);
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=frequency=523:sample_rate=44100:duration=1",
                        "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", store + "/song.mp3"}));
    // The CLI also resamples from 44100 to 48000 Hz, so the comparison covers the player's
    // resampling as well as its MP3 decoding.
    const std::string reference = dir_.path() + "/song.raw";
    ASSERT_TRUE(
        Ffmpeg({"-i", store + "/song.mp3", "-f", "s16le", "-ar", "48000", "-ac", "2", reference}));
    const std::vector<int16_t> expected = ReadSamples(reference);
    // Samples are counted per channel, so 48000 of them are half a second of stereo. This keeps a
    // nearly empty reference from making the comparison meaningless.
    ASSERT_GT(expected.size(), 48000u);

    auto item = std::make_shared<MediaInfo>();
    item->UUID = NewUuid();
    item->Path = "song.mp3";
    instance_->SetVolume(100);  // gain 1.0
    ASSERT_TRUE(instance_->Play(item, nullptr));

    // The greeting comes before the audio and must be taken off first, or its bytes would shift
    // all samples that follow.
    auto hello = plugin_.Receive(2s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::string(hello->begin(), hello->end()), kHelloDatagram);

    // One millisecond is 48 frames x 2 channels x 2 bytes = 192 bytes, so the expected 19200 bytes
    // are a 100 ms tick.
    const std::size_t tickBytes = static_cast<std::size_t>(instance_->SampleInterval) * 192;
    ASSERT_EQ(tickBytes, 19200u);
    // Collecting ends once nothing arrives for 500 ms, five times the length of a tick.
    std::vector<std::vector<uint8_t>> datagrams;
    while (auto datagram = plugin_.Receive(500ms)) datagrams.push_back(std::move(*datagram));

    std::vector<uint8_t> payload;
    std::size_t inTick = 0;
    std::vector<std::size_t> sizes;
    int fullTicks = 0;
    // Datagram boundaries are checked while the payload is joined. A tick is complete when its
    // sizes add up to exactly 19200, and full framing means 12 x 1500 + 1200. Sizes that run past
    // a tick's end stop the test.
    for (const auto& d : datagrams) {
        sizes.push_back(d.size());
        payload.insert(payload.end(), d.begin(), d.end());
        inTick += d.size();
        ASSERT_LE(inTick, tickBytes);
        if (inTick == tickBytes) {
            const std::vector<std::size_t> full(12, 1500);
            if (sizes.size() == 13 && std::equal(full.begin(), full.end(), sizes.begin()) &&
                sizes.back() == 1200) {
                ++fullTicks;
            }
            inTick = 0;
            sizes.clear();
        }
    }
    EXPECT_EQ(inTick, 0u) << "a tick was cut short";
    // One second of sound makes about ten ticks; nine leaves room at the ends.
    EXPECT_GE(fullTicks, 9);

    std::vector<int16_t> got(payload.size() / 2);
    std::memcpy(got.data(), payload.data(), got.size() * 2);
    // Only the last partial block and the resampler's tail may differ.
    const std::size_t common = std::min(got.size(), expected.size()) - 2 * 960;
    // Starting at common stands for "no difference found". The 2 x 960 samples left out are 960
    // stereo frames, or 20 ms.
    std::size_t firstDiff = common;
    for (std::size_t i = 0; i < common; ++i) {
        if (got[i] != expected[i]) {
            firstDiff = i;
            break;
        }
    }
    EXPECT_EQ(firstDiff, common) << "of " << common << " samples";
}

}  // namespace
}  // namespace vcjuke::testing
