/*
 * Parses a whole text as one number with std::from_chars, which ignores the locale and skips no
 * blanks. Both parsers first drop a leading plus sign through WithoutPlus, then demand that the
 * conversion used every remaining character.
 */
#include "util/number_text.h"

#include <charconv>
#include <system_error>

namespace vcjuke {

namespace {

// The text without a leading "+", or nothing when "+" is followed by
// another sign or by nothing (from_chars takes "-" itself but not "+").
std::optional<std::string_view> WithoutPlus(std::string_view text) {
    if (text.empty() || text.front() != '+') return text;
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    return text;
}

}  // namespace

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
    auto digits = WithoutPlus(text);
    if (!digits || digits->empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value, 10);
    // from_chars stops at the first character that does not fit, so "12a" gives 12 without an
    // error; only the end test refuses it.
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

std::optional<double> ParseDecimalFloat(std::string_view text) {
    auto number = WithoutPlus(text);
    if (!number || number->empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), value,
                                     std::chars_format::general);
    // A value too large for a double, such as "1e999", sets ec and gives nothing.
    if (ec != std::errc() || end != number->data() + number->size()) return std::nullopt;
    return value;
}

}  // namespace vcjuke
