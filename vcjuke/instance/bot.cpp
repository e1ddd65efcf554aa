/*
 * Brings a bot up from its folders and database, saves its settings, passes on its chat commands
 * and deletes its data. Init works in a fixed order: folders, database, default limits, then
 * users, files, playlists and instances, and it stops at the first error. The in-memory
 * collections are emptied under their locks before they are loaded again. The paths are all built
 * from Id, which is why Remove checks its form before deleting anything.
 */
#include "instance/bot.h"

#include <atomic>
#include <filesystem>

#include "core/global_state.h"
#include "store/bot_schema.h"
#include "store/global_db.h"
#include "util/crypto_util.h"
#include "util/directory.h"

namespace vcjuke {

namespace fs = std::filesystem;

bool Bot::IsSafeId() const {
    return IsCanonicalUuid(Id);
}

std::string Bot::HW3Dir() const {
    return BasePath() + "/data/hw3/" + Id;
}
std::string Bot::StoreDir() const {
    return BasePath() + "/data/store/" + Id;
}
std::string Bot::DatabasePath() const {
    return BasePath() + "/data/db/" + Id + ".sqlite";
}

BotInitResult Bot::Init(bool db_only) {
    rlog_.Reset();
    {
        std::unique_lock lock(instances_lock_);
        instances_.clear();
    }
    for (const std::string& dir : {HW3Dir(), StoreDir()}) {
        if (auto error = EnsureDirectory(dir)) {
            std::string message = "Could not create directory " + dir + "; " + *error;
            Print("Error: " + message);
            return {nullptr, std::move(message)};
        }
    }

    auto db = OpenBotDatabase(DatabasePath(), [](const std::string& line) { LogLine(line); });
    if (!db) {
        // The bot cannot go on without its database, and neither can the
        // process promise its state: the caller ends like a failed migration.
        LogLine(db.error().message);
        return {nullptr, db.error().message};
    }
    Database = std::shared_ptr<DB>(std::move(db).value());
    // A database-only start succeeds with a null main instance and leaves limits and collections
    // as they were, apart from the cleared instance map.
    if (db_only) return {};

    // A limit of 0 counts as not set, so a stored 0 cannot mean that none are allowed.
    if (LimitInstances == 0) LimitInstances = 20;
    if (LimitPlaylists == 0) LimitPlaylists = 20;
    if (LimitUsers == 0) LimitUsers = 100;
    {
        // Each of these locks ends with its block, before the loader is called, because a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(Lock);
        DLJobs.clear();
    }
    LoadUsers();
    {
        std::lock_guard lock(Lock);
        SpaceUsed = 0;
    }
    LoadFiles();
    {
        std::lock_guard lock(Lock);
        Playlists.clear();
    }
    LoadPlaylists();
    return LoadInstances();
}

namespace {
std::atomic<ChatCommandHandler> g_chat_command_handler{nullptr};
}  // namespace

void SetChatCommandHandler(ChatCommandHandler handler) {
    g_chat_command_handler.store(handler);
}

void Bot::HandleCommand(const ChatCommand& command, const std::shared_ptr<BotInstance>& instance) {
    // The pointer is loaded once, so the handler tested is the one called even if another thread
    // replaces it in between.
    if (ChatCommandHandler handler = g_chat_command_handler.load()) {
        handler(*this, instance, command);
    }
}

bool Bot::StoreConfig() {
    auto& db = Global().DB;
    const jsonex::Marshaled document = jsonex::MarshalStandard(*this);
    // The cases are tried in order: the document is stored only when there is a database and the
    // encoding succeeded.
    std::optional<std::string> error = !db ? std::optional<std::string>("no global database")
                                       : !document.ok()
                                           ? std::optional<std::string>(document.error->message)
                                           : db->StoreBot(Id, document.text);
    if (error) {
        Log(LOG_WARN, "Could not save bot configuration");
        return false;
    }
    return true;
}

bool Bot::Remove() {
    // Only a canonical identifier may name the bot's folders: anything else
    // could reach outside the data directory.
    if (!IsSafeId()) {
        Log(LOG_WARN, "REMOVE: Could not delete hw3-configuration.", "invalid bot identifier");
        return false;
    }
    std::error_code ec;
    // remove_all does not treat a missing folder as an error, so Remove can be called again after
    // failing at a later step.
    fs::remove_all(HW3Dir(), ec);
    if (ec) {
        Log(LOG_WARN, "REMOVE: Could not delete hw3-configuration.", ec.message());
        return false;
    }
    fs::remove_all(StoreDir(), ec);
    if (ec) {
        Log(LOG_WARN, "REMOVE: Could not delete files.", ec.message());
        return false;
    }
    // A database that is already gone is what removing wants.
    fs::remove(DatabasePath(), ec);
    if (ec) {
        Log(LOG_WARN, "REMOVE: Could not delete database.", ec.message());
        return false;
    }
    Log(LOG_INFO, "REMOVE: Done.");
    return true;
}

}  // namespace vcjuke
