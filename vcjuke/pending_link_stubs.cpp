// PENDING: stand-ins for operations of the client link and of playback that
// the chat commands call but that are built elsewhere. They are weak, so the
// real definitions replace them as soon as those are linked; until then a
// reply or a skip is simply not carried out. Delete this file once both are
// in.
#include "bot_instance.h"

namespace vcjuke {

__attribute__((weak)) void BotInstance::ChatPrivate(const std::string&, uint64_t) {}
__attribute__((weak)) void BotInstance::ClientSubscribe(uint64_t, bool) {}
__attribute__((weak)) void BotInstance::ChannelSubscribe(uint64_t, bool) {}
__attribute__((weak)) void BotInstance::ClientUpdateConfig() {}
__attribute__((weak)) void BotInstance::PlayNext() {}
__attribute__((weak)) void BotInstance::PlayPrevious() {}

}  // namespace vcjuke
