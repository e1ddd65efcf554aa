// The mixer loop of an instance. Not built yet: nothing is mixed.
#include "bot_instance.h"

namespace vcjuke {

void BotInstance::InitSound() {}

}  // namespace vcjuke
