// One 10 ms block of decoded audio as it travels between a decode thread and
// the mixer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace decoder {

struct SoundData {
    static constexpr int kSamples = 960;  // 480 stereo frames at 48 kHz = 10 ms

    // The block carries new metadata in Title; the mixer clears it after use.
    bool HasMeta = false;
    // A raw ICY metadata packet ("StreamTitle='...';") or the title tag.
    std::optional<std::string> Title;
    // The decoder's position in milliseconds when the block was filled.
    int64_t Position = 0;
    // The decoder's seek count when its samples were decoded: a block of an
    // older count is not played (AVDecoder::Seeks).
    uint64_t Seeks = 0;
    // Interleaved left/right signed 16-bit samples.
    std::array<int16_t, kSamples> Bytes{};
};

}  // namespace decoder
