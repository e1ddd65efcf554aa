// Small wrappers over OpenSSL for the bot core: random bytes, SHA-256,
// Base64, hexadecimal text and constant-time comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcjuke {

// `n` bytes from the system's cryptographic random source. A failing source
// is a FatalError: nothing may go on with predictable secrets.
std::vector<uint8_t> RandomBytes(size_t n);

std::vector<uint8_t> Sha256(const void* data, size_t size);
inline std::vector<uint8_t> Sha256(std::string_view text) {
    return Sha256(text.data(), text.size());
}

// SHA-256 of a whole file, or nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> Sha256File(const std::string& path);

// Standard Base64 with padding.
std::string Base64Encode(const std::vector<uint8_t>& bytes);

std::string HexEncode(const std::vector<uint8_t>& bytes);  // lower case
std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

// Equal length and equal bytes, in time independent of the contents.
bool ConstantTimeEquals(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// A new random UUID in its 36-character text form.
std::string NewUuid();

// True when `text` is a UUID in canonical lower-case 36-character form.
bool IsCanonicalUuid(std::string_view text);

}  // namespace vcjuke
