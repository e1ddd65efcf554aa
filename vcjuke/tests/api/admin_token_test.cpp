#include "api/admin_token.h"

#include <gtest/gtest.h>

#include "util/encodings.h"
#include "token_oracles.h"

namespace vcjuke {
namespace {


TEST(AdminToken, GeneratedTokenIs16RandomBytesWithTheirSha256) {
    const std::optional<AdminToken> token = GenerateAdminToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->text.size(), 24u);
    const std::vector<std::uint8_t> bytes = testing::PythonBase64Decode(token->text);
    ASSERT_EQ(bytes.size(), kAdminTokenBytes);
    EXPECT_EQ(HexEncode(token->digest), testing::OpensslSha256Hex(bytes));
    EXPECT_EQ(AdminTokenLine(*token), "AUTH-TOKEN: " + token->text);

    const std::optional<AdminToken> another = GenerateAdminToken();
    ASSERT_TRUE(another);
    EXPECT_NE(another->text, token->text);
    EXPECT_NE(another->digest, token->digest);
}

TEST(AdminToken, HeaderTable) {
    // Bytes 0..15; digest from the openssl tool, not from the code under test.
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string token = "AAECAwQFBgcICQoLDA0ODw==";
    ASSERT_EQ(testing::PythonBase64(bytes), token);
    const std::vector<std::uint8_t> stored = *HexDecode(testing::OpensslSha256Hex(bytes));

    struct Case {
        std::string xAuthorization;
        std::string authorization;
        bool passes;
    };
    const Case cases[] = {
        {"Bearer " + token, "", true},
        {"bearer " + token, "", true},
        {"BEARER " + token, "", true},
        {"bEaReR " + token, "", true},
        {"", "Bearer " + token, true},  // falls back to Authorization
        {"Bearer " + token, "Basic xyz", true},
        {"Bearer AAAAAAAAAAAAAAAAAAAAAA==", "Bearer " + token, false},  // X- wins
        {"Bearer  " + token, "", false},                                // two blanks
        {"Bearer " + token + " ", "", false},                           // trailing blank
        {"Bearer\t" + token, "", false},
        {" Bearer " + token, "", false},
        {"Bearer" + token, "", false},
        {"Bearer", "", false},
        {"Bearer ", "", false},
        {token, "", false},
        {"Basic " + token, "", false},
        {"Bearer AAECAwQFBgcICQoLDA0ODw", "", false},    // padding missing
        {"Bearer AAECAwQFBgcICQoLDA0ODx==", "", true},   // same bytes, lenient final bits
        {"Bearer AAECAwQFBgcICQoLDA0OEA==", "", false},  // other bytes
        {"Bearer AAECAwQFBgcICQoLDA0ODw-_", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validateToken({c.xAuthorization, c.authorization}, stored), c.passes)
            << "X-Authorization: '" << c.xAuthorization << "' Authorization: '" << c.authorization
            << "'";
    }
}

TEST(AdminToken, EmptyOrForeignStoredDigestMatchesNothing) {
    const std::optional<AdminToken> token = GenerateAdminToken();
    ASSERT_TRUE(token);
    const std::string header = "Bearer " + token->text;
    EXPECT_TRUE(validateToken({header, ""}, token->digest));
    EXPECT_FALSE(validateToken({header, ""}, {}));
    EXPECT_FALSE(validateToken({"Bearer ", ""}, {}));  // digest of no bytes vs no digest
    EXPECT_FALSE(validateToken({header, ""}, std::span(token->digest).first(16)));
    const std::optional<AdminToken> other = GenerateAdminToken();
    ASSERT_TRUE(other);
    EXPECT_FALSE(validateToken({header, ""}, other->digest));
}

TEST(AdminToken, BearerCredentialSplitsAtTheFirstBlank) {
    EXPECT_EQ(BearerCredential("Bearer abc"), "abc");
    EXPECT_EQ(BearerCredential("bearer a b"), "a b");
    EXPECT_EQ(BearerCredential("BEARER "), "");
    EXPECT_FALSE(BearerCredential("Bearer"));
    EXPECT_FALSE(BearerCredential("Token abc"));
    EXPECT_FALSE(BearerCredential(""));
    EXPECT_FALSE(BearerCredential("Bearerx abc"));
}

}  // namespace
}  // namespace vcjuke
