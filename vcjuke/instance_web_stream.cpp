// The live web stream of an instance. Not built yet: no stream is made.
#include "bot_instance.h"

namespace vcjuke {

void BotInstance::InitWebStream() {}

}  // namespace vcjuke
