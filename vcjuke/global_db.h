// The global database data/db/global.sqlite and its one table `bots`: one row
// per bot with its identifier and its JSON document.
//
// One serialized SQLite connection behind a mutex; every operation returns an
// error text instead of throwing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vcjuke {

// A row of the `bots` (or a bot's `instances`) table as read.
struct BotEntry {
    std::string Id;      // column uuid
    std::string Config;  // column config, the JSON bytes
};

class GlobalDatabase {
public:
    ~GlobalDatabase();
    GlobalDatabase(const GlobalDatabase&) = delete;
    GlobalDatabase& operator=(const GlobalDatabase&) = delete;

    // Opens (and creates) the database at `path` with the data source
    // "file:<path>?cache=shared&mode=rwc", busy time-out 5000 ms.
    static std::unique_ptr<GlobalDatabase> Open(const std::string& path, std::string* error);

    // Creates the bots table when missing.
    std::optional<std::string> CreateBotsTable();
    // "SELECT uuid, config FROM bots" in the order SQLite returns them.
    std::optional<std::string> ReadBots(std::vector<BotEntry>* rows);
    // "INSERT OR REPLACE INTO bots ..." with the current time as created and
    // lastchange.
    std::optional<std::string> StoreBot(const std::string& id, const std::string& config);
    // Deletes the bot's row; deleting a missing row is no error.
    std::optional<std::string> DeleteBot(const std::string& id);

private:
    explicit GlobalDatabase(sqlite3* db) : db_(db) {}
    std::optional<std::string> exec(const std::string& sql, const std::vector<std::string>& params);

    std::mutex mutex_;
    sqlite3* db_;
};

// The statement that creates the bots table. The text column is TEXT, not
// STRING: SQLite gives STRING numeric affinity, which would mangle values.
extern const char* const kBotsTableStatement;

// "file:" + percent-encoded path + "?cache=shared&mode=rwc".
std::string SqliteDataSource(const std::string& path);

// Current UTC time as database date-time text "YYYY-MM-DD HH:MM:SS[.frac]".
std::string DatabaseTimeNow();

}  // namespace vcjuke
