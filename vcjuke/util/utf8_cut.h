// Cutting UTF-8 text to a byte limit without splitting a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vcjuke {

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a multi-byte UTF-8 sequence. Bytes that are not valid UTF-8
// count as characters of their own.
std::string CutUtf8(std::string_view text, std::size_t max_bytes);

}  // namespace vcjuke
