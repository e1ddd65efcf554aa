// Until the chat interpreter is linked in, chat messages are only noted in
// the instance log. Weak, so the interpreter's definition takes its place.
#include "bot.h"
#include "bot_instance.h"

namespace vcjuke {

__attribute__((weak)) void Bot::HandleCommand(const ChatCommand& command,
                                              const std::shared_ptr<BotInstance>& instance) {
    instance->Logf(LOG_DEBUG, "Chat from %s: %s", command.Nick.c_str(), command.Message.c_str());
}

}  // namespace vcjuke
