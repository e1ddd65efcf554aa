// Artist and title out of radio stream titles.
#include "playback/stream_title.h"

#include <gtest/gtest.h>

namespace vcjuke {
namespace {

struct TitleCase {
    const char* text;
    bool matches;
    const char* artist;
    const char* title;
};

TEST(StreamTitleTest, Cases) {
    const TitleCase cases[] = {
        {"StreamTitle='Band - Song';StreamUrl='';", true, "Band", "Song"},
        {"StreamTitle='Just a title';", true, "", "Just a title"},
        {"StreamTitle='';", true, "", ""},
        {"StreamTitle='A - B - C';", true, "A - B", "C"},  // artist up to the last " - "
        {"StreamTitle='It\\'s - Me';", true, "It\\'s", "Me"},
        {"junk StreamTitle='X - Y'", true, "X", "Y"},
        {"Plain tag title", false, "", ""},
        {"StreamTitle='unterminated", false, "", ""},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<StreamTitle> match = MatchStreamTitle(c.text);
        ASSERT_EQ(match.has_value(), c.matches);
        if (!match) continue;
        EXPECT_EQ(match->artist, c.artist);
        EXPECT_EQ(match->title, c.title);
    }
}

// Titles come from the network: a very long one must neither crash nor hang.
TEST(StreamTitleTest, LongTitlesAreSafe) {
    const std::string artist(200000, 'a');
    std::optional<StreamTitle> match = MatchStreamTitle("StreamTitle='" + artist + " - Song';");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->artist, artist);
    EXPECT_EQ(match->title, "Song");
    EXPECT_FALSE(MatchStreamTitle("StreamTitle='" + std::string(200000, '\\')));
}

}  // namespace
}  // namespace vcjuke
