// The music-search plug-in: its M3U reading, the sealed stream URLs and the
// request it sends to a loopback stand-in of the proxy.
#include "library/music_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "support/loopback_http.h"
#include "util/crypto_util.h"

namespace vcjuke {
namespace {

using ::testing::ElementsAre;
using testing::HttpAnswer;
using ::testing::IsEmpty;
using testing::LoopbackHttp;

// Stands in for real encryption with a readable prefix. ParseSearchReply takes the sealing
// function as an argument, so the expected URLs below can be written out in full and still show
// that each URL went through it.
std::string plainSeal(const std::string& url) {
    return "sealed:" + url;
}

// One search result cut down to the fields that vary between cases. The defaulted comparison lets
// whole lists be checked at once, and the optionals keep an unset length apart from a length of 0.
struct Hit {
    std::optional<std::string> title;
    std::optional<int64_t> length;
    std::string url;
    bool operator==(const Hit&) const = default;
};

// Checks the fields that Hit leaves out while copying the rest: a parsed result has no plug-in
// name and no artist, and its type is 0. Even "Some Artist - Some Title" stays one title and is
// not split.
std::vector<Hit> hits(const PluginSearch& search) {
    std::vector<Hit> out;
    for (const auto& r : search.results) {
        EXPECT_FALSE(r.PluginName);
        EXPECT_FALSE(r.Artist);
        EXPECT_EQ(r.Type, 0);
        out.push_back({r.Title, r.Length, r.Url});
    }
    return out;
}

TEST(SearchReply, StreamLinesTakeTheTitleAndLengthOfTheirExtinfLine) {
    const struct {
        const char* name;
        std::string body;
        std::vector<Hit> expected;
    } cases[] = {
        {"header, entry, stream",
         "#EXTM3U\n#EXTINF:215,Some Artist - Some Title\nhttp://s/1\n",
         {{"Some Artist - Some Title", 215, "sealed:http://s/1"}}},
        {"no EXTINF", "http://s/2", {{"http://s/2", std::nullopt, "sealed:http://s/2"}}},
        {"empty length", "#EXTINF:,Title\r\nhttp://s/3\r\n", {{"Title", 0, "sealed:http://s/3"}}},
        {"second EXTINF wins, and is used once",
         "#EXTINF:1,First\n#EXTINF:2,Second\nhttp://a\n\nhttp://b\n",
         {{"Second", 2, "sealed:http://a"}, {"http://b", std::nullopt, "sealed:http://b"}}},
        {"malformed EXTINF lines are ignored",
         "#EXTINF:x,Bad\n#EXTINF:5\n#EXTINF:5,\n#comment\nhttp://c\n",
         {{"http://c", std::nullopt, "sealed:http://c"}}},
        {"length out of range",
         "#EXTINF:99999999999999999999,Long\nhttp://d\n",
         {{"Long", 0, "sealed:http://d"}}},
        {"not M3U at all",
         "<html>\n<p>no</p>\n",
         {{"<html>", std::nullopt, "sealed:<html>"},
          {"<p>no</p>", std::nullopt, "sealed:<p>no</p>"}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        PluginSearch search = ParseSearchReply(c.body, plainSeal);
        EXPECT_FALSE(search.error) << c.name;
        EXPECT_EQ(hits(search), c.expected) << c.name;
    }
    PluginSearch too_long =
        ParseSearchReply("http://ok\n" + std::string(65537, 'x') + "\n", plainSeal);
    EXPECT_TRUE(too_long.error);
    EXPECT_THAT(too_long.results, IsEmpty());
    EXPECT_FALSE(ParseSearchReply(std::string(65536, 'x'), plainSeal).error);
}

TEST(SealedUrl, OpensOnlyWithTheKeyOfThisStartAndUnaltered) {
    GMusicPlugin plugin;
    plugin.Init();
    const std::string url = "http://127.0.0.1/20b";  // 20 bytes
    ASSERT_EQ(url.size(), 20u);
    const std::string sealed = plugin.EncryptURL(url);
    EXPECT_EQ(plugin.DecryptUrl(sealed), url);
    // Nonce, authenticator and the URL's bytes, in standard Base64.
    std::vector<unsigned char> raw(sealed.size());
    size_t length = 0;
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), sealed.data(), sealed.size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // The 20 URL bytes grow by a 24-byte nonce and a 16-byte authenticator: 24 + 16 + 20 = 60.
    EXPECT_EQ(length, 60u);
    // Every sealing has its own nonce.
    EXPECT_NE(plugin.EncryptURL(url), sealed);

    // Each Init makes its own key, so a URL sealed by one plug-in object cannot be opened by
    // another.
    GMusicPlugin restarted;
    restarted.Init();
    EXPECT_EQ(restarted.DecryptUrl(sealed), "");

    std::string altered = sealed;
    // Picking between two letters guarantees a real change while the text stays valid Base64, so
    // the refusal comes from authentication and not from decoding. The last two inputs of the loop
    // decode well but hold 24 and 39 bytes, fewer than the 40 that nonce and authenticator need.
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {altered, std::string("not base64!"), sealed.substr(0, sealed.size() - 4), std::string(),
          Base64Encode(std::vector<uint8_t>(24, 1)), Base64Encode(std::vector<uint8_t>(39, 1))})
        EXPECT_EQ(plugin.DecryptUrl(bad), "") << bad;
    EXPECT_EQ(plugin.DecryptUrl(plugin.EncryptURL("")), "");
}

// Escaping works on bytes, with upper-case hex digits: the two UTF-8 bytes of one letter give two
// escapes. A space becomes %20 and not a plus sign.
TEST(QueryComponent, EverythingButUnreservedCharactersIsEscaped) {
    EXPECT_EQ(UrlEncoded("two words"), "two%20words");
    EXPECT_EQ(UrlEncoded("a&b=c?d#e+f/g"), "a%26b%3Dc%3Fd%23e%2Bf%2Fg");
    EXPECT_EQ(UrlEncoded("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(UrlEncoded("\xC3\xBC"), "%C3%BC");
    EXPECT_EQ(UrlEncoded(""), "");
}

TEST(MusicSearch, AsksTheProxyWithTheQueryInTitleAndArtist) {
    LoopbackHttp proxy([](const std::string&) {
        return HttpAnswer{200, "audio/x-mpegurl",
                          "#EXTM3U\n#EXTINF:215,Some Artist - Some Title\nhttp://stream/1\n"};
    });
    GMusicPlugin plugin;
    plugin.Init();
    // The port is known only once the loopback server runs, so the configuration text is put
    // together here.
    const toml::table section = toml::parse("Type = \"GMusic\"\nHostname = \"127.0.0.1\"\nPort = " +
                                            std::to_string(proxy.port()) + "\nAllAccess = true\n");
    plugin.Configure(section);
    EXPECT_EQ(plugin.Hostname, "127.0.0.1");
    EXPECT_TRUE(plugin.AllAccess);
    PluginSearch search = plugin.GetSearchResult("two words&x");
    ASSERT_FALSE(search.error) << *search.error;
    ASSERT_EQ(search.results.size(), 1u);
    EXPECT_EQ(search.results[0].Title, "Some Artist - Some Title");
    EXPECT_EQ(plugin.DecryptUrl(search.results[0].Url), "http://stream/1");
    // The ampersand inside the query has to arrive as %26, or the proxy would read "x" as a
    // parameter of its own.
    EXPECT_THAT(proxy.Requests(),
                ElementsAre("GET /get_by_search?type=matches&title=two%20words%26x&artist=two%20"
                            "words%26x&num_tracks=25"));

    GMusicPlugin unreachable;
    unreachable.Init();
    unreachable.Hostname = "127.0.0.1";
    // Nothing is expected to listen on port 1, so the request fails to connect and must end in an
    // error with no results.
    unreachable.Port = 1;
    PluginSearch failed = unreachable.GetSearchResult("x");
    EXPECT_TRUE(failed.error);
    EXPECT_THAT(failed.results, IsEmpty());
}

}  // namespace
}  // namespace vcjuke
