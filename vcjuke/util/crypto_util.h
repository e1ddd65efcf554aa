// Small wrappers over OpenSSL and libuuid for the bot core: random bytes,
// SHA-256 and UUIDs. The text encodings are in util/encodings.h.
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

// A new random UUID in its 36-character text form.
std::string NewUuid();

// True when `text` is a UUID in canonical lower-case 36-character form.
bool IsCanonicalUuid(std::string_view text);

}  // namespace vcjuke
