#include "util/encodings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcjuke {
namespace {

// Tokens and digests are covered against python's codec in the token tests;
// these cases are the sizes and forms only large or odd inputs reach.
TEST(Base64, RoundTripsAcrossTheEncodersBlockBoundaries) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20},
                                   std::size_t{(3 << 20) + 1}, std::size_t{(6 << 20) + 2}}) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        std::string text;
        text = "prefix";
        AppendBase64(text, bytes);
        ASSERT_EQ(text.size(), 6 + (size + 2) / 3 * 4) << size;
        EXPECT_EQ(Base64Decode(std::string_view(text).substr(6)), bytes) << size;
    }
}

TEST(Base64, PaddingAndBlanksAreRefusedEverywhereButAtTheEnd) {
    std::string big((4 << 20) + 8, 'A');
    EXPECT_TRUE(Base64Decode(big).has_value());
    big[(4 << 20) - 1] = '=';  // padding that ends a decoder block, not the text
    EXPECT_FALSE(Base64Decode(big).has_value());
    for (const char* text : {"QQ==QQ==", " QQ=", "QQ=\n", "Q===", "===="}) {
        EXPECT_FALSE(Base64Decode(text).has_value()) << text;
    }
}

TEST(PercentEscape, EscapesAllButUnreservedInUpperCase) {
    std::string out;
    for (unsigned char c : std::string("aZ9-._~ /%\xff")) {
        if (IsUrlUnreserved(c))
            out += static_cast<char>(c);
        else
            AppendPercentEscape(out, c);
    }
    EXPECT_EQ(out, "aZ9-._~%20%2F%25%FF");
}

}  // namespace
}  // namespace vcjuke
