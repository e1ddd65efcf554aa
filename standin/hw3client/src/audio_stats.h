// Statistics of the raw PCM the bot sends: 48000 frames per second, two
// interleaved signed 16-bit little-endian samples per frame.
#pragma once

#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

namespace standin {

inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameBytes = 4;

class AudioStats {
public:
    // Adds one audio datagram that arrived at monotonic time `now` (seconds).
    // Audio counts as spoken only while the simulated client is connected.
    // Returns false when the datagram is not a whole number of frames.
    bool Add(std::string_view pcm, double now, bool connected);

    // Figures over the trailing second before `now`; null levels when
    // nothing arrived in it.
    struct Level {
        bool receiving = false;
        double rms = 0;   // 0..1 of full scale
        double peak = 0;  // 0..1 of full scale
    };
    Level LastSecond(double now) const;

    double seconds() const { return static_cast<double>(frames_) / kSampleRate; }
    uint64_t datagrams() const { return datagrams_; }
    uint64_t bytes() const { return bytes_; }
    uint64_t violations() const { return violations_; }

    nlohmann::json ToJson(double now) const;

    // dBFS of a 0..1 level, rounded to 0.1; null for 0.
    static nlohmann::json Dbfs(double level);

private:
    struct Slice {
        double arrival;
        double sum_squares;
        uint64_t samples;
        int peak;
    };

    uint64_t datagrams_ = 0;
    uint64_t bytes_ = 0;
    uint64_t frames_ = 0;
    uint64_t spoken_frames_ = 0;
    uint64_t violations_ = 0;
    uint64_t zero_run_ = 0;  // samples, across datagrams
    uint64_t longest_zero_run_ = 0;
    double first_arrival_ = -1;
    double last_arrival_ = -1;
    std::deque<Slice> recent_;
};

}  // namespace standin
