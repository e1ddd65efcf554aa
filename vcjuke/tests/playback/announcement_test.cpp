// The announcement text and the internal URLs of start-up and idle tracks.
#include "playback/announcement.h"

#include <gtest/gtest.h>

#include "playback/internal_url.h"

namespace vcjuke {
namespace {

TEST(Announcement, TemplatePlaceholdersAndDisplayText) {
    const AnnouncedTrack full{"A", "T", "file.mp3", std::nullopt, std::nullopt};
    struct Case {
        std::string format;
        AnnouncedTrack track;
        std::string expected;
    } cases[] = {
        {"", full, "Now playing: A - T"},
        {"%i plays %s", full, "bob plays A - T"},
        {"%a|%t|%a", full, "A|T|A"},
        {"%s", {"", "T", "f", {}, {}}, "T"},             // title alone
        {"%s", {"A", "", "f.ogg", {}, {}}, "f.ogg"},     // no title: the file name
        {"%s", {"A", "T", "f", "SA", "ST"}, "SA - ST"},  // stream title wins
        {"%s", {"A", "T", "f", "SA", ""}, "A - T"},      // only when both parts are set
        {"%s", {"A", "T", "f", std::nullopt, "ST"}, "A - T"},
        // Markup is stripped from track data, never from the template.
        {"[b]%s[/b] %t", {"[color=red]X", "Y]", "f", {}, {}}, "[b]color=redX - Y[/b] Y"},
        {"%s", {"", "", "[f].mp3", {}, {}}, "[f].mp3"},
        // A URL item without a title or file name is named by its address.
        {"",
         {"", "", "", {}, {}, "http://radio.example/live"},
         "Now playing: http://radio.example/live"},
        {"%s", {"", "", "f.mp3", {}, {}, "http://h/f.mp3"}, "f.mp3"},
        {"%s", {"A", "T", "", {}, {}, "http://h/x"}, "A - T"},
        {"100%% %x", full, "100%% %x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatAnnouncement(c.format, c.track, "bob"), c.expected) << c.format;
    }
}

TEST(InternalUrl, SchemeAndHost) {
    struct Case {
        std::string text;
        bool ok;
        std::string scheme;
        std::string host;
    } cases[] = {
        {"track://0b9f5e0c-5c4a-4c1e-9a55-0d1c7a1b2c3d", true, "track",
         "0b9f5e0c-5c4a-4c1e-9a55-0d1c7a1b2c3d"},
        {"PlayList://abc/ignored?x#y", true, "playlist", "abc"},
        {"track://abc:80", true, "track", "abc"},
        {"track://", true, "track", ""},
        {"track:abc", false, "", ""},
        {"://abc", false, "", ""},
        {"1track://abc", false, "", ""},
        {"track://a b", false, "", ""},
        {"track://user@abc", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        auto url = ParseInternalUrl(c.text);
        ASSERT_EQ(url.has_value(), c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
    }
}

}  // namespace
}  // namespace vcjuke
