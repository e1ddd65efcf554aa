#pragma once

// One prepared SQLite statement (RAII: finalized on destruction), the value
// type used to bind parameters, and the row view handed to query callbacks.
//
// Binding: SqlValue holds a NULL, a signed 64-bit integer, a double, a text or a
// blob. Unsigned 64-bit values are stored with the same bits in the signed
// column value (read them back with static_cast<uint64_t>). Time points are
// bound as the database date-time text (see db_time.h). std::optional binds
// NULL when empty.
//
// A statement is used by one thread at a time; the connection it belongs to
// must outlive it.

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/db_time.h"
#include "store/sql_result.h"

namespace vcjuke {

class SqlValue {
public:
    struct BlobBytes {
        std::string bytes;
    };

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::nullopt_t) {}
    template <std::integral T>
    SqlValue(T v) : value_(static_cast<int64_t>(v)) {}
    SqlValue(double v) : value_(v) {}
    SqlValue(const char* text) : value_(std::string(text)) {}
    SqlValue(std::string_view text) : value_(std::string(text)) {}
    SqlValue(std::string text) : value_(std::move(text)) {}
    template <class Duration>
    SqlValue(std::chrono::time_point<std::chrono::system_clock, Duration> t)
        : value_(FormatDbDateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(t))) {}
    template <class T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    static SqlValue Blob(std::string_view bytes) {
        SqlValue v;
        v.value_ = BlobBytes{std::string(bytes)};
        return v;
    }

    // Binds this value to parameter `index` (1-based) of `stmt`.
    int BindTo(sqlite3_stmt* stmt, int index) const;

private:
    std::variant<std::nullptr_t, int64_t, double, std::string, BlobBytes> value_{nullptr};
};

using SqlArgs = std::vector<SqlValue>;

// The current row of a stepping statement. Columns are found by name (the
// result column's name, case-sensitive) or by 0-based index. A missing column
// reads as NULL, so callers that map rows onto records by column name keep
// their defaults for columns an older schema lacks.
class SqlRow {
public:
    explicit SqlRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int ColumnCount() const;
    std::string_view ColumnName(int index) const;
    int ColumnIndex(std::string_view name) const;  // -1 when absent

    bool IsNull(std::string_view name) const { return IsNullAt(ColumnIndex(name)); }
    int64_t Int(std::string_view name) const { return IntAt(ColumnIndex(name)); }
    double Double(std::string_view name) const { return DoubleAt(ColumnIndex(name)); }
    std::string Text(std::string_view name) const { return TextAt(ColumnIndex(name)); }
    std::string Blob(std::string_view name) const { return BlobAt(ColumnIndex(name)); }
    std::optional<int64_t> OptionalInt(std::string_view name) const;
    std::optional<std::string> OptionalText(std::string_view name) const;
    // A date-time column: database date-time text, or whole Unix seconds when
    // the column holds an integer. NULL or unreadable text gives nullopt.
    std::optional<DbTimePoint> Time(std::string_view name) const {
        return TimeAt(ColumnIndex(name));
    }

    bool IsNullAt(int index) const;
    int64_t IntAt(int index) const;
    double DoubleAt(int index) const;
    std::string TextAt(int index) const;
    std::string BlobAt(int index) const;
    std::optional<DbTimePoint> TimeAt(int index) const;

private:
    bool Valid(int index) const { return index >= 0 && index < ColumnCount(); }

    sqlite3_stmt* stmt_;
};

class SqliteStatement {
public:
    enum class StepResult { kRow, kDone, kError };

    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Compiles exactly one statement; text after it other than blanks is an
    // error, so a caller can never run a second statement by accident.
    static SqlResult<SqliteStatement> Prepare(sqlite3* db, std::string_view sql);

    // Binds all parameters; the count must match the statement's.
    SqlStatus Bind(const SqlArgs& args);

    // One step. On kError, *error (when given) holds the connection's error.
    StepResult Step(SqlError* error = nullptr);

    // Steps to the end, ignoring rows.
    SqlStatus Run();

    SqlRow Row() const { return SqlRow(stmt_); }
    void Reset();
    sqlite3_stmt* get() const { return stmt_; }

private:
    explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    sqlite3_stmt* stmt_ = nullptr;
};

// The connection's current error as an SqlError.
SqlError LastSqlError(sqlite3* db);

}  // namespace vcjuke
