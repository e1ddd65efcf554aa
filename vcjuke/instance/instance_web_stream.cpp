// The live web stream of an instance. Not built yet: no stream is made.
#include "instance/bot_instance.h"

namespace vcjuke {

void BotInstance::InitWebStream() {}

}  // namespace vcjuke
