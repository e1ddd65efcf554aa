// Cutting UTF-8 text to a byte or character limit without splitting a
// character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vcjuke {

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a multi-byte UTF-8 sequence. Bytes that are not valid UTF-8
// count as characters of their own.
std::string CutUtf8(std::string_view text, std::size_t max_bytes);

// The byte length of the first `max_chars` characters of `text` (all of it
// when it has fewer). A lead byte followed by the continuation bytes it
// announces is one character; any other byte counts as one of its own.
std::size_t Utf8PrefixBytes(std::string_view text, std::size_t max_chars);

}  // namespace vcjuke
