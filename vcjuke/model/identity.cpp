/*
 * Makes client identities and reads them back. GenId encodes a fresh P-256 key as a DER record,
 * turns that into Base64 text, scrambles the text and encodes it in Base64 once more, with the
 * counter in front. DecodeClientIdentity undoes these steps in reverse order, then checks the
 * shape of the record and that its point belongs to its private number. An OpenSSL failure while
 * making an identity ends in Die, whereas text that does not decode gives nullopt.
 */
#include "model/identity.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "util/fatal_error.h"
#include "util/encodings.h"

namespace vcjuke {
namespace {

// Positions of the Base64 text that the key scrambles, and where the
// SHA-1-protected tail starts.
constexpr size_t kScrambledLength = 100;
constexpr size_t kHashedTailStart = SHA_DIGEST_LENGTH;  // 20
constexpr int kMaxCounter = 9999;
constexpr long kKeySizeBytes = 32;

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Frees the elements together with the stack, since each element owns the value that Push stored
// in it.
struct SeqFree {
    void operator()(ASN1_SEQUENCE_ANY* p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree>;

// Failures of OpenSSL here mean memory exhaustion or a broken library; making
// an identity "cannot fail", so there is nothing sensible to return.
[[noreturn]] void Die(const char* what) {
    FatalError((std::string("client identity: OpenSSL failed: ") + what).c_str());
}

struct KeyPair {
    Bignum d, x, y;
};

KeyPair NewP256Key() {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!pkey) Die("key generation");
    // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which then belongs to the
    // caller.
    BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // The numbers get their owners before the result is tested, so that those already fetched are
    // not left unowned when a later one fails; the others are still null.
    KeyPair key{Bignum(d), Bignum(x), Bignum(y)};
    if (!ok) Die("key parameters");
    return key;
}

// Takes ownership of `value`: ASN1_TYPE_set keeps the pointer without copying, so the caller must
// not free it afterwards. `type` must match what `value` points to.
void Push(ASN1_SEQUENCE_ANY* seq, int type, void* value) {
    ASN1_TYPE* element = ASN1_TYPE_new();
    if (element == nullptr) Die("ASN.1 element");
    ASN1_TYPE_set(element, type, value);
    if (sk_ASN1_TYPE_push(seq, element) <= 0) {
        ASN1_TYPE_free(element);
        Die("ASN.1 sequence");
    }
}

// Converts into a new ASN1_INTEGER, so `value` stays with its owner while the sequence owns the
// converted number.
void PushInteger(ASN1_SEQUENCE_ANY* seq, const BIGNUM* value) {
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(value, nullptr);
    if (integer == nullptr) Die("ASN.1 integer");
    Push(seq, V_ASN1_INTEGER, integer);
}

// DER of the key record: the info bit (set for the private record), the key
// size, X, Y and, for the private record, d.
std::string EncodeKeyRecord(const KeyPair& key, bool with_private) {
    Sequence seq(sk_ASN1_TYPE_new_null());
    if (!seq) Die("ASN.1 sequence");

    // A one-bit BIT STRING: content bytes 07 80 (set) or 07 00 (clear). The
    // unused-bit count is given explicitly, since OpenSSL would otherwise drop
    // the all-zero byte of the clear form.
    ASN1_BIT_STRING* info = ASN1_BIT_STRING_new();
    const unsigned char bit = with_private ? 0x80 : 0x00;
    if (info == nullptr || ASN1_BIT_STRING_set(info, const_cast<unsigned char*>(&bit), 1) != 1)
        Die("ASN.1 bit string");
    info->flags = (info->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT | 7;
    Push(seq.get(), V_ASN1_BIT_STRING, info);

    ASN1_INTEGER* size = ASN1_INTEGER_new();
    if (size == nullptr || ASN1_INTEGER_set(size, kKeySizeBytes) != 1) Die("ASN.1 integer");
    Push(seq.get(), V_ASN1_INTEGER, size);

    // The order is part of the format: DecodeClientIdentity reads X, Y and d by their positions 2,
    // 3 and 4. Without d the record has four elements instead of five.
    PushInteger(seq.get(), key.x.get());
    PushInteger(seq.get(), key.y.get());
    if (with_private) PushInteger(seq.get(), key.d.get());

    // A null `der` makes the encoder allocate the buffer itself, so it is copied into `out` and
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    if (length <= 0) Die("DER encoding");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// The identity's records are text; the empty record is no record.
std::optional<std::string> Base64DecodeText(std::string_view text) {
    auto bytes = Base64Decode(text);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Hashes `a` followed by `b` as one message with no separator: "ab" and "12" give the same digest
// as "ab12" alone.
std::array<unsigned char, SHA_DIGEST_LENGTH> Sha1(std::string_view a, std::string_view b = {}) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
    // Freeing a null context is allowed, so this can come before the test and covers both
    // outcomes.
    EVP_MD_CTX_free(ctx);
    if (!ok) Die("SHA-1");
    return digest;
}

// XORs at most the first 100 bytes, starting the key again when it is shorter. A second call with
// the same key restores the input. The key must not be empty, since its size is the divisor; GenId
// and DecodeClientIdentity replace an empty one beforehand.
void XorWithKey(std::string& bytes, std::string_view key) {
    for (size_t i = 0; i < kScrambledLength && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
}

// XORs the SHA-1 of the tail (from position 20 up to the first zero byte) into
// the first 20 bytes. The tail itself is unchanged, so applying this twice
// restores the input.
void XorWithTailHash(std::string& bytes) {
    // The first zero byte may lie inside the key-scrambled part, because a character XORed with an
    // equal key character gives zero. If that first happens at position 57, only bytes 20 to 56
    // are hashed.
    size_t end = kHashedTailStart;
    while (end < bytes.size() && bytes[end] != '\0') ++end;
    const std::string_view tail =
        end > kHashedTailStart
            ? std::string_view(bytes).substr(kHashedTailStart, end - kHashedTailStart)
            : std::string_view();
    // An empty tail is still hashed, as the empty message, so the leading bytes are changed in
    // that case too.
    const auto digest = Sha1(tail);
    for (size_t i = 0; i < digest.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ digest[i]);
}

// About one digest in 256 starts with a zero byte, so the search usually ends after a few hundred
// tries. A result of 0 can mean that 0 fits or that no counter up to the limit did.
int SecurityCounter(const std::string& public_record_base64) {
    for (int c = 0; c <= kMaxCounter; ++c) {
        if (Sha1(public_record_base64, std::to_string(c))[0] == 0) return c;
    }
    return 0;
}

// Gives the big-endian bytes without leading zeros, so a coordinate can be shorter than 32 bytes
// and zero gives empty text. The element must already be known to be an INTEGER.
std::string IntegerBytes(const ASN1_TYPE* element) {
    Bignum value(ASN1_INTEGER_to_BN(element->value.integer, nullptr));
    if (!value) return {};
    std::string out(static_cast<size_t>(BN_num_bytes(value.get())), '\0');
    BN_bn2bin(value.get(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Checks that (x, y) is the P-256 public point of d.
bool IsPublicPointOf(const std::string& d, const std::string& x, const std::string& y) {
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return false;
    auto bn = [](const std::string& bytes) {
        return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()), nullptr));
    };
    Bignum bd = bn(d), bx = bn(x), by = bn(y), px(BN_new()), py(BN_new());
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    if (!bd || !bx || !by || !px || !py || !point) return false;
    // A private number must lie between 1 and the group order minus 1.
    if (BN_is_zero(bd.get()) || BN_cmp(bd.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return false;
    // Multiplies the curve's generator by d; the resulting affine coordinates must equal the given
    // x and y.
    if (EC_POINT_mul(group.get(), point.get(), bd.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), point.get(), px.get(), py.get(), nullptr) != 1)
        return false;
    return BN_cmp(px.get(), bx.get()) == 0 && BN_cmp(py.get(), by.get()) == 0;
}

}  // namespace

std::string GenId(std::string_view obfuscation_key) {
    if (obfuscation_key.empty()) obfuscation_key = kDefaultIdentityObfuscationKey;
    const KeyPair key = NewP256Key();

    std::string scrambled = Base64Encode(EncodeKeyRecord(key, /*with_private=*/true));
    // The key comes before the tail hash, so the hash covers bytes that are already scrambled.
    // Swapping the two calls would give text that DecodeClientIdentity cannot read.
    XorWithKey(scrambled, obfuscation_key);
    XorWithTailHash(scrambled);

    const int counter = SecurityCounter(Base64Encode(EncodeKeyRecord(key, false)));
    return std::to_string(counter) + "V" + Base64Encode(scrambled);
}

std::optional<ClientIdentityParts> DecodeClientIdentity(std::string_view text,
                                                        std::string_view obfuscation_key) {
    if (obfuscation_key.empty()) obfuscation_key = kDefaultIdentityObfuscationKey;
    const size_t v = text.find('V');
    // At least one digit must precede the "V". The limit of 19 digits keeps the sum below from
    // overflowing, since 9999999999999999999 still fits in 64 bits.
    if (v == 0 || v == std::string_view::npos || v > 19) return std::nullopt;
    ClientIdentityParts parts;
    uint64_t counter = 0;
    for (char c : text.substr(0, v)) {
        if (c < '0' || c > '9') return std::nullopt;
        counter = counter * 10 + static_cast<uint64_t>(c - '0');
    }
    // Refused here because the cast would otherwise silently cut the number to its low 32 bits.
    if (counter > UINT32_MAX) return std::nullopt;
    parts.counter = static_cast<uint32_t>(counter);

    auto bytes = Base64DecodeText(text.substr(v + 1));
    if (!bytes || bytes->size() <= kScrambledLength) return std::nullopt;
    // The reverse of the order in GenId: the tail must still be key-scrambled when it is hashed,
    // or the digest would differ.
    XorWithTailHash(*bytes);
    XorWithKey(*bytes, obfuscation_key);
    auto der = Base64DecodeText(*bytes);
    if (!der) return std::nullopt;

    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der->size())));
    // The parser moves `p` past what it read, so a mismatch here means extra bytes after the
    // sequence. Exactly five elements are required, which excludes the public record with its
    // four.
    if (!seq || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size() ||
        sk_ASN1_TYPE_num(seq.get()) != 5)
        return std::nullopt;
    const ASN1_TYPE* info = sk_ASN1_TYPE_value(seq.get(), 0);
    if (ASN1_TYPE_get(info) != V_ASN1_BIT_STRING ||
        ASN1_BIT_STRING_get_bit(info->value.bit_string, 0) != 1)
        return std::nullopt;
    // The value of an ASN1_TYPE is a union, so each tag is checked before the integer member is
    // read below.
    for (int i = 1; i < 5; ++i) {
        if (ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)) != V_ASN1_INTEGER) return std::nullopt;
    }
    if (ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq.get(), 1)->value.integer) != kKeySizeBytes)
        return std::nullopt;
    parts.public_x = IntegerBytes(sk_ASN1_TYPE_value(seq.get(), 2));
    parts.public_y = IntegerBytes(sk_ASN1_TYPE_value(seq.get(), 3));
    parts.private_key_d = IntegerBytes(sk_ASN1_TYPE_value(seq.get(), 4));
    if (!IsPublicPointOf(parts.private_key_d, parts.public_x, parts.public_y)) return std::nullopt;
    parts.private_record_der = std::move(*der);
    return parts;
}

}  // namespace vcjuke
