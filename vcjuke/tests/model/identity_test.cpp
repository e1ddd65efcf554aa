/*
 * Generates client identities, takes them apart again and checks the parts with code that does not
 * rely on the generator. An identity is a decimal counter, the letter V and a scrambled Base64
 * text. DecodeClientIdentity turns that text back into a DER record and the key numbers, which
 * OpenSSL then tests as a P-256 key pair. The helpers also rebuild the public record, because the
 * counter is tied to the SHA-1 digest of its Base64 text followed by the counter. The remaining
 * tests cover the key used for scrambling and the texts that must be refused.
 */
#include "model/identity.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vcjuke {
namespace {

std::string Base64(const std::string& bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its return value leaves the
    // NUL out, and the resize cuts it off. Four input bytes need 4 * 2 + 1 = 9 bytes of room and
    // give 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size())));
    return out;
}

// Computes the size from the text alone: "AAA=" gives 4 / 4 * 3 - 1 = 2. The length must be a
// multiple of four, with at least one character that is not padding.
size_t DecodedLength(const std::string& base64) {
    size_t padding = 0;
    while (!base64.empty() && base64[base64.size() - 1 - padding] == '=') ++padding;
    return base64.size() / 4 * 3 - padding;
}

// About one digest in 256 passes, so a counter search usually ends after a few hundred tries.
bool Sha1StartsWithZero(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return digest[0] == 0;
}

// The DER elements of a SEQUENCE whose lengths all fit the short form.
std::vector<std::string> Elements(const std::string& der) {
    std::vector<std::string> out;
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    // The outer header is two bytes, tag and length, so the length byte plus 2 must cover the
    // whole record.
    EXPECT_EQ(static_cast<size_t>(der[1]) + 2, der.size());
    for (size_t pos = 2; pos < der.size();) {
        const size_t length = static_cast<unsigned char>(der[pos + 1]);
        // Each element keeps its own tag and length bytes, so PublicRecordOf can join elements
        // into a new record without encoding them again.
        out.push_back(der.substr(pos, 2 + length));
        pos += 2 + length;
    }
    return out;
}

// The public record belonging to a private one: info bit clear, no d.
std::string PublicRecordOf(const std::string& private_der) {
    const auto elements = Elements(private_der);
    // The explicit size 4 is needed because the literal ends in a zero byte, which would otherwise
    // be lost. Elements 1 to 3 are the key size, X and Y; element 0 is replaced and element 4, d,
    // is dropped.
    std::string body = std::string("\x03\x02\x07\x00", 4) + elements[1] + elements[2] + elements[3];
    return std::string("\x30") + static_cast<char>(body.size()) + body;
}

// An independent check that (d, X, Y) is a valid P-256 key pair.
bool IsValidP256KeyPair(const ClientIdentityParts& parts) {
    // An uncompressed point is the byte 04 followed by X and Y at exactly 32 bytes each. Numbers
    // that come without their leading zeros are padded on the left; a 31-byte X gets one zero
    // byte.
    std::string point = "\x04" + std::string(32 - parts.public_x.size(), '\0') + parts.public_x +
                        std::string(32 - parts.public_y.size(), '\0') + parts.public_y;
    BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(parts.private_key_d.data()),
                          static_cast<int>(parts.private_key_d.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
    if (ok) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        // The pairwise check ties d to the point, and the public check confirms that the point is
        // a valid one on the curve.
        ok = EVP_PKEY_pairwise_check(check) == 1 && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    return ok;
}

TEST(ClientIdentity, HasTheClientFormAndRoundTrips) {
    const std::regex form("^([0-9]+)V([A-Za-z0-9+/]+=*)$");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string id = GenId();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(id, match, form)) << id;
        EXPECT_TRUE(seen.insert(id).second);
        const int counter = std::stoi(match[1]);
        EXPECT_LE(counter, 9999);
        EXPECT_EQ(match[1].str(), std::to_string(counter));  // no leading zeros

        const auto parts = DecodeClientIdentity(id);
        ASSERT_TRUE(parts.has_value()) << id;
        EXPECT_EQ(parts->counter, static_cast<uint32_t>(counter));
        const std::string& der = parts->private_record_der;
        // info bit set, key size 32, then X, Y, d
        EXPECT_EQ(der.substr(2, 7), std::string("\x03\x02\x07\x80\x02\x01\x20", 7));
        EXPECT_EQ(Elements(der).size(), 5u);
        EXPECT_TRUE(IsValidP256KeyPair(*parts));
        // The scrambled part is exactly as long as the record's Base64 text.
        EXPECT_EQ(DecodedLength(match[2]), Base64(der).size());

        // The counter is the first one whose digest starts with a zero byte.
        const std::string public_text = Base64(PublicRecordOf(der));
        // A counter above 0 must give the zero byte. Counter 0 is also accepted without it, and
        // then nothing is checked. The loop below proves that no smaller counter would have done:
        // for 300, the texts ending in 0 to 299 must all fail.
        if (counter > 0 || Sha1StartsWithZero(public_text + "0")) {
            EXPECT_TRUE(Sha1StartsWithZero(public_text + std::to_string(counter)));
        }
        for (int c = 0; c < counter; ++c)
            ASSERT_FALSE(Sha1StartsWithZero(public_text + std::to_string(c))) << c;
    }
}

// Scrambling and unscrambling need the same key. An identity made with one key is refused under
// the other, in both directions, and is not decoded into wrong numbers.
TEST(ClientIdentity, DependsOnTheObfuscationKey) {
    const std::string key(128, 'a');
    const std::string id = GenId(key);
    EXPECT_TRUE(DecodeClientIdentity(id, key).has_value());
    EXPECT_FALSE(DecodeClientIdentity(id).has_value());
    EXPECT_FALSE(DecodeClientIdentity(GenId(), key).has_value());
}

TEST(ClientIdentity, RejectsMalformedTexts) {
    const std::string good = GenId();
    const std::string rest = good.substr(good.find('V'));
    std::string flipped = good;
    // The counter has at most four digits, so the middle character lies in the scrambled part.
    // Swapping it for a different letter keeps the form valid and damages only the content.
    flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
    // The texts miss the counter, the V or the payload, overflow the counter, break the padding,
    // lose the last four characters, or carry a trailing space. "12VAAAA" has the right form but
    // holds just three bytes, too few for a record.
    for (const std::string& text :
         {std::string(), std::string("V"), std::string("12"), rest, "x1" + rest,
          "99999999999999999999" + rest, good + "=", good.substr(0, good.size() - 4), flipped,
          std::string("12VAAAA"), good + " "}) {
        EXPECT_FALSE(DecodeClientIdentity(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace vcjuke
