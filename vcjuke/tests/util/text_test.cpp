// Lower-casing for comparisons and the web address check.
#include <gtest/gtest.h>

#include "util/text_case.h"
#include "util/url_check.h"

namespace vcjuke {
namespace {

TEST(LowerCase, LowersEveryLetterAndKeepsBadBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"ÄÖÜ ÉÈ ÇĞ", "äöü éè çğ"},
        {"ΣΑΣ", "σασ"},
        {"ПРИВЕТ", "привет"},
        {"Ǆ", "ǆ"},
        {"a\xff\xfe"
         "B",
         "a\xff\xfe"
         "b"},             // invalid UTF-8 kept
        {"\xc3", "\xc3"},  // cut sequence kept
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LowerCase(c.in), c.out) << c.in;
}

TEST(ValidUrl, OnlyHttpAndHttps) {
    struct Case {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://127.0.0.1/a", true},
        {"HTTPS://127.0.0.1:8443/a?q=1", true},
        {"https://example.invalid/path%20x", true},
        {"ftp://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"http://127.0.0.1/%zz", false},
        {"127.0.0.1/a", false},
        {"not a url", false},
        {"[URL]http://127.0.0.1[/URL]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidUrl(c.url), c.valid) << c.url;
}

}  // namespace
}  // namespace vcjuke
