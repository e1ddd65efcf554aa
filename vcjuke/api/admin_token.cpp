/*
 * Makes the admin token and checks it on requests. GenerateAdminToken returns random bytes as
 * Base64 text together with their SHA-256 digest. validateToken decodes the text a request
 * carries, hashes the bytes the same way and compares digests, so checking needs only the stored
 * digest and not the token.
 */
#include "api/admin_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/encodings.h"

namespace vcjuke {
namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<AdminToken> GenerateAdminToken() {
    std::array<std::uint8_t, kAdminTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    const std::optional<AdminTokenDigest> digest = DigestAdminTokenBytes(bytes);
    std::optional<AdminToken> token;
    if (digest) token = AdminToken{Base64Encode(bytes), *digest};
    // A compiler may drop a plain memset of a buffer that is not read again; OPENSSL_cleanse is
    // made to stay.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return token;
}

std::string AdminTokenLine(const AdminToken& token) {
    return "AUTH-TOKEN: " + token.text;
}

std::optional<AdminTokenDigest> DigestAdminTokenBytes(std::span<const std::uint8_t> tokenBytes) {
    AdminTokenDigest digest{};
    unsigned int length = 0;
    if (EVP_Digest(tokenBytes.data(), tokenBytes.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::optional<std::string_view> BearerCredential(std::string_view headerValue) {
    // "Bearer abc" gives "abc". A second blank would stay at the front of the credential, and a
    // value without a blank gives nothing.
    const std::size_t blank = headerValue.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (!EqualsIgnoringAsciiCase(headerValue.substr(0, blank), "bearer")) return std::nullopt;
    return headerValue.substr(blank + 1);
}

bool validateToken(const AdminAuthorizationHeaders& headers,
                   std::span<const std::uint8_t> storedDigest) {
    // A non-empty xAuthorization wins outright; if it fails, the other header is not tried.
    const std::string_view value =
        headers.xAuthorization.empty() ? headers.authorization : headers.xAuthorization;
    const std::optional<std::string_view> credential = BearerCredential(value);
    if (!credential) return false;
    const std::optional<std::vector<std::uint8_t>> tokenBytes = Base64Decode(*credential);
    if (!tokenBytes) return false;
    const std::optional<AdminTokenDigest> digest = DigestAdminTokenBytes(*tokenBytes);
    // A failed hash counts as a refusal. An ordinary comparison could stop at the first different
    // byte and so show by its time how much matched.
    return digest && ConstantTimeEquals(*digest, storedDigest);
}

}  // namespace vcjuke
