/*
 * Stores each bot's identifier and configuration in one table of the global database. Its methods
 * pass their SQL to the owned handle and return an optional error text, so nullopt means success.
 * On a new file the table must be created before rows are read, stored or deleted.
 */
#include "store/global_db.h"

#include <chrono>

#include "store/db_time.h"

namespace vcjuke {

const char* const kBotsTableStatement =
    "\n\t\tCREATE TABLE IF NOT EXISTS bots (\n\t\t\tuuid \t\tTEXT PRIMARY KEY ON CONFLICT "
    "IGNORE,\n\t\t\tconfig \t\tTEXT NOT NULL,\n\t\t\tcreated     DATETIME NOT "
    "NULL,\n\t\t\tlastchange  DATETIME NOT NULL\n\t\t)\n\t";

std::unique_ptr<GlobalDatabase> GlobalDatabase::Open(const std::string& path, std::string* error) {
    auto db = DB::Open(path);
    if (!db) {
        if (error) *error = db.error().message;
        return nullptr;
    }
    return std::unique_ptr<GlobalDatabase>(new GlobalDatabase(std::move(db).value()));
}

std::optional<std::string> GlobalDatabase::CreateBotsTable() {
    auto r = db_->Exec(kBotsTableStatement);
    if (!r) return r.error().message;
    return std::nullopt;
}

std::optional<std::string> GlobalDatabase::ReadBots(std::vector<BotEntry>* rows) {
    // Old entries are dropped even if the query then fails; after an error midway, the rows read
    // so far remain.
    rows->clear();
    auto status = db_->Query("SELECT uuid, config FROM bots", {}, [&](const SqlRow& row) {
        rows->push_back(BotEntry{row.TextAt(0), row.BlobAt(1)});
    });
    if (!status) return status.error().message;
    return std::nullopt;
}

std::optional<std::string> GlobalDatabase::StoreBot(const std::string& id,
                                                    const std::string& config) {
    // Read once so that both columns get the same time.
    auto now = std::chrono::system_clock::now();
    // OR REPLACE overrides the key's ON CONFLICT IGNORE, under which storing an existing bot again
    // would silently keep the old config.
    auto r = db_->Exec(
        "INSERT OR REPLACE INTO bots (uuid, config, created, lastchange) VALUES (?, ?, ?, ?)",
        {id, config, now, now});
    if (!r) return r.error().message;
    return std::nullopt;
}

std::optional<std::string> GlobalDatabase::DeleteBot(const std::string& id) {
    auto r = db_->Exec("DELETE FROM bots WHERE uuid = ?", {id});
    if (!r) return r.error().message;
    return std::nullopt;
}

}  // namespace vcjuke
