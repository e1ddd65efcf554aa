// Lower-casing for comparisons, the web address check, numbers written as
// text and cutting UTF-8 text to a byte limit.
#include <gtest/gtest.h>

#include <cmath>

#include "util/number_text.h"
#include "util/text_case.h"
#include "util/utf8_cut.h"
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

// Addresses as users paste them from a browser: parsed leniently, refused
// only for a wrong scheme, a malformed escape, a control character or a
// broken authority.
TEST(ValidUrl, AcceptsWhatBrowsersShow) {
    struct Case {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://host/media/café.mp3", true},
        {"http://host/media/a b.mp3", true},
        {"http://host/media/x|y.mp3", true},
        {"http://host/media/x.mp3?a=[1]&b={2}", true},
        {"https://host/%E2%82%AC/\"^`<>#frag ment", true},
        {"http://[::1]:8080/a b", true},
        {"http://user@host:80/x", true},
        {"http://host/a%2", false},
        {"http://host/a%", false},
        {"http://host/a?b=%G1", false},
        {"http://host/a\tb", false},
        {"http://host/a\nb", false},
        {"http://host/\x7f", false},
        {"http://ho st/a", false},
        {"http://host:8o/a", false},
        {"http://[::1/a", false},
        {" http://host/a", false},
        {"javascript:alert(1)//http://x", false},
        {"udp://239.0.0.1:5000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidUrl(c.url), c.valid) << c.url;
}

// A URL is taken up to its bound, counted in bytes as it is fetched (each
// byte a request line cannot carry as its three-byte escape), and refused
// past it however well formed: FFmpeg would fetch it cut.
TEST(ValidUrl, RefusesUrlsLongerThanTheBound) {
    const std::string head = "http://127.0.0.1:8000/";
    const std::string euro = "\xe2\x82\xac";  // fetched as "%E2%82%AC"
    const auto Repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // 452 euro signs and "aa" behind the head are 4,092 bytes as fetched.
    const std::string euros = head + Repeated(euro, 452) + "aa";
    struct Case {
        std::string url;
        bool valid;
    } cases[] = {
        {head + std::string(4000, 'a'), true},
        {head + std::string(kMaxUrlBytes - head.size(), 'a'), true},
        {head + std::string(kMaxUrlBytes - head.size() + 1, 'a'), false},
        {head + std::string(1'000'000, 'a'), false},
        {euros, true},
        {euros + "a", false},
        // A blank is fetched as "%20".
        {head + std::string(kMaxUrlBytes - head.size() - 3, 'a') + " ", true},
        {head + std::string(kMaxUrlBytes - head.size() - 2, 'a') + " ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValidUrl(c.url), c.valid) << c.url.size();
        EXPECT_EQ(UrlTooLong(c.url), !c.valid) << c.url.size();
        if (c.valid) {
            EXPECT_LE(RequestUrl(c.url).size(), kMaxUrlBytes);
        }
        EXPECT_EQ(FetchedUrlBytes(c.url), RequestUrl(c.url).size()) << c.url.size();
    }
    EXPECT_EQ(kMaxUrlBytes, 4092u);
    // The reason names the length as fetched, not as typed.
    EXPECT_EQ(FetchedUrlBytes(euros + "a"), 4093u);
    EXPECT_EQ(UrlTooLongReason(euros + "a"), "4093 bytes as fetched, longer than 4092");
}

TEST(RequestUrl, EscapesWhatARequestLineCannotCarry) {
    struct Case {
        const char* url;
        const char* requested;
    } cases[] = {
        {"http://host/media/café.mp3", "http://host/media/caf%C3%A9.mp3"},
        {"http://host/a b.mp3", "http://host/a%20b.mp3"},
        {"http://host/x|y.mp3?a=[1]", "http://host/x%7Cy.mp3?a=%5B1%5D"},
        {"http://host/q?t=\"<>\\^`{}", "http://host/q?t=%22%3C%3E%5C%5E%60%7B%7D"},
        {"http://[::1]:80/a%20b?c=d#e", "http://[::1]:80/a%20b?c=d#e"},  // nothing to do
        {"http://host", "http://host"},
        {"http://host?x y", "http://host?x%20y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestUrl(c.url), c.requested) << c.url;
        EXPECT_EQ(RequestUrl(RequestUrl(c.url)), c.requested) << c.url;  // idempotent
    }
}

// The user information ends at the authority's last "@", as FFmpeg and
// the URL check read it; an "@" after the authority is no user information.
TEST(UrlWithoutUserInfo, DropsWhatStandsBeforeTheHost) {
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"http://user:secret@127.0.0.1:8000/x", "http://127.0.0.1:8000/x"},
        {"HTTPS://a@b:c@host?k=v", "HTTPS://host?k=v"},
        {"http://u:p@[::1]:80#f", "http://[::1]:80#f"},
        {"udp://me@127.0.0.1:5000", "udp://127.0.0.1:5000"},
        {"http://@host/", "http://host/"},
        {"http://host/a@b?c=d@e#f@g", "http://host/a@b?c=d@e#f@g"},
        {"http://host", "http://host"},
        {"store/name@x.mp3", "store/name@x.mp3"},
        {"/data/store/x://u@h", "/data/store/x://u@h"},  // no scheme: not a URL
    };
    for (const auto& c : cases) EXPECT_EQ(UrlWithoutUserInfo(c.url), c.logged) << c.url;
}

TEST(LowerCaseUrlScheme, OnlyTheSchemeChanges) {
    EXPECT_EQ(LowerCaseUrlScheme("HTTP://Host.EXAMPLE/A?B=C"), "http://Host.EXAMPLE/A?B=C");
    EXPECT_EQ(LowerCaseUrlScheme("HttpS://x/Y:Z"), "https://x/Y:Z");
    EXPECT_EQ(LowerCaseUrlScheme("NO SCHEME"), "NO SCHEME");
}

TEST(ParseDecimalInt, TakesAnOptionalSignAndDigitsWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"150", 150},
        {"-3", -3},
        {"+40", 40},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.value) << c.text;
}

TEST(ParseDecimalFloat, TakesDecimalNumbersAndLeavesFinitenessToTheCaller) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"50", 50.0}, {"+12.5", 12.5}, {"-0.5", -0.5},     {"1e2", 100.0},
        {"", {}},     {"+", {}},       {"+-1", {}},        {"12abc", {}},
        {"abc", {}},  {" 1", {}},      {"0x1p3", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDecimalFloat(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isinf(*ParseDecimalFloat("inf")));
    EXPECT_TRUE(std::isnan(*ParseDecimalFloat("nan")));
}

TEST(CutUtf8, NeverSplitsACharacter) {
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"short", 30, "short"},
        {std::string(40, 'a'), 30, std::string(30, 'a')},
        {std::string(28, 'a') + euro + "b", 30, std::string(28, 'a')},  // across the cut
        {std::string(27, 'a') + euro + "b", 30, std::string(27, 'a') + euro},  // ends at the cut
        {std::string(29, 'a') + "\xc3\xa4", 30, std::string(29, 'a')},
        {"\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5", 5, "\xf0\x9f\x8e\xb5"},
        {std::string(29, 'a') + "\x80\x80", 30, std::string(29, 'a') + "\x80"},  // stray bytes
        {"\xff\xff\xff", 2, "\xff\xff"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.out) << c.text;
}

}  // namespace
}  // namespace vcjuke
