#pragma once

// Client identities: the cryptographic identity a voice-chat client keeps in
// its settings, in the text form the client reads:
//
//   <security counter in decimal> "V" <scrambled private-key record, Base64>
//
// The key pair is a fresh NIST P-256 key from the system's random source. The
// private record is the DER SEQUENCE {BIT STRING info (1 bit, set), INTEGER 32,
// INTEGER X, INTEGER Y, INTEGER d}; its Base64 text is scrambled with the
// obfuscation key and a SHA-1 of its tail (see identity.cpp). The counter is
// the smallest c < 10000 for which SHA-1(Base64 of the public record, then the
// decimal c) begins with a zero byte, or 0 when there is none. The public
// record is the private one without d and with the info bit clear.
//
// All functions are thread-safe and have no side effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The key the voice-chat client scrambles identities with: 128 lower-case
// hexadecimal digits, of which the first 100 take part. The client's own value
// is not known to us; this default only gives identities of the right form
// that round-trip with this program. The client accepts the identities as its
// own only when this value is replaced by its key (callers may pass one).
inline constexpr std::string_view kDefaultIdentityObfuscationKey =
    "5d0b1a8c3f6e29d47b10c2e58a4f9d36e1b7052c8d49fa6013be7c25d98e4a1f"
    "b26c0d7e3a5918f4c2d06b8e1a7f3c9502e4d6b81f3a9c7e0d5b2a4f6e8c1d39";

// Makes a new identity. `obfuscation_key` empty means the default.
std::string GenId(std::string_view obfuscation_key = kDefaultIdentityObfuscationKey);

// What an identity text holds, once unscrambled.
struct ClientIdentityParts {
    uint32_t counter = 0;
    std::string private_record_der;  // DER bytes of the private record
    std::string private_key_d;       // big-endian bytes of d, X and Y
    std::string public_x;
    std::string public_y;
};

// Reads an identity text back; nullopt unless it has the form above, the
// record is a well-formed private record and (X, Y) is the public point of d.
// Used to check a replacement identity before it is stored.
std::optional<ClientIdentityParts> DecodeClientIdentity(
    std::string_view text, std::string_view obfuscation_key = kDefaultIdentityObfuscationKey);

}  // namespace vcjuke
