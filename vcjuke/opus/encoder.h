// The Opus encoder of an instance's live web stream: 48 kHz stereo, tuned for
// music at 65536 bit/s.
#pragma once

#include <cstdint>
#include <span>

struct OpusEncoder;

namespace opus {

class Encoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kBitrate = 65536;

    struct Result {
        int64_t count = 0;  // bytes written
        bool ok = false;
    };

    Encoder() = default;
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Creates the encoder and applies the settings; false when libopus refuses
    // (the instance then runs without web-stream packets).
    bool Init();
    bool Initialized() const { return encoder_ != nullptr; }

    // Encodes interleaved stereo samples (one legal Opus frame: 2.5 to 60 ms)
    // into `out`. Fails on empty input, an empty `out`, an illegal frame size
    // or an encoder that was never made.
    Result EncodeTo(std::span<const int16_t> samples, std::span<uint8_t> out);
    // Forgets past audio (the settings stay); nothing without an encoder.
    void Reset();

private:
    OpusEncoder* encoder_ = nullptr;
};

}  // namespace opus
