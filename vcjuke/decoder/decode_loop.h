// The decode thread of one streamed source: cuts decoded frames into 10 ms
// blocks, reconnects a stalled network source, and closes the source's In
// queue as its very last action when the source ends (chan_info.h: not
// before what it queued has played, or a stop).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "decoder/chan_info.h"

namespace decoder {

class DecodeLoop {
public:
    // Blocks per metadata refresh (once per second of audio).
    static constexpr uint64_t kMetadataEvery = 100;
    // Blocks that circulate per source (some 2 KB each, made when the
    // source starts): how far its decode thread runs ahead of the mixer.
    // Local files, raw PCM, which comes live at its rate, and a file or
    // stream over HTTP(S), whose connection the proxy keeps filled: 500 ms.
    static constexpr int kBlocksPerSource = 50;
    // HLS playlists over HTTP(S): 4 s (some 0.8 MB). An HLS reader asks
    // for the next segment only once it has read the last, each over a
    // connection of its own: over HTTPS a handshake and the request take
    // some 5 round trips, 1 s at 200 ms, which the mixer bridges with what
    // was read ahead. (The mixer drops what was read ahead of a seek.)
    static constexpr int kBlocksPerSegmentedSource = 400;
    static_assert(kBlocksPerSegmentedSource <= static_cast<int>(ChanInfo::kQueueCapacity));

    // The blocks to make for `decoder`'s source.
    static int BlocksFor(const AVDecoder& decoder);

    explicit DecodeLoop(std::shared_ptr<ChanInfo> source);

    // Runs until the source ends, is stopped, or its queues are closed. An
    // input that ends (or fails) is held until the mixer has played every
    // block queued from it, so a seek then decodes on and a stop is seen.
    void Run();

private:
    // Decodes and queues until the input ends or fails (true) or a stop or
    // closed queues end the source (false).
    bool DecodeToEnd();
    // After the input's end: false once every block has been played (or
    // the source was stopped or removed), true when a seek came and
    // decoding goes on.
    bool AwaitPlayedOut();
    bool Deliver(std::span<const int16_t> samples, uint64_t seeks);
    Block TakeEmpty();
    bool Post(Block block);
    void RefreshMetadata(SoundData& block);

    std::shared_ptr<ChanInfo> source_;
    AVDecoder& decoder_;
    std::array<int16_t, SoundData::kSamples> scratch_{};
    std::size_t leftover_ = 0;
    uint64_t leftoverSeeks_ = 0;  // the seek count of the leftover samples
    uint64_t endSeeks_ = 0;       // the seek count when the input last ended
    uint64_t blockCount_ = 0;
};

}  // namespace decoder
