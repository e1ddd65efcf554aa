#include "decoder/decode_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "decoder/av_decoder.h"
#include "decoder/process_log.h"

namespace decoder {
namespace {

// A stopped source whose mixer neither drains nor closes it (one that never
// ticks) ends only through this poll.
constexpr std::chrono::milliseconds kStopPollInterval{100};

}  // namespace

DecodeLoop::DecodeLoop(std::shared_ptr<ChanInfo> source)
    : source_(std::move(source)), decoder_(*source_->Decoder) {}

void DecodeLoop::Run() {
    try {
        while (DecodeToEnd() && AwaitPlayedOut()) {
        }
    } catch (const std::exception& e) {
        WriteProcessLog(std::string("!!! Recovered from panic: ") + e.what());
        source_->SetEndReason(std::string("decoding failed: ") + e.what());
    } catch (...) {
        WriteProcessLog("!!! Recovered from panic: unknown failure");
        source_->SetEndReason("decoding failed");
    }
    if (decoder_.AutoFree()) decoder_.Free();
    source_->In.Close();
}

bool DecodeLoop::DecodeToEnd() {
    for (;;) {
        if (decoder_.StopRequested()) return false;
        AVDecoder::Samples next = decoder_.GetSamples();
        if (!next.error.empty()) {
            endSeeks_ = next.seeks;
            if (decoder_.TimedOut() && !decoder_.StopRequested()) {
                // Speech is the only ephemeral source.
                WriteProcessLog("Timeout for " +
                                vcjuke::LoggedSourceName(decoder_.Url(), source_->Ephemeral) +
                                " retrying");
                // The partial block and the block count carry over.
                if (decoder_.Reconnect()) continue;
                if (decoder_.StopRequested()) return false;
                source_->SetEndReason("it stalled and could not be opened again");
                return true;
            }
            source_->SetEndReason(decoder_.FailureReason());
            return !decoder_.StopRequested();
        }
        if (!Deliver(next.samples, next.seeks)) return false;
    }
}

bool DecodeLoop::AwaitPlayedOut() {
    // The blocks the mixer has given back since; kept here, so that all of
    // them back means all were heard.
    std::vector<Block> played;
    played.reserve(source_->Blocks);
    source_->MarkInputEnded(endSeeks_);
    for (;;) {
        if (decoder_.StopRequested()) return false;
        if (decoder_.Seeks() != endSeeks_) {
            // Sought after the end: decode on from the target with every block.
            source_->ClearInputEnded();
            source_->SetEndReason({});
            source_->Out.SendAll(played);
            return true;
        }
        if (played.size() >= source_->Blocks) return false;
        // Given-back blocks wake this wait; a seek whose blocks the mixer
        // had all played already is seen at the next poll.
        std::optional<Block> block = source_->Out.ReceiveFor(kStopPollInterval);
        if (block) {
            played.push_back(std::move(*block));
        } else if (source_->Out.Closed()) {
            return false;
        }
    }
}

int DecodeLoop::BlocksFor(const AVDecoder& decoder) {
    return decoder.FetchedInSegments() ? kBlocksPerSegmentedSource : kBlocksPerSource;
}

bool DecodeLoop::Deliver(std::span<const int16_t> samples, uint64_t seeks) {
    constexpr std::size_t kBlock = SoundData::kSamples;
    const int64_t position = decoder_.Position();
    std::size_t used = 0;
    std::size_t remaining = samples.size();
    // Samples from before a seek are not heard after it.
    if (seeks != leftoverSeeks_) leftover_ = 0;
    leftoverSeeks_ = seeks;

    if (leftover_ > 0 && kBlock - leftover_ <= remaining) {
        Block block = TakeEmpty();
        if (!block) return false;
        RefreshMetadata(*block);
        block->Position = position;
        block->Seeks = seeks;
        const std::size_t fill = kBlock - leftover_;
        std::copy_n(scratch_.begin(), leftover_, block->Bytes.begin());
        std::copy_n(samples.begin(), fill, block->Bytes.begin() + leftover_);
        used += fill;
        remaining -= fill;
        leftover_ = 0;
        if (!Post(std::move(block))) return false;
    }
    while (remaining >= kBlock) {
        Block block = TakeEmpty();
        if (!block) return false;
        RefreshMetadata(*block);
        block->Position = position;
        block->Seeks = seeks;
        std::copy_n(samples.begin() + used, kBlock, block->Bytes.begin());
        used += kBlock;
        remaining -= kBlock;
        if (!Post(std::move(block))) return false;
    }
    std::copy_n(samples.begin() + used, remaining, scratch_.begin() + leftover_);
    leftover_ += remaining;
    return true;
}

Block DecodeLoop::TakeEmpty() {
    for (;;) {
        std::optional<Block> block = source_->Out.ReceiveFor(kStopPollInterval);
        if (block) return *block ? std::move(*block) : std::make_unique<SoundData>();
        if (source_->Out.Closed() || decoder_.StopRequested()) return nullptr;
    }
}

bool DecodeLoop::Post(Block block) {
    return source_->In.Send(std::move(block));
}

void DecodeLoop::RefreshMetadata(SoundData& block) {
    if (++blockCount_ % kMetadataEvery != 0) return;
    // Radio streams carry their titles as ICY metadata; files as a tag.
    std::string title = decoder_.GetIcyInfo();
    if (title.empty()) title = decoder_.GetInfo("title");
    if (title.empty()) return;
    block.HasMeta = true;
    block.Title = std::move(title);
}

}  // namespace decoder
