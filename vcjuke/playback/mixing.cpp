/*
 * Works out the factor for track samples: a logarithmic volume curve, lowered further while
 * ducking applies.
 */
#include "playback/mixing.h"

namespace vcjuke::mixing {

const std::array<float, kVolumeSteps>& VolumeCurve() {
    static const std::array<float, kVolumeSteps> curve = [] {
        std::array<float, kVolumeSteps> entries{};
        for (int i = 0; i < kVolumeSteps; ++i) {
            entries[i] = static_cast<float>(std::log2(1.0 + i / 100.0));
        }
        return entries;
    }();
    return curve;
}

float TrackGain(int64_t volume, bool duckingEnabled, int64_t duckers, int64_t duckingVolume) {
    float gain = 1.0f;
    if (volume >= 0 && volume < kVolumeSteps) gain = VolumeCurve()[volume];
    if (duckingEnabled && duckers > 0) {
        // Dividing before multiplying fixes the rounding; volume 50 with ducking at 20 gives about
        // 0.585 / 100 * 20 = 0.117.
        gain = gain / 100.0f * static_cast<float>(duckingVolume);
    }
    return gain;
}

}  // namespace vcjuke::mixing
