// PENDING: stand-ins for the playback operations that the chat commands call
// but that playback builds. They are weak, so the real definitions replace
// them as soon as those are linked; until then "!next" and "!prev" skip
// nothing. Delete this file once playback is in.
#include "bot_instance.h"

namespace vcjuke {

__attribute__((weak)) void BotInstance::PlayNext() {}
__attribute__((weak)) void BotInstance::PlayPrevious() {}

}  // namespace vcjuke
