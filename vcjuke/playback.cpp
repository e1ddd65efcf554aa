// Playback control of an instance. Not built yet: nothing can be played, so
// every start is refused.
#include "bot_instance.h"

namespace vcjuke {

bool BotInstance::Play(const std::shared_ptr<MediaInfo>&, const User*) {
    return false;
}

void BotInstance::PlayQueueNext() {}

void BotInstance::PlayInternalUrl(const std::string&) {}

void BotInstance::Stop() {}

}  // namespace vcjuke
