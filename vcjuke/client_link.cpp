// The client link of an instance: client process, plug-in channel, VNC.
// Not built yet: an instance has no client, so these do nothing.
#include "bot_instance.h"

namespace vcjuke {

void BotInstance::InitMode() {}

void BotInstance::DeinitMode() {}

void BotInstance::Spawn() {}

bool BotInstance::Kill(bool) {
    return false;
}

}  // namespace vcjuke
