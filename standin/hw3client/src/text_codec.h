// Small text and byte helpers shared by the recorders and the URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standin {

// Decodes %XX escapes. Returns nothing when an escape is cut or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view text);

// Decodes an HTML form value: '+' becomes a blank, then %XX escapes as above.
std::optional<std::string> FormDecode(std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// True when the bytes are valid UTF-8 without control characters other than
// tab, line feed and carriage return, so that recording them as JSON text
// loses nothing and stays readable.
bool IsPrintableUtf8(std::string_view bytes);

}  // namespace standin
