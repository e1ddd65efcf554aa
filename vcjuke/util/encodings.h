// The byte-to-text encodings of the bot: standard Base64, hexadecimal and
// URL percent-escapes, and a constant-time byte comparison. One codec serves
// tokens, identities, digests, JSON byte fields and file names.
//
// The Base64 decoder is strict on form (alphabet with '+' and '/', length a
// multiple of four, at most two '=' and only at the end), so that a token or
// a stored record is either exactly what was written or refused; it accepts
// non-zero trailing bits as most decoders do. Any size is handled (OpenSSL's
// block functions take an int length and are fed in pieces). Nothing here
// throws except std::bad_alloc; every function is safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard Base64 with padding, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> bytes);
inline std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(AsBytes(bytes));
}
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

// Nothing when the text is not well-formed standard Base64; the empty text
// is the empty byte string.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// Accepts either case; nothing on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

// True when both hold the same bytes. The time taken depends on the lengths
// only, never on where the contents differ.
bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// RFC 3986 unreserved characters: letters, digits, '-', '.', '_', '~'.
bool IsUrlUnreserved(unsigned char c);

// Appends "%XX" (upper-case digits) for `c`.
void AppendPercentEscape(std::string& out, unsigned char c);

}  // namespace vcjuke
