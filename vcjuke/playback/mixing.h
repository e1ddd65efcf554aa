// The arithmetic of the mixer: the volume curve, the track gain with ducking,
// and how one sample is laid over what the tick buffer already holds.
//
// Everything is single precision in a fixed order of operations, so the mixed
// signal is the same bit for bit on every build (this file's callers must not
// be compiled with floating-point contraction or fast-math).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace vcjuke::mixing {

inline constexpr int kVolumeSteps = 100;

// Entry i is log2(1 + i / 100) for i = 0..99; made once, on first use, safe
// to call from any thread.
const std::array<float, kVolumeSteps>& VolumeCurve();

// The gain of track sources (speech always plays at 1.0):
// the curve entry for a volume of 0..99, 1.0 for anything else; when ducking
// is on and someone talks or speech plays (`duckers` > 0), scaled by
// `duckingVolume` percent.
float TrackGain(int64_t volume, bool duckingEnabled, int64_t duckers, int64_t duckingVolume);

// Truncates toward zero and limits to the signed 16-bit range. Limiting
// before the conversion gives the same result as truncating first, and lets
// the compiler convert whole vectors of samples at once.
inline int16_t ToSample(float value) {
    if (!(value > -32768.0f)) return -32768;  // NaN ends up here too
    if (value >= 32767.0f) return 32767;
    return static_cast<int16_t>(static_cast<int32_t>(value));
}

// The first source of a tick writes its samples scaled by its gain.
inline int16_t FirstSample(int16_t sample, float gain) {
    return ToSample(static_cast<float>(sample) * gain);
}

// A later source is blended with what is there: both signals are mapped to
// 0..1 and combined so that silence stays silence and loud stays loud.
inline int16_t BlendSample(int16_t current, int16_t sample, float gain) {
    const float a = (static_cast<float>(current) + 32767.0f) / 65536.0f;
    const float b = (static_cast<float>(sample) * gain + 32767.0f) / 65536.0f;
    float z;
    if (a < 0.5f && b < 0.5f) {
        z = 2.0f * a * b;
    } else {
        z = (a + b) * 2.0f - a * b * 2.0f - 1.0f;
    }
    return ToSample(z * 65536.0f - 32767.0f);
}

}  // namespace vcjuke::mixing
