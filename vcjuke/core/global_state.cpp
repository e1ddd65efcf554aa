/*
 * Keeps one registry of bots in two maps, by identifier and by alias, that point to the same
 * shared objects. Lookups and listings take the mutex shared and changes take it exclusively, so
 * no reader sees one map updated without the other. Screen and port numbers come from separate
 * counters under their own lock.
 */
#include "core/global_state.h"

#include <mutex>

namespace vcjuke {

GlobalState::ScreenAndPort GlobalState::TakeScreenAndPort() {
    // Both counters move together under one lock so that the n-th instance
    // gets screen n and port 8556 + n, whatever the interleaving.
    static std::mutex hand_out;
    std::lock_guard lock(hand_out);
    // fetch_add returns the value before the increment: the first call yields {0, 8556}, the
    // second {1, 8557}.
    return ScreenAndPort{Screen.fetch_add(1), Port.fetch_add(1)};
}

std::shared_ptr<Bot> GlobalState::FindBot(const std::string& id) const {
    std::shared_lock lock(bots_mutex_);
    auto it = bots_.find(id);
    return it == bots_.end() ? nullptr : it->second;
}

std::shared_ptr<Bot> GlobalState::FindBotByAlias(const std::string& alias) const {
    std::shared_lock lock(bots_mutex_);
    auto it = bot_aliases_.find(alias);
    return it == bot_aliases_.end() ? nullptr : it->second;
}

bool GlobalState::AliasTaken(const std::string& alias) const {
    std::shared_lock lock(bots_mutex_);
    return bot_aliases_.count(alias) > 0;
}

void GlobalState::AddBot(const std::string& id, const std::shared_ptr<Bot>& bot,
                         const std::string* alias) {
    std::unique_lock lock(bots_mutex_);
    bots_[id] = bot;
    // An alias already entered is overwritten without a check, unlike in ChangeAlias.
    if (alias && !alias->empty()) bot_aliases_[*alias] = bot;
}

bool GlobalState::ChangeAlias(const std::shared_ptr<Bot>& bot, const std::string& old_alias,
                              const std::string& new_alias) {
    std::unique_lock lock(bots_mutex_);
    if (!new_alias.empty()) {
        auto it = bot_aliases_.find(new_alias);
        // Refusing before anything is erased leaves the bot's old alias intact; a bot may take its
        // own alias again.
        if (it != bot_aliases_.end() && it->second != bot) return false;
    }
    if (!old_alias.empty()) {
        auto it = bot_aliases_.find(old_alias);
        // The owner check keeps a stale old_alias from removing another bot's entry.
        if (it != bot_aliases_.end() && it->second == bot) bot_aliases_.erase(it);
    }
    if (!new_alias.empty()) bot_aliases_[new_alias] = bot;
    return true;
}

std::vector<std::shared_ptr<Bot>> GlobalState::AllBots() const {
    std::shared_lock lock(bots_mutex_);
    std::vector<std::shared_ptr<Bot>> out;
    out.reserve(bots_.size());
    for (const auto& [id, bot] : bots_) out.push_back(bot);
    return out;
}

size_t GlobalState::BotCount() const {
    std::shared_lock lock(bots_mutex_);
    return bots_.size();
}

// Screen and Port are not reset, so numbering continues afterwards.
void GlobalState::ClearBots() {
    std::unique_lock lock(bots_mutex_);
    bots_.clear();
    bot_aliases_.clear();
}

GlobalState& Global() {
    static GlobalState state;
    return state;
}

const std::string& BasePath() {
    return Global().Path;
}

}  // namespace vcjuke
