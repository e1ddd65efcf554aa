#pragma once

// DB: the handle of one SQLite database file (a bot's database, the global
// database, a client's settings database).
//
// One connection per handle, opened with the URI from SqliteFileUri (shared
// cache, read-write, created when missing), in SQLite's serialized threading
// mode with URI names enabled and a busy time-out of 5000 ms. Open each file
// through one handle only: in shared-cache mode a second connection to the same
// file gets SQLITE_LOCKED, which the busy time-out does not retry.
//
// Thread safety: every operation may be called from any thread. Each one holds
// the connection's own (recursive, innermost) mutex while it runs, so a
// statement never interleaves with another thread's transaction. Query
// callbacks run under that mutex: they may run further statements on the same
// handle (same thread) but must not wait for other threads.
//
// Lock order: `Lock` (the owner's lock around schema migration steps and
// playlist storage) is taken before any playlist lock and before the
// connection's mutex; the connection's mutex is always the innermost lock.
//
// No operation throws; failures come back as SqlError values with SQLite's
// error text.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/sql_result.h"
#include "store/sqlite_statement.h"

namespace vcjuke {

class DB {
public:
    class Transaction;

    // Busy time-out of every connection.
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (and creates when missing) the database file at `path`, readable
    // by the owner only (mode 0600; an existing file loses group and other
    // rights, which its journal files inherit). Fails when
    // the file cannot be opened or created (missing directory, no permission)
    // or is not a database.
    static SqlResult<std::unique_ptr<DB>> Open(const std::string& path);

    // Opens an SQLite URI as given (for example "file::memory:?cache=shared").
    static SqlResult<std::unique_ptr<DB>> OpenUri(const std::string& uri);

    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // Held by the owner around each schema migration step and by playlist
    // storage; the database operations below do not take it.
    std::mutex Lock;

    // Runs one statement with `args` bound to its parameters; the result is
    // the number of rows it changed (0 for a colliding insert into a table
    // with ON CONFLICT IGNORE).
    SqlResult<int64_t> Exec(std::string_view sql, const SqlArgs& args = {});

    // Runs one query and calls `on_row` for every result row.
    SqlStatus Query(std::string_view sql, const SqlArgs& args,
                    const std::function<void(const SqlRow&)>& on_row);

    // The first column of the first row as an integer; nullopt when there is
    // no row or the value is NULL.
    SqlResult<std::optional<int64_t>> QueryInt(std::string_view sql, const SqlArgs& args = {});

    // As QueryInt, for text.
    SqlResult<std::optional<std::string>> QueryText(std::string_view sql, const SqlArgs& args = {});

    // Begins a transaction (BEGIN IMMEDIATE). Until it is committed or
    // destroyed, the calling thread holds the connection: other threads'
    // operations wait, this thread's operations (through the transaction or
    // the handle) run inside it.
    SqlResult<Transaction> Begin();

    // The rowid of the last insert on this connection.
    int64_t LastInsertRowId();

    const std::string& uri() const { return uri_; }

private:
    DB(sqlite3* connection, std::string uri) : connection_(connection), uri_(std::move(uri)) {}

    std::recursive_mutex connection_mutex_;
    sqlite3* connection_;
    std::string uri_;
};

// An open transaction: rolled back on destruction unless committed.
class DB::Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    SqlResult<int64_t> Exec(std::string_view sql, const SqlArgs& args = {}) {
        return db_->Exec(sql, args);
    }
    SqlStatus Query(std::string_view sql, const SqlArgs& args,
                    const std::function<void(const SqlRow&)>& on_row) {
        return db_->Query(sql, args, on_row);
    }

    // Commits. On failure the transaction is rolled back and the error is
    // returned; either way the transaction is over.
    SqlStatus Commit();

    // Rolls back now (also done by the destructor).
    void Rollback();

private:
    friend class DB;
    Transaction(DB* db, std::unique_lock<std::recursive_mutex> lock)
        : db_(db), lock_(std::move(lock)) {}

    DB* db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = true;
};

}  // namespace vcjuke
