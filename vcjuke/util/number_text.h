// Numbers written as text in request paths and settings: decimal integers
// and decimal floating-point numbers, each with an optional sign.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vcjuke {

// "[+|-]digits" within 64 bits; nothing for anything else (blanks, a
// fraction, an empty text, "+-1", an out-of-range value).
std::optional<int64_t> ParseDecimalInt(std::string_view text);

// "[+|-]" then a decimal number in fixed or exponent form ("12", "-0.5",
// "1e3"); also "inf" and "nan", so callers that need a finite value test
// for it. Nothing for anything else.
std::optional<double> ParseDecimalFloat(std::string_view text);

}  // namespace vcjuke
