#include "util/encodings.h"

#include <gtest/gtest.h>

#include <random>

#include "token_oracles.h"

namespace vcjuke {
namespace {

using namespace std::string_literals;

TEST(TokenBase64, AgreesWithPythonBothWays) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length <= 7; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string text = Base64Encode(bytes);
        EXPECT_EQ(text, testing::PythonBase64(bytes)) << "length " << length;
        EXPECT_EQ(Base64Decode(text), bytes) << text;
    }
    const std::string allAlphabet = "+/+/09azAZ==";
    EXPECT_EQ(Base64Decode(allAlphabet), testing::PythonBase64Decode(allAlphabet));
}

TEST(TokenBase64, RefusesEverythingButTheStandardPaddedForm) {
    // clang-format off
    const std::vector<std::string> refused = {
        "A", "AB", "ABC", "AB=",              // length not a multiple of 4
        "A===", "====", "QQ=A", "=QUJ",       // padding not only at the end
        "QUJD====",
        "QUJ-", "QUJ_",                       // URL-safe alphabet
        "QUJD QUJ", " QUJ", "QUJ\n", "QU\0D"s, // blanks, control bytes
        "QUJD\xc3\xa9Q=",                     // non-ASCII
    };
    // clang-format on
    for (const std::string& text : refused) {
        EXPECT_FALSE(Base64Decode(text).has_value()) << '"' << text << '"';
    }
    EXPECT_EQ(Base64Decode("QQ=="), std::vector<std::uint8_t>{'A'});
    EXPECT_EQ(Base64Decode("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
    EXPECT_EQ(Base64Decode(""), std::vector<std::uint8_t>{});
}

TEST(TokenHex, DecodesEitherCaseAndRefusesNonHex) {
    EXPECT_EQ(HexDecode("00aB0fFf"), (std::vector<std::uint8_t>{0x00, 0xab, 0x0f, 0xff}));
    EXPECT_EQ(HexEncode(std::vector<std::uint8_t>{0x00, 0xab, 0x0f, 0xff}), "00ab0fff");
    for (const char* bad : {"0", "abc", "0g", "zz", " 0", "0x00", "-1"}) {
        EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
    }
}

TEST(TokenConstantTimeEquals, ComparesContentsAndLengths) {
    EXPECT_TRUE(ConstantTimeEquals(AsBytes("abc"), AsBytes("abc")));
    EXPECT_TRUE(ConstantTimeEquals(AsBytes(""), AsBytes("")));
    EXPECT_FALSE(ConstantTimeEquals(AsBytes("abc"), AsBytes("abd")));
    EXPECT_FALSE(ConstantTimeEquals(AsBytes("abc"), AsBytes("abcd")));
    EXPECT_FALSE(ConstantTimeEquals(AsBytes(""), AsBytes("a")));
}

}  // namespace
}  // namespace vcjuke
