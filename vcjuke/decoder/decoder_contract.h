// What the worker's FfmpegDecoder and the bot's NativeDecoder, which drives
// it over the worker protocol, must agree on: the results of Open, the output
// format and its buffer, the watchdog's limits, how an input is read, a
// cover picture, and the largest text and picture a worker may hand over.
// Free of FFmpeg, so the bot's side can include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace decoder {

struct DecoderContract {
    // Results of Open besides 0 and negative FFmpeg errors.
    static constexpr int kNoAudioStream = 1;
    static constexpr int kNoDecoder = 2;
    // An HLS playlist refused (hls_master.h says which playlist plays):
    static constexpr int kPlaylistTooLarge = 3;   // past kMaxMediaPlaylistBytes
    static constexpr int kMasterTooLarge = 4;     // a master past kMaxMasterPlaylistBytes
    static constexpr int kNoVariant = 5;          // a master without a variant
    static constexpr int kNoVariantDecoded = 6;   // nor one with audio the bot decodes
    static constexpr int kVariantNotHttp = 7;     // the chosen URI is no http(s) URL
    static constexpr int kMasterNamesMaster = 8;  // the chosen playlist is a master too
    // A later fetch of FFmpeg's HLS reader (the playlist again, a segment,
    // a key) was a master playlist:
    static constexpr int kLaterMaster = 9;
    static constexpr int kLastOpenResult = kLaterMaster;

    // What DecodeFrame reports when a refusal above (a later fetch's:
    // kLaterMaster, kPlaylistTooLarge) ended a source that plays: a
    // negative result, as its errors are, apart from every FFmpeg error
    // (errno values lie above -4096, FFmpeg's four-letter codes below
    // -0x20000000).
    static constexpr int PlayRefused(int refusal) { return kPlayRefusedBase - refusal; }
    // The refusal a DecodeFrame result reports; 0 for any other result.
    static constexpr int RefusalOf(int result) {
        const bool refused = result <= kPlayRefusedBase - kPlaylistTooLarge &&
                             result >= kPlayRefusedBase - kLastOpenResult;
        return refused ? kPlayRefusedBase - result : 0;
    }

    static constexpr int kOutputRate = 48000;
    static constexpr int kOutputChannels = 2;
    static constexpr int kOutputFrames = 48000;  // room for 1 s per frame

    // A tag value or an ICY title longer than this is cut (at a character)
    // by the worker and refused by the bot. Room for every ICY packet
    // (at most 255 x 16 bytes) and any real title, artist or album.
    static constexpr std::size_t kMaxTextBytes = 4096;
    // A cover picture larger than this is left out by the worker and
    // refused by the bot: it would be stored and served whole.
    static constexpr std::size_t kMaxPictureBytes = 32u << 20;

    // What a worker reports of an open input and of its frames lies within
    // these bounds; the worker keeps to them (an input that claims more is
    // refused, or its claim left unknown) and the bot ends a worker that
    // sends anything else. A sample rate above every one FFmpeg reads (DSD
    // comes as at most some MHz); the channels FFmpeg's codecs open; a
    // duration or position of a century, past any recording and any live
    // stream's clock (some count from 1970), whose microseconds stay far
    // from overflow; a bit rate of uncompressed samples at those limits.
    static constexpr int kMaxSampleRate = 16'000'000;
    static constexpr int kMaxChannels = 512;
    static constexpr int64_t kMaxDurationUs = int64_t{100} * 366 * 24 * 3600 * 1'000'000;
    static constexpr int64_t kMaxPositionMs = kMaxDurationUs / 1000;
    static constexpr int64_t kMaxBitRate = int64_t{kMaxSampleRate} * kMaxChannels * 64;

    // The watchdog: an open is aborted once no byte of the input arrived
    // for kOpenWaitSeconds, or once it took kOpenCeilingSeconds in all; an
    // open source once a read waited kReadWaitSeconds for a frame.
    static constexpr unsigned kOpenWaitSeconds = 5;
    static constexpr unsigned kOpenCeilingSeconds = 60;
    static constexpr unsigned kReadWaitSeconds = 3;

    struct InputOptions {
        // Raw 48 kHz stereo s16le without probing (the "udp://" sources).
        bool rawPcm = false;
        // Comma-separated FFmpeg protocols this input may use.
        std::string protocolWhitelist = "file";
        // Whether the demuxer may open further resources (playlists such as
        // HLS do). Off for local files: an uploaded playlist must not read
        // other files of the machine.
        bool allowNestedInputs = true;
    };

    struct Picture {
        std::vector<uint8_t> bytes;
        int streamIndex = -1;
    };

private:
    static constexpr int kPlayRefusedBase = -0x10000;
};

}  // namespace decoder
