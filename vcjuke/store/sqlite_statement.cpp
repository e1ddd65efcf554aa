#include "store/sqlite_statement.h"

#include <utility>

namespace vcjuke {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// True unless `rest` holds only blanks, semicolons and comments.
bool HasAnotherStatement(sqlite3* db, std::string_view rest) {
    while (!rest.empty()) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &stmt, &tail) !=
            SQLITE_OK)
            return true;
        if (stmt != nullptr) {
            sqlite3_finalize(stmt);
            return true;
        }
        const size_t used = static_cast<size_t>(tail - rest.data());
        if (used == 0) return false;
        rest.remove_prefix(used);
    }
    return false;
}

}  // namespace

SqlError LastSqlError(sqlite3* db) {
    return SqlError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

int SqlValue::BindTo(sqlite3_stmt* stmt, int index) const {
    return std::visit(Overloaded{
                          [&](std::nullptr_t) { return sqlite3_bind_null(stmt, index); },
                          [&](int64_t v) { return sqlite3_bind_int64(stmt, index, v); },
                          [&](double v) { return sqlite3_bind_double(stmt, index, v); },
                          [&](const std::string& v) {
                              return sqlite3_bind_text64(stmt, index, v.data(), v.size(),
                                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                          },
                          [&](const BlobBytes& v) {
                              return sqlite3_bind_blob64(stmt, index, v.bytes.data(),
                                                         v.bytes.size(), SQLITE_TRANSIENT);
                          },
                      },
                      value_);
}

int SqlRow::ColumnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string_view SqlRow::ColumnName(int index) const {
    const char* name = Valid(index) ? sqlite3_column_name(stmt_, index) : nullptr;
    return name != nullptr ? std::string_view(name) : std::string_view();
}

int SqlRow::ColumnIndex(std::string_view name) const {
    const int count = ColumnCount();
    for (int i = 0; i < count; ++i) {
        if (ColumnName(i) == name) return i;
    }
    return -1;
}

bool SqlRow::IsNullAt(int index) const {
    return !Valid(index) || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t SqlRow::IntAt(int index) const {
    return Valid(index) ? sqlite3_column_int64(stmt_, index) : 0;
}

double SqlRow::DoubleAt(int index) const {
    return Valid(index) ? sqlite3_column_double(stmt_, index) : 0.0;
}

std::string SqlRow::TextAt(int index) const {
    if (IsNullAt(index)) return {};
    const auto* text = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::string SqlRow::BlobAt(int index) const {
    if (IsNullAt(index)) return {};
    const auto* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::optional<int64_t> SqlRow::OptionalInt(std::string_view name) const {
    const int index = ColumnIndex(name);
    if (IsNullAt(index)) return std::nullopt;
    return IntAt(index);
}

std::optional<std::string> SqlRow::OptionalText(std::string_view name) const {
    const int index = ColumnIndex(name);
    if (IsNullAt(index)) return std::nullopt;
    return TextAt(index);
}

std::optional<DbTimePoint> SqlRow::TimeAt(int index) const {
    if (IsNullAt(index)) return std::nullopt;
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return DbTimePoint(std::chrono::seconds(IntAt(index)));
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return ParseDbDateTime(TextAt(index));
        default:
            return std::nullopt;
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

SqlResult<SqliteStatement> SqliteStatement::Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return LastSqlError(db);
    SqliteStatement statement(stmt);
    if (stmt == nullptr) return SqlError{SQLITE_MISUSE, "empty SQL statement"};
    if (HasAnotherStatement(db, std::string_view(tail, sql.data() + sql.size() - tail)))
        return SqlError{SQLITE_MISUSE, "more than one SQL statement"};
    return statement;
}

SqlStatus SqliteStatement::Bind(const SqlArgs& args) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<size_t>(expected) != args.size()) {
        return SqlError{SQLITE_RANGE, "statement takes " + std::to_string(expected) +
                                          " parameters, " + std::to_string(args.size()) + " given"};
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].BindTo(stmt_, static_cast<int>(i + 1)) != SQLITE_OK)
            return LastSqlError(sqlite3_db_handle(stmt_));
    }
    return {};
}

SqliteStatement::StepResult SqliteStatement::Step(SqlError* error) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return StepResult::kRow;
    if (rc == SQLITE_DONE) return StepResult::kDone;
    if (error != nullptr) *error = LastSqlError(sqlite3_db_handle(stmt_));
    return StepResult::kError;
}

SqlStatus SqliteStatement::Run() {
    for (;;) {
        SqlError error;
        switch (Step(&error)) {
            case StepResult::kRow:
                continue;
            case StepResult::kDone:
                return {};
            case StepResult::kError:
                return error;
        }
    }
}

void SqliteStatement::Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

}  // namespace vcjuke
