// AVDecoder::Stream: hands a source to its consumer and starts its decode thread.
#include <system_error>
#include <thread>

#include "decoder/av_decoder.h"
#include "decoder/decode_loop.h"

namespace decoder {

AVDecoder::StreamResult AVDecoder::Stream(AudioConsumer& consumer,
                                          const SourceAttributes& attributes) {
    if (!initialized_) return {nullptr, kNotInitialized};
    std::shared_ptr<ChanInfo> source = consumer.NewStream(shared_from_this(), attributes);
    if (!source) return {nullptr, "Source not taken up"};
    for (int i = 0, blocks = DecodeLoop::BlocksFor(*this); i < blocks; ++i) {
        Block block = std::make_unique<SoundData>();
        if (source->Out.TrySend(block) != vcjuke::SendResult::kSent) break;
        ++source->Blocks;
    }
    try {
        // The thread owns the source (and through it the decoder) until it
        // has closed In; nothing joins it.
        std::thread([source] { DecodeLoop(source).Run(); }).detach();
    } catch (const std::system_error& e) {
        source->In.Close();
        return {nullptr, e.what()};
    }
    return {source, {}};
}

}  // namespace decoder
