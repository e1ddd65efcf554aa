// One playing source as the mixer sees it, and the receiver of new sources.
//
// A source's blocks circulate between two queues: the decode thread fills
// empty blocks taken from Out and posts them on In; the mixer takes filled
// blocks from In and gives them back on Out. The decode thread closes In when
// the source ends; the mixer closes Out when it has removed the source (and
// both when the instance goes away, which ends the decode thread).
//
// When its input ends (or fails), the decode thread keeps the decoder until
// the mixer has played every block it queued, so a stop or a seek in the
// source's last seconds still acts: it marks the source (InputEndedAt) and
// closes In only once every block is back on Out, the source was stopped,
// or Out was closed. The mixer takes a marked source whose In is empty as
// ended, unless a seek came since the mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "decoder/sound_data.h"
#include "util/bounded_channel.h"
#include "util/memory_release.h"

namespace decoder {

class AVDecoder;

using Block = std::unique_ptr<SoundData>;
using BlockChannel = vcjuke::BoundedChannel<Block>;

// What the player knows about a source beyond its decoder.
struct SourceAttributes {
    std::string Ref;           // identifier of the media item played; may be empty
    bool Ephemeral = false;    // mixed over the current track without becoming it
    bool DeleteAfter = false;  // delete the file Decoder->Url() once the source ends
};

struct ChanInfo {
    // Room for every block of a source (DecodeLoop::BlocksFor), so handing
    // blocks back never waits.
    static constexpr std::size_t kQueueCapacity = 400;

private:
    // First member, so it goes last: once the queues have freed every block,
    // the allocator is asked to give that memory back to the system.
    struct ReleaseBlocksOnEnd {
        ReleaseBlocksOnEnd() = default;
        ReleaseBlocksOnEnd(const ReleaseBlocksOnEnd&) = delete;
        ReleaseBlocksOnEnd& operator=(const ReleaseBlocksOnEnd&) = delete;
        ~ReleaseBlocksOnEnd() { vcjuke::ReleaseFreedMemorySoon(); }
    } releaseBlocksOnEnd_;

public:
    ChanInfo(std::shared_ptr<AVDecoder> decoder, SourceAttributes attributes)
        : Decoder(std::move(decoder)),
          Ref(std::move(attributes.Ref)),
          Ephemeral(attributes.Ephemeral),
          DeleteAfter(attributes.DeleteAfter) {}

    std::shared_ptr<AVDecoder> Decoder;
    std::string Ref;
    bool Ephemeral = false;
    bool DeleteAfter = false;
    BlockChannel In{kQueueCapacity};   // filled blocks: decode thread -> mixer
    BlockChannel Out{kQueueCapacity};  // empty blocks: mixer -> decode thread
    // The blocks that circulate, all made before the decode thread starts.
    std::size_t Blocks = 0;

    // Set by the decode thread once its input has ended and its last block
    // is on In: the decoder's seek count then. Cleared when a seek makes it
    // decode on.
    void MarkInputEnded(uint64_t seeks) { inputEndedAt_.store(seeks); }
    void ClearInputEnded() { inputEndedAt_.store(kDecoding); }
    std::optional<uint64_t> InputEndedAt() const {
        const uint64_t seeks = inputEndedAt_.load();
        return seeks == kDecoding ? std::nullopt : std::optional<uint64_t>(seeks);
    }

    // Why the source ended before its end, for the instance log: set by the
    // decode thread before it closes In; empty for an end of input or a stop.
    void SetEndReason(std::string reason) {
        std::lock_guard lock(endReasonLock_);
        endReason_ = std::move(reason);
    }
    std::string EndReason() const {
        std::lock_guard lock(endReasonLock_);
        return endReason_;
    }

private:
    static constexpr uint64_t kDecoding = std::numeric_limits<uint64_t>::max();

    mutable std::mutex endReasonLock_;
    std::string endReason_;
    std::atomic<uint64_t> inputEndedAt_{kDecoding};
};

// Takes up new sources (the bot instance's mixer implements it).
class AudioConsumer {
public:
    virtual ~AudioConsumer() = default;

    // Makes the source for `decoder` with `attributes` set, hands it to the
    // mixer and returns it; nullptr refuses the source.
    virtual std::shared_ptr<ChanInfo> NewStream(std::shared_ptr<AVDecoder> decoder,
                                                const SourceAttributes& attributes) = 0;
};

}  // namespace decoder
