/*
 * Keeps one bot's folders, stored document and instance list. Init prepares the folders and fills
 * in limits that are zero, StoreConfig writes the fields as JSON to the global database, and
 * Remove deletes what the path helpers name. Those helpers join Id into the path as it stands, so
 * Remove checks it first.
 */
#include "bot.h"

#include <ctime>
#include <filesystem>

#include "bot_instance.h"
#include "crypto_util.h"
#include "global_db.h"
#include "global_state.h"
#include "startup.h"

namespace vcjuke {

namespace fs = std::filesystem;

void Bot::logMessage(int64_t severity, const std::string& message) {
    WriteLogEntry(RLog, {Id}, severity, message);
}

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

std::shared_ptr<BotInstance> Bot::Init(bool db_only) {
    RLog.Reset();
    {
        // The lock ends with this block, so InstanceList is not held up while the folders are
        // created.
        std::unique_lock lock(instances_mutex_);
        instances_.clear();
    }
    EnsureDirectory(HW3Dir());
    EnsureDirectory(StoreDir());
    if (db_only) return nullptr;
    // Zero counts as unset: 0 becomes 20 here, while 5 stays 5. With db_only the limits stay as
    // stored.
    if (LimitInstances == 0) LimitInstances = 20;
    if (LimitPlaylists == 0) LimitPlaylists = 20;
    if (LimitUsers == 0) LimitUsers = 100;
    return nullptr;
}

void Bot::StoreConfig() {
    auto& db = Global().DB;
    if (!db) return;
    if (auto error = db->StoreBot(Id, ToJson(*this).dump()))
        Log(LOG_WARN, "Could not save bot configuration");
}

bool Bot::Remove() {
    // Only a canonical identifier can name the bot's folders: anything else
    // could walk out of the data directory.
    if (!IsSafeId()) {
        Log(LOG_WARN, "REMOVE: Could not delete hw3-configuration.", "invalid bot identifier");
        return false;
    }
    // A folder or file that is already gone is no error to these calls, so Remove can be repeated
    // after it stopped half-way.
    std::error_code ec;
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
    fs::remove(DatabasePath(), ec);
    if (ec) {
        Log(LOG_WARN, "REMOVE: Could not delete database.", ec.message());
        return false;
    }
    Log(LOG_INFO, "REMOVE: Done.");
    return true;
}

void Bot::AddFirstAdministrator(const std::string&) {}

std::vector<std::shared_ptr<BotInstance>> Bot::InstanceList() const {
    std::shared_lock lock(instances_mutex_);
    // The copied pointers keep the instances alive after the lock is released.
    std::vector<std::shared_ptr<BotInstance>> out;
    for (const auto& [id, instance] : instances_) out.push_back(instance);
    return out;
}

}  // namespace vcjuke
