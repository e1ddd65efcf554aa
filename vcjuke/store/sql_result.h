#pragma once

// Error values of the database layer. Database calls never throw: they return
// an SqlResult<T> (a value or an SqlError) or an SqlStatus (nothing or an
// SqlError).

#include <sqlite3.h>

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vcjuke {

struct SqlError {
    int code = SQLITE_ERROR;  // SQLite (extended) result code; SQLITE_ERROR for our own checks
    std::string message;      // SQLite's error text, or our own
};

template <class T>
class [[nodiscard]] SqlResult {
public:
    SqlResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    SqlResult(SqlError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const SqlError& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, SqlError> state_;
};

class [[nodiscard]] SqlStatus {
public:
    SqlStatus() = default;
    SqlStatus(SqlError error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const SqlError& error() const {
        assert(!ok());
        return *error_;
    }

private:
    std::optional<SqlError> error_;
};

}  // namespace vcjuke
