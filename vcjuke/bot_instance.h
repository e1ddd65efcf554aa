// BotInstance: one presence of a bot in the voice chat.
#pragma once

#include <memory>
#include <string>

namespace vcjuke {

class Bot;

class BotInstance {
public:
    std::weak_ptr<Bot> Owner;
    std::string Id;

    // Writes the stored document into the bot's instances table.
    void StoreConfig() {}
};

}  // namespace vcjuke
