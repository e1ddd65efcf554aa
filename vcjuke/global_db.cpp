/*
 * Keeps bot records in a SQLite table through one shared connection. Open turns the path into a
 * URI and hands the connection to the object, which closes it when destroyed. CreateBotsTable has
 * to run before rows are read or written in a new database. Writes go through exec, while ReadBots
 * steps its own statement because it needs the rows; both hold the same mutex from prepare to
 * finalize. An empty optional means success, otherwise it holds SQLite's message.
 */
#include "global_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vcjuke {

const char* const kBotsTableStatement =
    "\n\t\tCREATE TABLE IF NOT EXISTS bots (\n\t\t\tuuid \t\tTEXT PRIMARY KEY ON CONFLICT "
    "IGNORE,\n\t\t\tconfig \t\tTEXT NOT NULL,\n\t\t\tcreated     DATETIME NOT "
    "NULL,\n\t\t\tlastchange  DATETIME NOT NULL\n\t\t)\n\t";

std::string SqliteDataSource(const std::string& path) {
    std::string out = "file:";
    static const char* kHex = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex. "a b#1" becomes
    // "a%20b%231"; '/' stays as it is.
    for (unsigned char c : path) {
        // '?' and '#' end the file name in a URI and '%' starts an escape.
        if (c == '?' || c == '#' || c == '%' || c < 0x21 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "?cache=shared&mode=rwc";
}

std::string DatabaseTimeNow() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        // Padded to nine digits to keep leading zeros: 5000000 ns gives "005000000", trimmed to
        // "005". As nanos is not zero, at least one digit remains.
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}

GlobalDatabase::~GlobalDatabase() {
    sqlite3_close_v2(db_);
}

std::unique_ptr<GlobalDatabase> GlobalDatabase::Open(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_URI is what makes SQLite read the "file:" prefix and the parameters instead of
    // taking them as a file name.
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(SqliteDataSource(path).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed,
        // so the text is copied first.
        if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<GlobalDatabase>(new GlobalDatabase(db));
}

std::optional<std::string> GlobalDatabase::exec(const std::string& sql,
                                                const std::vector<std::string>& params) {
    // Held until the error text is copied, since the message belongs to the connection and another
    // call would replace it. The mutex is not recursive: a caller must not hold it already.
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string(sqlite3_errmsg(db_));
    // SQLite numbers parameters from 1. The explicit size keeps zero bytes inside a value.
    for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    int rc;
    // Rows are discarded; stepping to the end is what completes the statement.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    std::optional<std::string> error;
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return error;
}

std::optional<std::string> GlobalDatabase::CreateBotsTable() {
    return exec(kBotsTableStatement, {});
}

std::optional<std::string> GlobalDatabase::ReadBots(std::vector<BotEntry>* rows) {
    std::lock_guard lock(mutex_);
    rows->clear();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT uuid, config FROM bots", -1, &stmt, nullptr) != SQLITE_OK)
        return std::string(sqlite3_errmsg(db_));
    int rc;
    // Copies at once, as SQLite's pointer lasts only until the next step. A NULL or zero-length
    // column gives a null pointer and becomes an empty string.
    auto text = [&](int col) {
        const void* p = sqlite3_column_blob(stmt, col);
        int n = sqlite3_column_bytes(stmt, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    };
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows->push_back(BotEntry{text(0), text(1)});
    // After a failed step, the rows read so far stay in `rows`.
    std::optional<std::string> error;
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return error;
}

std::optional<std::string> GlobalDatabase::StoreBot(const std::string& id,
                                                    const std::string& config) {
    std::string now = DatabaseTimeNow();
    // OR REPLACE overrides the table's ON CONFLICT IGNORE, under which storing a known id again
    // would silently change nothing.
    return exec(
        "INSERT OR REPLACE INTO bots (uuid, config, created, lastchange) VALUES (?, ?, ?, ?)",
        {id, config, now, now});
}

std::optional<std::string> GlobalDatabase::DeleteBot(const std::string& id) {
    return exec("DELETE FROM bots WHERE uuid = ?", {id});
}

}  // namespace vcjuke
