// The administrator token: whoever presents it acts as the administrator of
// the whole process.
//
// A token is 16 random bytes, shown once as 24 characters of standard Base64
// ("AUTH-TOKEN: <text>" when generated). Only the SHA-256 digest of the 16
// bytes is kept (configuration key `Token`), so the configuration file does
// not hold the secret itself.
//
// It is presented as "X-Authorization: Bearer <text>", or in "Authorization"
// when "X-Authorization" is empty. The scheme word may be in any case and is
// followed by exactly one blank; the rest must be the Base64 text. The digest
// comparison is constant-time, and an empty stored digest matches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vcjuke {

inline constexpr std::size_t kAdminTokenBytes = 16;
using AdminTokenDigest = std::array<std::uint8_t, 32>;

struct AdminToken {
    std::string text;         // 24 Base64 characters, shown to the operator once
    AdminTokenDigest digest;  // SHA-256 of the 16 raw bytes, to be stored
};

// A fresh token from the system's cryptographic random source; nothing when
// the random source or the digest fails.
std::optional<AdminToken> GenerateAdminToken();

// The line printed by `-gentoken`: "AUTH-TOKEN: " and the token text.
std::string AdminTokenLine(const AdminToken& token);

// SHA-256 of the decoded token bytes; nothing only when OpenSSL fails.
std::optional<AdminTokenDigest> DigestAdminTokenBytes(std::span<const std::uint8_t> tokenBytes);

// The credential of a "<scheme> <credential>" header value when the scheme
// is "bearer" in any case: split at the first blank, so a second blank stays
// in the credential (and later fails to decode). Nothing otherwise.
std::optional<std::string_view> BearerCredential(std::string_view headerValue);

// The two request headers that may carry the admin token.
struct AdminAuthorizationHeaders {
    std::string_view xAuthorization;  // "X-Authorization", preferred
    std::string_view authorization;   // "Authorization", used when the first is empty
};

// The admin token test: true when the headers carry a token whose SHA-256
// digest equals `storedDigest` (the raw bytes of the configured `Token`).
bool validateToken(const AdminAuthorizationHeaders& headers,
                   std::span<const std::uint8_t> storedDigest);

}  // namespace vcjuke
