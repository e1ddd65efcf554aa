/*
 * Creates the SQLite settings file when it is absent and reads its tables back as JSON. Both
 * functions open the file through Open and loop over the same table list; owning handles close the
 * database and finalize statements on every return path.
 */
#include "settings_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>

namespace standin {
namespace {

// These names are pasted into the SQL text, since identifiers cannot be bound as parameters.
constexpr const char* kTables[] = {"Application", "Profiles", "Notifications", "General", "News"};

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Statements must be finalized before their database closes, or sqlite3_close refuses with
// SQLITE_BUSY. Keep a Stmt in a narrower scope than its Db.
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Db Open(const std::string& file, int flags, std::string& error) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // SQLite can hand out a handle even when opening fails. Owning it at once closes it on the
    // error path, after the message has been copied.
    Db db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    // The bot may be writing the file at the same moment: wait, never fail.
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

}  // namespace

SettingsDbResult EnsureSettingsDb(const std::string& dir) {
    SettingsDbResult result;
    const std::string file = dir + "/settings.db";
    struct stat st {};
    // Existence alone decides; the file is not opened, and created stays false.
    if (::stat(file.c_str(), &st) == 0) {
        result.ok = true;
        return result;
    }
    Db db = Open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, result.error);
    if (!db) return result;
    // One transaction covers the tables and the row. If a statement fails, sqlite3_exec stops
    // there and closing the connection rolls the rest back.
    std::string sql = "BEGIN;";
    for (const char* table : kTables) {
        sql += std::string("CREATE TABLE IF NOT EXISTS ") + table +
               " (timestamp INTEGER, key TEXT, value TEXT);";
    }
    // The key and value become quoted literals, so neither constant may contain a single quote.
    sql += "INSERT INTO Application (timestamp, key, value) VALUES (strftime('%s','now'), '";
    sql += kOwnKey;
    sql += "', '";
    sql += kOwnValue;
    sql += "');COMMIT;";
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        result.error = message ? message : "unknown error";
        sqlite3_free(message);
        return result;
    }
    result.ok = true;
    result.created = true;
    return result;
}

// A file that cannot be opened gives an object holding just "error"; read-only mode keeps this
// call from creating one.
nlohmann::json ReadSettingsDb(const std::string& dir) {
    std::string error;
    Db db = Open(dir + "/settings.db", SQLITE_OPEN_READONLY, error);
    if (!db) return {{"error", error}};
    nlohmann::json tables = nlohmann::json::object();
    nlohmann::json duplicates = nlohmann::json::array();
    nlohmann::json errors = nlohmann::json::array();
    for (const char* table : kTables) {
        // Row order puts the values of a repeated key in insertion order.
        const std::string sql = std::string("SELECT key, value FROM ") + table + " ORDER BY rowid";
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            // An unreadable table is reported and left out, and the others are still read.
            errors.push_back(std::string(table) + ": " + sqlite3_errmsg(db.get()));
            continue;
        }
        Stmt stmt(raw);
        nlohmann::json rows = nlohmann::json::object();
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            auto text = [&](int column) {
                const auto* p = sqlite3_column_text(stmt.get(), column);
                // SQL NULL becomes an empty string.
                return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
            };
            const std::string key = text(0);
            nlohmann::json& values = rows[key];
            if (values.is_null()) values = nlohmann::json::array();
            values.push_back(text(1));
            // Testing for exactly two lists a key once, however often it repeats: a third row adds
            // a value but no second entry.
            if (values.size() == 2) duplicates.push_back(std::string(table) + "/" + key);
        }
        tables[table] = std::move(rows);
    }
    // Computed before tables is moved into the result.
    const bool own = tables.contains("Application") && tables["Application"].contains(kOwnKey);
    return {{"tables", std::move(tables)},
            {"duplicates", std::move(duplicates)},
            {"own_key_present", own},
            {"errors", std::move(errors)}};
}

}  // namespace standin
