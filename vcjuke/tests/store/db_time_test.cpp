/*
 * Checks the conversion of time points to and from two text forms, the one stored in the database
 * and RFC 3339. Literal pairs are tested in both directions, followed by accepted variants and
 * rejected text. The database parser takes several separators, zones and shortened forms and
 * returns a UTC time, while the RFC 3339 one is strict and returns the offset too.
 */
#include "store/db_time.h"

#include <gtest/gtest.h>

namespace vcjuke {
namespace {

using namespace std::chrono;

// Builds a UTC time from calendar parts and adds frac, so 1969-12-31 23:59:59 plus 500 ms lies
// half a second before the epoch.
DbTimePoint At(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds frac = {}) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + frac;
}

TEST(DbDateTime, FormatsUtcTextWithTrimmedFraction) {
    const struct {
        DbTimePoint time;
        const char* text;
    } cases[] = {
        {At(2015, 3, 1, 17, 5, 9, milliseconds(250)), "2015-03-01 17:05:09.25"},
        {At(2015, 3, 1, 17, 5, 9), "2015-03-01 17:05:09"},
        {At(1999, 12, 31, 23, 59, 59, nanoseconds(1)), "1999-12-31 23:59:59.000000001"},
        {At(2024, 2, 29, 0, 0, 0, nanoseconds(123456789)), "2024-02-29 00:00:00.123456789"},
        {At(1969, 12, 31, 23, 59, 59, milliseconds(500)), "1969-12-31 23:59:59.5"},
    };
    // The 1969 case has a negative count, -0.5 s. Its seconds must be rounded down, not towards
    // zero, to give 23:59:59.5 of the day before.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDbDateTime(c.time), c.text);
        EXPECT_EQ(ParseDbDateTime(c.text), c.time) << c.text;
    }
}

TEST(DbDateTime, ReadsOtherCommonFormsAndAppliesOffsets) {
    const DbTimePoint expected = At(2015, 3, 1, 17, 5, 9);
    // Text without a zone counts as UTC. Offsets are subtracted: 18:05:09+01:00 and 12:05:09-05:00
    // are both 17:05:09 UTC.
    for (const char* text : {"2015-03-01T17:05:09", "2015-03-01 17:05:09Z",
                             "2015-03-01 18:05:09+01:00", "2015-03-01T12:05:09-05:00"}) {
        EXPECT_EQ(ParseDbDateTime(text), expected) << text;
    }
    EXPECT_EQ(ParseDbDateTime("2015-03-01"), At(2015, 3, 1, 0, 0, 0));
    EXPECT_EQ(ParseDbDateTime("2015-03-01 17:05"), At(2015, 3, 1, 17, 5, 0));
}

TEST(DbDateTime, RejectsMalformedText) {
    // Among these are 30 February, hour 24, a dot without digits, ten fraction digits where
    // nanoseconds allow nine, and an offset hour of one digit.
    for (const char* text :
         {"", "garbage", "2015-02-30 00:00:00", "2015-03-01 24:00:00", "2015-03-01 17:60:00",
          "2015-03-01 17:05:09.", "2015-03-01 17:05:09.1234567891", "2015-3-1 17:05:09",
          "2015-03-01 17:05:09 trailing", "2015-03-01 17:05:09+1:00"}) {
        EXPECT_FALSE(ParseDbDateTime(text).has_value()) << text;
    }
}

TEST(Rfc3339, FormatsWithZoneAndParsesBack) {
    const DbTimePoint t = At(2015, 3, 1, 17, 5, 9, milliseconds(250));
    const struct {
        seconds offset;
        const char* text;
    } cases[] = {
        {seconds(0), "2015-03-01T17:05:09.25Z"},
        {hours(1), "2015-03-01T18:05:09.25+01:00"},
        {-(hours(5) + minutes(30)), "2015-03-01T11:35:09.25-05:30"},
    };
    // The offset changes the text but not the instant: 17:05:09.25 less 5:30 is written as
    // 11:35:09.25-05:30. Parsing must give back both parts.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRfc3339({t, c.offset}), c.text);
        const auto parsed = ParseRfc3339(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, (ZonedTime{t, c.offset}));
    }
    EXPECT_EQ(FormatRfc3339({At(2015, 3, 1, 17, 5, 9), seconds(0)}), "2015-03-01T17:05:09Z");
}

TEST(Rfc3339, IsStrict) {
    // The first two texts are accepted by ParseDbDateTime; here the T and the zone are required.
    for (const char* text : {"2015-03-01 17:05:09Z", "2015-03-01T17:05:09", "2015-03-01T17:05Z",
                             "2015-03-01T17:05:09+0100", "2015-13-01T17:05:09Z"}) {
        EXPECT_FALSE(ParseRfc3339(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace vcjuke
