/*
 * Exercises the logging library through a sink that keeps what it is handed, so that tests can
 * compare levels, text, prefixes and order. No test registers a sink by a call: it receives lines
 * from its construction until its destruction. The threshold and the timestamp style are
 * process-wide, so the fixture puts them back after each test. The death tests run their block in
 * a child process and can judge it only by exit status and stderr, which is why sink and callback
 * print there.
 */
#include "wirescribe/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// One recorded write: message is the text as the caller passed it, line the same text with the
// prefix and aligned continuation lines.
struct Entry {
    int level;
    std::string message;
    std::string line;
};

// Records every line; on flush it prints what it holds to stderr so death tests can see it.
class RecordingSink : public wirescribe::LogBase {
public:
    explicit RecordingSink(std::string name = "sink") : name_(std::move(name)) {}
    void flush() override {
        for (const Entry& e : entries)
            std::fprintf(stderr, "%s flushed: %s\n", name_.c_str(), e.line.c_str());
    }
    void applyValue(uint64_t value) override { values.push_back(value); }
    void applyHint(uint64_t value) override { hints.push_back(value); }
    void write(const std::string& message, int level, const std::string&, uint64_t,
               const std::string&, const std::string& line) override {
        entries.push_back({level, message, line});
        if (order) order->push_back(name_);
    }
    std::vector<Entry> entries;
    std::vector<uint64_t> values, hints;
    // Shared by several sinks to show who was served first. Not owned: the vector must outlive the
    // sink, and null means that nothing is noted.
    std::vector<std::string>* order = nullptr;

private:
    std::string name_;
};

class LogTest : public ::testing::Test {
protected:
    // Without this, a test that leaves the threshold at ERROR would make later tests lose the INFO
    // lines they wait for.
    void TearDown() override {
        wirescribe::setLogLevel(wirescribe::DEVELOP);
        wirescribe::setTimestampStyle(0);
    }
};

TEST_F(LogTest, PrefixOfAnErrorLineIs55CharactersAndContinuationLinesAlign) {
    RecordingSink sink;
    wirescribe::writeLog("a\nb", wirescribe::ERROR, "", 0);
    ASSERT_EQ(sink.entries.size(), 1u);
    const std::string& line = sink.entries[0].line;
    // The columns add up to 55: timestamp 26, level 8, channel 14 and id 3, each followed by a
    // bar, so 51 + 4.
    const std::string prefix = line.substr(0, 55);
    EXPECT_TRUE(std::regex_match(
        prefix,
        std::regex(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(\d{6}|      )\|ERROR   \|              \|   \|)")))
        << prefix;
    EXPECT_EQ(line.substr(55), "a\n" + std::string(55, ' ') + "b");
    EXPECT_EQ(sink.entries[0].message, "a\nb");
}

TEST_F(LogTest, PrefixCarriesChannelAndNonZeroId) {
    // The id is padded to three columns, so 42 becomes "42 "; an id of 0 leaves them blank.
    EXPECT_EQ(wirescribe::formatPrefix("T", wirescribe::WARNING, "net", 42),
              "T|WARNING |net           |42 |");
    EXPECT_EQ(wirescribe::formatPrefix("T", wirescribe::DEBUG, "", 0),
              "T|DEBUG   |              |   |");
}

TEST_F(LogTest, ThresholdDropsLessSevereLevels) {
    RecordingSink sink;
    wirescribe::setLogLevel(wirescribe::WARNING);
    // Starts at 1 because a CRITICAL line would end the test process. A lower number is more
    // severe, so the threshold itself and what lies below it pass.
    for (int level = 1; level <= 5; ++level) wirescribe::writeLog("x", level, "", 0);
    std::vector<int> seen;
    for (const Entry& e : sink.entries) seen.push_back(e.level);
    EXPECT_EQ(seen, (std::vector<int>{wirescribe::ERROR, wirescribe::WARNING}));

    // DEBUG (3) ranks above INFO (4).
    sink.entries.clear();
    wirescribe::setLogLevel(wirescribe::DEBUG);
    wirescribe::writeLog("info", wirescribe::INFO, "", 0);
    wirescribe::writeLog("debug", wirescribe::DEBUG, "", 0);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].message, "debug");
}

TEST_F(LogTest, SinksReceiveLinesInRegistrationOrderAndNothingAfterDestruction) {
    // Declared before the sinks, so that it is destroyed after them.
    std::vector<std::string> order;
    RecordingSink first("first");
    first.order = &order;
    {
        RecordingSink second("second");
        second.order = &order;
        wirescribe::writeLog("one", wirescribe::INFO, "", 0);
        wirescribe::broadcastValue(7);
        wirescribe::broadcastHint(9);
        EXPECT_EQ(second.values, std::vector<uint64_t>{7});
        EXPECT_EQ(second.hints, std::vector<uint64_t>{9});
    }
    // The second sink is gone by now, so "two" adds just one "first" to the "first", "second" that
    // "one" left.
    wirescribe::writeLog("two", wirescribe::INFO, "", 0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(LogTest, TimestampStyles) {
    EXPECT_TRUE(
        std::regex_match(wirescribe::formatTimestamp(2), std::regex(R"(\d{8}T\d{6}(\.\d{6})?)")));
    EXPECT_TRUE(std::regex_match(wirescribe::formatTimestamp(1),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    const std::string style0 = wirescribe::formatTimestamp(0);
    // Date and time take 19 characters, the dot 1 and the fraction 6, which gives the fixed 26
    // that the prefix columns count on.
    EXPECT_EQ(style0.size(), 26u);
    EXPECT_TRUE(
        std::regex_match(style0, std::regex(R"(( {6}|)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(\d{6})?)")))
        << style0;
}

TEST_F(LogTest, StackTraceGoesToSinksRegardlessOfThreshold) {
    RecordingSink sink;
    wirescribe::setLogLevel(wirescribe::ERROR);
    wirescribe::printStackTrace();
    ASSERT_FALSE(sink.entries.empty());
    // The pattern is anchored, so the recorded line has to begin with the frame number after two
    // blanks, not with a timestamp prefix.
    EXPECT_TRUE(std::regex_search(sink.entries[0].line, std::regex(R"(^  #0)")))
        << sink.entries[0].line;
}

using LogDeathTest = LogTest;

// The sink is built inside the block so that it lives in the child. The pattern also fixes the
// order, flush before callback; (.|\n)* is needed there because a dot alone does not cross a line
// end.
TEST_F(LogDeathTest, CriticalLineIsFlushedThenEndsTheProcessWithStatus1) {
    EXPECT_EXIT(
        {
            RecordingSink sink;
            wirescribe::setCriticalCallback(
                [](const std::string& m, const std::string&, uint64_t, const std::string&,
                   const std::string&) { std::fprintf(stderr, "callback: %s\n", m.c_str()); });
            wirescribe::writeLog("fatal thing", wirescribe::CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1),
        "sink flushed: .*\\|CRITICAL\\|.*fatal thing(.|\n)*callback: fatal thing");
}

// With a threshold of -1 even the most severe level lies above the limit, so an exit that depended
// on the line passing the filter would not happen.
TEST_F(LogDeathTest, CriticalEndsTheProcessEvenBelowANegativeThreshold) {
    EXPECT_EXIT(
        {
            wirescribe::setLogLevel(-1);
            wirescribe::writeLog("fatal", wirescribe::CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "");
}

// The bound is checked in bytes: 6 * sizeof(std::string) must reach the table's size for this to
// fail, so a seventh level name would break the test.
TEST_F(LogDeathTest, UnknownLevelNameIsAnAssertion) {
    EXPECT_EXIT(
        {
            RecordingSink sink;
            wirescribe::levelName(6);
        },
        ::testing::ExitedWithCode(1),
        "Assertion \"lvl >= 0 && lvl \\* sizeof\\(std::string\\) < sizeof\\(logLevelTable\\)\" "
        "failed at .*log.cpp:");
}

}  // namespace
