// The chat command interpreter: decides who sent a chat message, whether the
// instance listens to that kind of chat and what the sender may do, and runs
// the one command the message names. What a command does outside the bot's
// library, playlists and accounts goes through ChatEffects (chat_effects.h).
#pragma once

#include <memory>
#include <string>

#include "chat/chat_effects.h"

namespace vcjuke {

class Bot;
class BotInstance;
struct ChatCommand;

// The bots' chat command handler (see SetChatCommandHandler): interprets
// `cmd` with effects that forward to `instance`.
void HandleChatCommand(Bot& bot, const std::shared_ptr<BotInstance>& instance,
                       const ChatCommand& cmd);

// Handles one chat message received by `instance` (owned by a shared_ptr) of
// `bot`.
void InterpretChatCommand(Bot& bot, BotInstance& instance, const ChatCommand& cmd,
                          const std::shared_ptr<ChatEffects>& effects);

}  // namespace vcjuke
