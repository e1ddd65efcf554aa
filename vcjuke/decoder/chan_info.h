// One playing source as the mixer sees it, and the receiver of new sources.
//
// A source's blocks circulate between two queues: the decode thread fills
// empty blocks taken from Out and posts them on In; the mixer takes filled
// blocks from In and gives them back on Out. The decode thread closes In when
// the source ends; the mixer closes Out when it has removed the source (and
// both when the instance goes away, which ends the decode thread).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "decoder/sound_data.h"
#include "util/bounded_channel.h"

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
    mutable std::mutex endReasonLock_;
    std::string endReason_;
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
