// GlobalStr: the process-wide state filled by start-up and the run sequence.
//
// Locking: the bot maps (by identifier and by alias) are guarded by one
// shared mutex inside this record; lookups return shared_ptr copies so a bot
// stays alive while a caller uses it. Screen and port numbers are handed out
// atomically. The remaining fields are written by start-up before any other
// thread exists (Path, Hash, DB, Plugins) or are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vcjuke {

class Bot;
class GlobalDatabase;
class SearchPlugin;

class GlobalState {
public:
    // --- fixed after start-up ---
    std::shared_ptr<GlobalDatabase> DB;                            // data/db/global.sqlite
    std::string Path;                                              // base directory, absolute
    std::string Hash;                                              // digest of the own executable
    std::map<std::string, std::shared_ptr<SearchPlugin>> Plugins;  // filled by LoadPlugins

    std::atomic<bool> NeedsRestart{false};
    std::atomic<bool> YoutubeDLAvailable{false};

    // Next X screen and plug-in port; TakeScreenAndPort hands out one pair.
    std::atomic<int64_t> Screen{0};
    std::atomic<int64_t> Port{8556};
    struct ScreenAndPort {
        int64_t screen;
        int64_t port;
    };
    ScreenAndPort TakeScreenAndPort();

    // --- bots ---
    std::shared_ptr<Bot> FindBot(const std::string& id) const;
    std::shared_ptr<Bot> FindBotByAlias(const std::string& alias) const;
    bool AliasTaken(const std::string& alias) const;
    // Enters the bot under its identifier and, when given, under `alias`.
    void AddBot(const std::string& id, const std::shared_ptr<Bot>& bot,
                const std::string* alias = nullptr);
    // Moves a bot's alias: removes `old_alias` (when not empty) and enters
    // `new_alias` (when not empty). Returns false when new_alias is taken by
    // another bot.
    bool ChangeAlias(const std::shared_ptr<Bot>& bot, const std::string& old_alias,
                     const std::string& new_alias);
    // All loaded bots, in identifier order.
    std::vector<std::shared_ptr<Bot>> AllBots() const;
    size_t BotCount() const;
    // Empties both maps (tests).
    void ClearBots();

private:
    mutable std::shared_mutex bots_mutex_;
    std::map<std::string, std::shared_ptr<Bot>> bots_;
    std::map<std::string, std::shared_ptr<Bot>> bot_aliases_;
};

// The one process state.
GlobalState& Global();

// Shorthand for Global().Path.
const std::string& BasePath();

}  // namespace vcjuke
