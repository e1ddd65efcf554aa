/*
 * Wraps one SQLite connection so that threads can share it. Statements are prepared, bound and run
 * under a recursive connection mutex, and the integer and text lookups are built on the row-by-row
 * query. A transaction keeps that mutex from its BEGIN until commit or rollback, which shuts out
 * other threads while its own thread can still run statements.
 */
#include "store/db.h"

#include "store/sqlite_uri.h"
#include "util/private_path.h"

namespace vcjuke {

SqlResult<std::unique_ptr<DB>> DB::Open(const std::string& path) {
    // SQLite would create the file readable by everyone; its journal files
    // take the database file's mode. A file that cannot be made is reported
    // by SQLite below.
    (void)EnsurePrivateFile(path);
    return OpenUri(SqliteFileUri(path));
}

SqlResult<std::unique_ptr<DB>> DB::OpenUri(const std::string& uri) {
    sqlite3* connection = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(uri.c_str(), &connection, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a connection that holds the error text, so the error
        // is read before the close. The pointer is null when SQLite could not allocate one, and
        // closing null does nothing.
        SqlError error =
            connection != nullptr ? LastSqlError(connection) : SqlError{rc, sqlite3_errstr(rc)};
        sqlite3_close_v2(connection);
        return error;
    }
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    // From here the handle owns the connection, so a failing probe closes it through the
    // destructor.
    std::unique_ptr<DB> db(new DB(connection, uri));
    // Opening is lazy; touch the file now so that "not a database" and
    // permission problems are reported by Open rather than by a later call.
    auto probe = db->QueryInt("PRAGMA schema_version");
    if (!probe) return probe.error();
    return db;
}

DB::~DB() {
    sqlite3_close_v2(connection_);
}

SqlResult<int64_t> DB::Exec(std::string_view sql, const SqlArgs& args) {
    std::lock_guard lock(connection_mutex_);
    auto statement = SqliteStatement::Prepare(connection_, sql);
    if (!statement) return statement.error();
    if (auto bound = statement->Bind(args); !bound) return bound.error();
    if (auto run = statement->Run(); !run) return run.error();
    // Read while the mutex is still held; otherwise another thread's statement could replace the
    // count.
    return static_cast<int64_t>(sqlite3_changes64(connection_));
}

SqlStatus DB::Query(std::string_view sql, const SqlArgs& args,
                    const std::function<void(const SqlRow&)>& on_row) {
    std::lock_guard lock(connection_mutex_);
    auto statement = SqliteStatement::Prepare(connection_, sql);
    if (!statement) return statement.error();
    if (auto bound = statement->Bind(args); !bound) return bound.error();
    for (;;) {
        SqlError error;
        switch (statement->Step(&error)) {
            case SqliteStatement::StepResult::kRow:
                on_row(statement->Row());
                // Leaves only the switch; the loop then steps to the next row.
                break;
            case SqliteStatement::StepResult::kDone:
                return {};
            case SqliteStatement::StepResult::kError:
                return error;
        }
    }
}

SqlResult<std::optional<int64_t>> DB::QueryInt(std::string_view sql, const SqlArgs& args) {
    std::optional<int64_t> value;
    bool first = true;
    auto status = Query(sql, args, [&](const SqlRow& row) {
        // Later rows are stepped through but ignored. If the first row is NULL and the second is
        // 5, the result is still nullopt.
        if (first && !row.IsNullAt(0)) value = row.IntAt(0);
        first = false;
    });
    if (!status) return status.error();
    return value;
}

SqlResult<std::optional<std::string>> DB::QueryText(std::string_view sql, const SqlArgs& args) {
    std::optional<std::string> value;
    bool first = true;
    auto status = Query(sql, args, [&](const SqlRow& row) {
        if (first && !row.IsNullAt(0)) value = row.TextAt(0);
        first = false;
    });
    if (!status) return status.error();
    return value;
}

// The mutex is locked before BEGIN and handed to the transaction, leaving no gap for another
// thread; if BEGIN fails, returning releases it. The transaction must end on the thread that began
// it, as a recursive mutex can be unlocked only by its owner. A second Begin on that thread passes
// the mutex but is refused by SQLite, which does not nest BEGIN.
SqlResult<DB::Transaction> DB::Begin() {
    std::unique_lock lock(connection_mutex_);
    auto begun = Exec("BEGIN IMMEDIATE");
    if (!begun) return begun.error();
    return Transaction(this, std::move(lock));
}

int64_t DB::LastInsertRowId() {
    std::lock_guard lock(connection_mutex_);
    return sqlite3_last_insert_rowid(connection_);
}

// Clearing the source's open_ keeps its destructor from rolling back the transaction that has just
// moved here.
DB::Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), open_(std::exchange(other.open_, false)) {}

DB::Transaction::~Transaction() {
    Rollback();
}

SqlStatus DB::Transaction::Commit() {
    if (!open_) return SqlError{SQLITE_MISUSE, "transaction is already over"};
    auto committed = db_->Exec("COMMIT");
    if (!committed) {
        // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it
        // is ended here. The caller still gets the COMMIT error, not the result of the rollback.
        Rollback();
        return committed.error();
    }
    open_ = false;
    lock_.unlock();
    return {};
}

void DB::Transaction::Rollback() {
    if (!open_) return;
    open_ = false;
    // A failed COMMIT may already have ended the transaction; ROLLBACK then
    // fails harmlessly.
    (void)db_->Exec("ROLLBACK");
    // Comes after ROLLBACK so that no other thread can run a statement inside the dying
    // transaction. The open_ check above prevents a second unlock, which would throw.
    lock_.unlock();
}

}  // namespace vcjuke
