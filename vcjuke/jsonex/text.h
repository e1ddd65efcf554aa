// Low-level JSON text writers shared by both encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonex/error.h"

namespace jsonex {

// Appends s as a JSON string: quote and backslash escaped, "<", ">", "&"
// as \u003c \u003e \u0026, LF and CR as \n and \r, other control bytes as
// \u00XX, invalid UTF-8 byte by byte as \ufffd, U+2028/U+2029 escaped.
void AppendString(std::string& out, std::string_view s);

// `s` with every byte that is no part of a well-formed UTF-8 sequence
// replaced by U+FFFD, byte by byte, as the standard decoding reads text;
// none when `s` is well-formed already (nothing to copy).
std::optional<std::string> ReplaceInvalidUtf8(std::string_view s);

// Shortest digits that read back to the same value at the value's width;
// plain notation for decimal exponents -4..5, otherwise "1e+06" style.
// False for NaN and infinities (nothing appended).
bool AppendFloat(std::string& out, double v, int bits);

// Standard Base64 with padding, as a JSON string.
void AppendBase64String(std::string& out, std::span<const std::uint8_t> bytes);

// Checks that text is exactly one JSON value (white space around it
// allowed) and appends it compacted: white space outside strings dropped,
// "<", ">", "&", U+2028 and U+2029 escaped. On a syntax error appends
// nothing and returns the error.
std::optional<Error> AppendCompact(std::string& out, std::string_view text);

}  // namespace jsonex
