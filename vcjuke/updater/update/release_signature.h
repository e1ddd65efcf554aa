// The release-signing checks: the publisher's key (standard Base64 of an
// X.509 SubjectPublicKeyInfo, ECDSA) and the signature record of a release
// (little-endian rLen and sLen, then r and s as big-endian integers).
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace vcjuke::update {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key, or the error text: "illegal base64 data", "Invalid key" (not an
// X.509 public key) or "Not an ECDSA key".
PublicKey DecodeSigningKey(std::string_view base64, std::string* error);

struct SignatureRecord {
    std::vector<uint8_t> r, s;
};

// The record, or nothing when it is shorter than 4 bytes, either length
// exceeds 49 bytes (P-384 integers need at most 49 in DER), or its length is
// not exactly 4 + rLen + sLen.
std::optional<SignatureRecord> ParseSignatureRecord(const std::vector<uint8_t>& record);

// Standard ECDSA verification of (r, s) over `digest` with `key`.
bool VerifyDigestSignature(EVP_PKEY* key, const SignatureRecord& signature,
                           const std::vector<uint8_t>& digest);

}  // namespace vcjuke::update
