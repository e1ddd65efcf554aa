// The global database data/db/global.sqlite and its one table `bots`: one row
// per bot with its identifier and its JSON document. No schema versioning.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace vcjuke {

// A row of the `bots` (or a bot's `instances`) table as read.
struct BotEntry {
    std::string Id;      // column uuid
    std::string Config;  // column config, the JSON bytes
};

// The statement that creates the bots table. The text column is TEXT, not
// STRING: SQLite gives STRING numeric affinity, which would mangle values.
extern const char* const kBotsTableStatement;

class GlobalDatabase {
public:
    // Opens (and creates) the database at `path`; null with *error set when
    // it cannot be opened.
    static std::unique_ptr<GlobalDatabase> Open(const std::string& path, std::string* error);

    // Creates the bots table when missing.
    std::optional<std::string> CreateBotsTable();
    // "SELECT uuid, config FROM bots" in the order SQLite returns them.
    std::optional<std::string> ReadBots(std::vector<BotEntry>* rows);
    // Replaces the bot's row whole, with the current time as created and
    // lastchange.
    std::optional<std::string> StoreBot(const std::string& id, const std::string& config);
    // Deletes the bot's row; deleting a missing row is no error.
    std::optional<std::string> DeleteBot(const std::string& id);

    DB& handle() { return *db_; }

private:
    explicit GlobalDatabase(std::unique_ptr<DB> db) : db_(std::move(db)) {}
    std::unique_ptr<DB> db_;
};

}  // namespace vcjuke
