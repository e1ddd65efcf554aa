// Cutting a tick into plug-in datagrams.
#include "playback/audio_framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace vcjuke {
namespace {

// One tick and the datagram sizes it must be cut into; an empty list means nothing is sent.
struct FramingCase {
    const char* name;
    std::size_t tickBytes;  // SampleInterval x 192
    // Counts 16-bit samples of both channels together, two bytes each, so 9600 fill a 19200-byte
    // tick.
    std::size_t filled;     // samples mixed
    std::vector<std::size_t> sizes;
};

class AudioFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(AudioFramingTest, DatagramSizesAndCoverage) {
    const FramingCase& c = GetParam();
    std::vector<uint8_t> tick(c.tickBytes);
    // The pattern repeats every 256 bytes and 1500 is no multiple of that, so a swapped or
    // repeated datagram shows up in the joined bytes.
    for (std::size_t i = 0; i < tick.size(); ++i) tick[i] = static_cast<uint8_t>(i * 7);
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> joined;
    ForEachAudioDatagram(tick, c.filled, [&](std::span<const uint8_t> datagram) {
        sizes.push_back(datagram.size());
        // The span only borrows its bytes, so they are copied while the callback runs.
        joined.insert(joined.end(), datagram.begin(), datagram.end());
    });
    EXPECT_EQ(sizes, c.sizes);
    // Any tick that sends anything sends the whole buffer, in order.
    if (!c.sizes.empty()) {
        EXPECT_EQ(joined, tick);
    }
}

// A 1500-byte datagram is cut while more than 1500 mixed bytes remain; the last one takes the rest
// of the buffer, silence included. With 9000 samples, 18000 bytes are mixed: eleven cuts leave
// exactly 1500, which go out with 1200 silent bytes as 2700. A count beyond the buffer is limited
// to it: 5000 samples would be 10000 bytes, but 1920 are sent.
INSTANTIATE_TEST_SUITE_P(Cases, AudioFramingTest,
                         ::testing::Values(FramingCase{"nothingMixed", 19200, 0, {}},
                                           FramingCase{"fullTick",
                                                       19200,
                                                       9600,
                                                       {1500, 1500, 1500, 1500, 1500, 1500, 1500,
                                                        1500, 1500, 1500, 1500, 1500, 1200}},
                                           FramingCase{"oneSample", 19200, 1, {19200}},
                                           FramingCase{"lastDatagramCarriesSilence",
                                                       19200,
                                                       9000,
                                                       {1500, 1500, 1500, 1500, 1500, 1500, 1500,
                                                        1500, 1500, 1500, 1500, 2700}},
                                           FramingCase{"exactly1500Mixed", 19200, 750, {19200}},
                                           FramingCase{"justOver1500", 19200, 751, {1500, 17700}},
                                           FramingCase{"oneBlock", 19200, 960, {1500, 17700}},
                                           FramingCase{"shortTick", 1920, 960, {1500, 420}},
                                           FramingCase{
                                               "filledBeyondBuffer", 1920, 5000, {1500, 420}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hello carries no terminating zero, which a size of 17 would reveal.
TEST(HelloTest, SixteenAsciiBytes) {
    const std::span<const uint8_t> hello = HelloBytes();
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "HWBOT/01::::HELO");
    EXPECT_EQ(hello.size(), 16u);
}

}  // namespace
}  // namespace vcjuke
