/*
 * Turns PCM datagrams into running totals and a one-second level meter. Adding a datagram updates
 * the counters, measures its samples and queues one slice with their energy and peak; the level of
 * the last second is then put together from the queued slices, so the audio itself need not be
 * kept. The JSON report joins the totals with that level. Arrival times must not go backwards,
 * since old slices are dropped from the front of the queue only.
 */
#include "audio_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace standin {

bool AudioStats::Add(std::string_view pcm, double now, bool connected) {
    const bool whole = pcm.size() % kFrameBytes == 0;
    if (!whole) ++violations_;
    const uint64_t frames = pcm.size() / kFrameBytes;
    ++datagrams_;
    bytes_ += pcm.size();
    frames_ += frames;
    if (connected) spoken_frames_ += frames;
    if (first_arrival_ < 0) first_arrival_ = now;
    last_arrival_ = now;

    Slice slice{now, 0.0, frames * 2, 0};
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    // Bytes left over after the last whole frame count in bytes_ but are not read as samples: 10
    // bytes give 2 frames, so 4 samples.
    for (uint64_t i = 0; i < frames * 2; ++i) {
        const auto sample = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        slice.sum_squares += static_cast<double>(sample) * sample;
        slice.peak = std::max(slice.peak, std::abs(static_cast<int>(sample)));
        if (sample == 0) {
            longest_zero_run_ = std::max(longest_zero_run_, ++zero_run_);
        } else {
            zero_run_ = 0;
        }
    }
    recent_.push_back(slice);
    while (!recent_.empty() && recent_.front().arrival <= now - 1.0) recent_.pop_front();
    return whole;
}

AudioStats::Level AudioStats::LastSecond(double now) const {
    Level level;
    double sum = 0;
    uint64_t samples = 0;
    int peak = 0;
    for (const Slice& slice : recent_) {
        // Slices age between calls to Add, so the cut is made again here, leaving the queue as it
        // is.
        if (slice.arrival <= now - 1.0) continue;
        sum += slice.sum_squares;
        samples += slice.samples;
        peak = std::max(peak, slice.peak);
    }
    if (samples == 0) return level;
    level.receiving = true;
    level.rms = std::sqrt(sum / static_cast<double>(samples)) / 32768.0;
    level.peak = peak / 32768.0;
    return level;
}

nlohmann::json AudioStats::Dbfs(double level) {
    if (level <= 0) return nullptr;
    // The extra factor of ten keeps one decimal: 0.5 gives -60.2, rounded to -60, then -6.0.
    return std::round(200.0 * std::log10(level)) / 10.0;
}

nlohmann::json AudioStats::ToJson(double now) const {
    const Level level = LastSecond(now);
    return {
        {"datagrams", datagrams_},
        {"bytes", bytes_},
        {"frames", frames_},
        {"seconds", seconds()},
        {"spoken_seconds", static_cast<double>(spoken_frames_) / kSampleRate},
        {"frame_violations", violations_},
        {"zero_run_samples", zero_run_},
        {"longest_zero_run_samples", longest_zero_run_},
        {"first_arrival", first_arrival_ < 0 ? nlohmann::json() : nlohmann::json(first_arrival_)},
        {"last_arrival", last_arrival_ < 0 ? nlohmann::json() : nlohmann::json(last_arrival_)},
        {"receiving", level.receiving},
        {"last_second_rms", level.rms},
        {"last_second_peak", level.peak},
        {"last_second_rms_dbfs", Dbfs(level.rms)},
        {"last_second_peak_dbfs", Dbfs(level.peak)},
    };
}

}  // namespace standin
