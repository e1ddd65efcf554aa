// A JSON number kept as the text it was written as.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace jsonex {

class Number {
public:
    Number() = default;
    explicit Number(std::string text) : text_(std::move(text)) {}

    const std::string& String() const { return text_; }
    // None when the text is not a number of that kind.
    std::optional<double> Float64() const;
    std::optional<std::int64_t> Int64() const;

    bool operator==(const Number&) const = default;

private:
    std::string text_;
};

inline std::optional<double> Number::Float64() const {
    double v = 0;
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    if (ec != std::errc() || p != text_.data() + text_.size() || text_.empty()) return std::nullopt;
    return v;
}

inline std::optional<std::int64_t> Number::Int64() const {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v, 10);
    if (ec != std::errc() || p != text_.data() + text_.size() || text_.empty()) return std::nullopt;
    return v;
}

}  // namespace jsonex
