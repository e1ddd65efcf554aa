/*
 * Turns a Base64 key and a binary signature record into OpenSSL form and verifies a digest with
 * them. The key and the record are decoded independently, and each decoder refuses leftover bytes.
 * Verification re-encodes r and s as the DER signature that OpenSSL expects.
 */
#include "updater/update/release_signature.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "util/encodings.h"

namespace vcjuke::update {

namespace {
// 48 bytes for a 384-bit integer plus the zero byte DER puts in front when the top bit is set.
constexpr size_t kMaxIntegerBytes = 49;
}

void PkeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

PublicKey DecodeSigningKey(std::string_view base64, std::string* error) {
    std::optional<std::vector<uint8_t>> der = Base64Decode(base64);
    if (!der) {
        *error = "illegal base64 data";
        return nullptr;
    }
    const unsigned char* p = der->data();
    PublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    // d2i_PUBKEY moves p past what it parsed, so a p short of the end means trailing bytes.
    if (!key || p != der->data() + der->size()) {
        *error = "Invalid key";
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        *error = "Not an ECDSA key";
        return nullptr;
    }
    return key;
}

std::optional<SignatureRecord> ParseSignatureRecord(const std::vector<uint8_t>& record) {
    if (record.size() < 4) return std::nullopt;
    const uint32_t r_len = record[0] | (uint32_t{record[1]} << 8);
    const uint32_t s_len = record[2] | (uint32_t{record[3]} << 8);
    if (r_len > kMaxIntegerBytes || s_len > kMaxIntegerBytes) return std::nullopt;
    // Both lengths are at most 49 by now, so the sum cannot wrap. Two 48-byte integers need a
    // record of exactly 100 bytes.
    if (record.size() != 4 + r_len + s_len) return std::nullopt;
    SignatureRecord out;
    out.r.assign(record.begin() + 4, record.begin() + 4 + r_len);
    out.s.assign(record.begin() + 4 + r_len, record.end());
    return out;
}

bool VerifyDigestSignature(EVP_PKEY* key, const SignatureRecord& signature,
                           const std::vector<uint8_t>& digest) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig) return false;
    BIGNUM* r = BN_bin2bn(signature.r.data(), static_cast<int>(signature.r.size()), nullptr);
    BIGNUM* s = BN_bin2bn(signature.s.data(), static_cast<int>(signature.s.size()), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds; before that they are freed
    // separately, and BN_free accepts null.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return false;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
    const int der_size = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_size <= 0) return false;
    bool valid = false;
    if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr)) {
        // Takes the finished digest and does not hash again. Errors can be negative, so only a
        // result of 1 counts as valid.
        valid = EVP_PKEY_verify_init(ctx) == 1 &&
                EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_size), digest.data(),
                                digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    OPENSSL_free(der);
    return valid;
}

}  // namespace vcjuke::update
