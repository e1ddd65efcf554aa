/*
 * Checks how a connect URL is split into host, port and decoded parameters, and how mistakes in it
 * are reported. ParseConnectUrl returns an object in each case; the tests read its fields, its
 * list of errors and its JSON form. Channel id and channel name are optional fields, and a URL may
 * carry one of them but not both.
 */
#include "connect_url.h"

#include <gtest/gtest.h>

namespace standin {
namespace {

TEST(ConnectUrl, DecodesEveryParameterTheBotSends) {
    const ConnectUrl url = ParseConnectUrl(
        "hw3server://voice.example?port=9987&nickname=DJ%20Bot%2B1&password=a+b%26c"
        "&cid=12&channelpassword=x+y");
    EXPECT_TRUE(url.ok());
    EXPECT_EQ(url.host, "voice.example");
    EXPECT_EQ(url.port, 9987);
    EXPECT_EQ(url.nickname, "DJ Bot+1");  // '+' in a nickname is literal
    // The escaped "&" must be decoded after the URL is split at "&"; decoded earlier, it would cut
    // the password short and leave "c" as a parameter.
    EXPECT_EQ(url.password, "a b&c");     // passwords are form-encoded
    EXPECT_EQ(url.cid, 12);
    EXPECT_FALSE(url.channel);
    EXPECT_EQ(url.channel_password, "x y");
}

TEST(ConnectUrl, ChannelByNameAndUnknownParameters) {
    const ConnectUrl url = ParseConnectUrl(
        "hw3server://10.0.0.1?port=1&nickname=n&password=&channel=Lobby%20Two&channelpassword="
        "&token=abc");
    // Neither the empty passwords nor the parameter the parser does not know make the URL bad; the
    // latter is kept with its value in "unknown".
    EXPECT_TRUE(url.ok());
    ASSERT_TRUE(url.channel);
    EXPECT_EQ(*url.channel, "Lobby Two");
    EXPECT_FALSE(url.cid);
    ASSERT_EQ(url.unknown.size(), 1u);
    EXPECT_EQ(url.unknown[0].first, "token");
    EXPECT_EQ(url.unknown[0].second, "abc");
    EXPECT_EQ(url.ToJson()["unknown"][0]["key"], "token");
}

TEST(ConnectUrl, MalformedUrlsAreReportedNotFatal) {
    struct Case {
        const char* url;
        const char* error_start;
    };
    // Each URL is paired with the start of an error it must produce. "%4" is an escape cut short
    // and "%zz" one without hex digits; the empty string fails on the scheme.
    const Case cases[] = {
        {"http://host?port=1", "scheme"},
        {"hw3server://?port=1", "empty host"},
        {"hw3server://host?nickname=a", "port missing"},
        {"hw3server://host?port=abc", "port is not"},
        {"hw3server://host?port=1&cid=1x", "cid is not"},
        {"hw3server://host?port=1&nickname=%4", "bad escape in nickname"},
        {"hw3server://host?port=1&password=%zz", "bad escape in password"},
        {"hw3server://host?port=1&cid=1&channel=a", "both cid and channel"},
        {"hw3server://host?port=1&port=2", "duplicate parameter port"},
        {"", "scheme"},
    };
    for (const Case& c : cases) {
        const ConnectUrl url = ParseConnectUrl(c.url);
        ASSERT_FALSE(url.ok()) << c.url;
        bool found = false;
        // rfind with position 0 matches only at the start of the text. The whole list is searched,
        // so an entry may come with further errors, in any order.
        for (const auto& error : url.errors) found |= error.rfind(c.error_start, 0) == 0;
        EXPECT_TRUE(found) << c.url << " gave " << url.errors.front();
        EXPECT_FALSE(url.ToJson()["ok"].get<bool>());
    }
}

}  // namespace
}  // namespace standin
