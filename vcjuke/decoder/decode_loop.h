// The decode thread of one streamed source: cuts decoded frames into 10 ms
// blocks, reconnects a stalled network source, and closes the source's In
// queue as its very last action when the source ends.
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
    // Blocks that circulate per source (500 ms of read-ahead).
    static constexpr int kBlocksPerSource = 50;

    explicit DecodeLoop(std::shared_ptr<ChanInfo> source);

    // Runs until the source ends, is stopped, or its queues are closed.
    void Run();

private:
    bool Deliver(std::span<const int16_t> samples);
    Block TakeEmpty();
    bool Post(Block block);
    void RefreshMetadata(SoundData& block);

    std::shared_ptr<ChanInfo> source_;
    AVDecoder& decoder_;
    std::array<int16_t, SoundData::kSamples> scratch_{};
    std::size_t leftover_ = 0;
    uint64_t blockCount_ = 0;
};

}  // namespace decoder
