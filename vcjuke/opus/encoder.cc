/*
 * Owns one libopus encoder from a successful Init until destruction. Until Init succeeds, EncodeTo
 * returns a failed Result and Reset does nothing. A failed Init leaves nothing behind, so it can
 * be tried again.
 */
#include "opus/encoder.h"

#include <opus/opus.h>

#include <climits>

namespace opus {

Encoder::~Encoder() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

bool Encoder::Init() {
    if (encoder_ != nullptr) return true;
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || enc == nullptr) {
        if (enc != nullptr) opus_encoder_destroy(enc);
        return false;
    }
    // encoder_ is set only once both settings are accepted, so a half-configured encoder is never
    // used.
    if (opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK ||
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate)) != OPUS_OK) {
        opus_encoder_destroy(enc);
        return false;
    }
    encoder_ = enc;
    return true;
}

void Encoder::Reset() {
    if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_RESET_STATE);
}

Encoder::Result Encoder::EncodeTo(std::span<const int16_t> samples, std::span<uint8_t> out) {
    if (encoder_ == nullptr || samples.empty() || out.empty()) return {};
    if (samples.size() % kChannels != 0) return {};
    // libopus counts samples per channel: 1920 interleaved values make 960 frames, or 20 ms at 48
    // kHz.
    const auto frames = static_cast<int>(samples.size() / kChannels);
    const auto room = static_cast<opus_int32>(out.size() > INT_MAX ? INT_MAX : out.size());
    opus_int32 n = opus_encode(encoder_, samples.data(), frames, out.data(), room);
    if (n < 0) return {};
    return {n, true};
}

}  // namespace opus
