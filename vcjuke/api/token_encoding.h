// Byte encodings shared by the session and admin tokens: standard Base64,
// hexadecimal and a constant-time byte comparison.
//
// The Base64 decoder is strict on form (alphabet with '+' and '/', length a
// multiple of four, '=' padding only at the end) so that a token is either
// exactly what was issued or refused; it accepts non-zero trailing bits as
// most decoders do. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

// Empty for inputs above about 1.5 GiB, which OpenSSL's encoder cannot take.
std::string EncodeBase64Std(std::span<const std::uint8_t> bytes);
std::string EncodeBase64Std(std::string_view bytes);

// Nothing when the text is not well-formed standard Base64.
std::optional<std::vector<std::uint8_t>> DecodeBase64Std(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string EncodeHexLower(std::span<const std::uint8_t> bytes);

// Accepts either case; nothing on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

// True when both hold the same bytes. The time taken depends on the lengths
// only, never on where the contents differ.
bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vcjuke
