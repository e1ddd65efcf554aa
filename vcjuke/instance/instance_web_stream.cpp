// The live web stream of an instance: made before the mixer starts, fed by
// the mixer, ended when the instance is deleted.
#include "instance/bot_instance.h"
#include "webstream/web_stream.h"

namespace vcjuke {

void BotInstance::InitWebStream() {
    if (!WebStream) WebStream = std::make_shared<webstream::WebStream>();
}

void BotInstance::EndWebStream() {
    if (WebStream) WebStream->Close();
}

bool BotInstance::WebStreamHasListeners() const {
    return WebStream && WebStream->ListenerCount() > 0;
}

void BotInstance::PostWebStreamPacket(std::span<const uint8_t> packet) {
    if (WebStream) WebStream->Post(packet);
}

}  // namespace vcjuke
