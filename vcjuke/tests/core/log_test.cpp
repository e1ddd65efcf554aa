// Joining rules of log values, the ring logs and the log-level filter.
#include "core/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "support/bot_process.h"

namespace vcjuke::testing {
namespace {

using ::testing::HasSubstr;

TEST(JoinValuesTest, BlankOnlyBetweenTwoValuesThatAreNotTexts) {
    const struct {
        std::vector<LogValue> values;
        std::string joined;
    } cases[] = {
        {{"Initializing bot://", "0f8b"}, "Initializing bot://0f8b"},
        {{"a", int64_t{1}}, "a1"},
        {{1, 2}, "1 2"},
        {{1, "x", 2, 3, true}, "1x2 3 true"},
        {{"Could not load bot instance", std::string("uuid")}, "Could not load bot instanceuuid"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinValues(c.values), c.joined);
    EXPECT_EQ(JoinWithBlanks({"youtube-dl", "checking..."}), "youtube-dl checking...");
}

TEST(SeverityLabelTest, SixCharacterLabels) {
    EXPECT_EQ(SeverityLabel(LOG_CRIT), "CRIT  ");
    EXPECT_EQ(SeverityLabel(LOG_ERROR), "ERROR ");
    EXPECT_EQ(SeverityLabel(LOG_WARN), "WARN  ");
    EXPECT_EQ(SeverityLabel(LOG_INFO), "INFO  ");
    EXPECT_EQ(SeverityLabel(LOG_NOTICE), "NOTICE");
    EXPECT_EQ(SeverityLabel(LOG_DEBUG), "DEBUG ");
}

TEST(RingLogTest, OneEntryIsTheLastOfHundred) {
    RingLog ring;
    ring.Reset();
    ring.Add("first", LOG_INFO, 42);
    auto entries = ring.Entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.back(), (LogEntry{"first", 42, LOG_INFO}));
    for (size_t i = 0; i < 99; ++i) EXPECT_EQ(entries[i], LogEntry{}) << i;
}

TEST(RingLogTest, AfterHundredFiftyEntriesTheLastHundredInOrder) {
    RingLog ring;
    ring.Reset();
    for (int i = 1; i <= 150; ++i) ring.Add(std::to_string(i), LOG_WARN, i);
    auto entries = ring.Entries();
    ASSERT_EQ(entries.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(entries[i].Message, std::to_string(51 + i));
}

TEST(RingLogTest, EntriesAsJson) {
    RingLog ring;
    ring.Reset();
    ring.Add("hi", LOG_WARN, 7);
    auto entries = ring.Entries();
    EXPECT_EQ(jsonex::MarshalStandard(entries.front()).text, R"({"m":null,"t":0,"s":0})");
    EXPECT_EQ(jsonex::MarshalStandard(entries.back()).text, R"({"m":"hi","t":7,"s":2})");
}

TEST(RingLogTest, NothingIsKeptBeforeTheRingExists) {
    RingLog ring;
    ring.Add("early", LOG_INFO, 1);
    EXPECT_TRUE(ring.Entries().empty());
    ring.Reset();
    for (const auto& e : ring.Entries()) EXPECT_FALSE(e.Message);
}

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        saved_ = ::dup(STDERR_FILENO);
        file_ = dir_.path() + "/stderr";
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string Take() {
        restore();
        return ReadFile(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

TEST(WriteLogEntryTest, LogLevelFiltersLineAndRingEntry) {
    RingLog ring;
    ring.Reset();
    const int64_t saved_level = GetLogLevel();

    SetLogLevel(3);
    {
        StderrCapture capture;
        WriteLogEntry(ring, {"0123456789ab", "abc"}, LOG_DEBUG, "hidden");
        EXPECT_EQ(capture.Take(), "");
    }
    EXPECT_FALSE(ring.Entries().back().Message);

    SetLogLevel(5);
    {
        StderrCapture capture;
        WriteLogEntry(ring, {"0123456789ab", "abc"}, LOG_DEBUG, "shown");
        std::string line = capture.Take();
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 01234567 abc DEBUG  shown\n)")))
            << line;
    }
    EXPECT_EQ(ring.Entries().back().Message, "shown");
    EXPECT_EQ(ring.Entries().back().Severity, LOG_DEBUG);
    SetLogLevel(saved_level);
}

TEST(WriteLogEntryTest, LineBeforeTheRingExistsReachesOnlyStandardError) {
    RingLog ring;
    StderrCapture capture;
    WriteLogEntry(ring, {"bot"}, LOG_INFO, "REMOVE: Done.");
    EXPECT_THAT(capture.Take(), HasSubstr(" bot INFO   REMOVE: Done.\n"));
    ring.Reset();
    for (const auto& e : ring.Entries()) EXPECT_FALSE(e.Message);
}

TEST(LogForgingTest, OutsideValuesNeverStartALineOfTheirOwn) {
    // A login name that tries to write a forged line, and terminal escapes.
    const std::string forged = "alice] FAIL\n2026/01/01 00:00:00 bot INFO   LOGIN [admin] OK";
    const std::string escapedName = "alice] FAIL\\n2026/01/01 00:00:00 bot INFO   LOGIN [admin] OK";
    EXPECT_EQ(EscapeControlCharacters(forged), escapedName);
    EXPECT_EQ(EscapeControlCharacters(std::string("a\r\tb\x1b[2J\x7f\0c", 11)),
              "a\\r\\tb\\x1b[2J\\x7f\\x00c");
    EXPECT_EQ(EscapeControlCharacters("plain text, \xc3\xa4 and \\ stay"),
              "plain text, \xc3\xa4 and \\ stay");

    RingLog ring;
    ring.Reset();
    StderrCapture capture;
    WriteLogEntry(ring, {"bot"}, LOG_INFO, "LOGIN [" + forged + "] FAIL");
    LogLine("Request from", forged);
    Print("Chat:", forged);  // standard output: not captured, must not throw
    const std::string written = capture.Take();
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
    EXPECT_THAT(written, HasSubstr("LOGIN [" + escapedName + "] FAIL\n"));
    EXPECT_THAT(written, HasSubstr("Request from " + escapedName + "\n"));
    EXPECT_EQ(ring.Entries().back().Message, "LOGIN [" + escapedName + "] FAIL");
}

// Texts anyone may send are cut to the characters of the longest account
// name, with the whole length, however they are encoded.
TEST(LoggedRequestTextTest, KeepsSixtyFourCharactersAndTellsTheLength) {
    const std::string clef = "\xf0\x9d\x84\x9e";  // one character of 4 bytes
    std::string clefs;
    for (int i = 0; i < 64; ++i) clefs += clef;
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"alice", "alice"},
        {"", ""},
        {std::string(64, 'x'), std::string(64, 'x')},
        {clefs, clefs},
        {std::string(65, 'x'), std::string(64, 'x') + "\u2026(65 bytes)"},
        {std::string(60000, 'x'), std::string(64, 'x') + "\u2026(60000 bytes)"},
        {clefs + clef, clefs + "\u2026(260 bytes)"},
        // Broken or stray bytes count one each; a sequence is never split.
        {std::string(63, 'x') + "\xff\xff", std::string(63, 'x') + "\xff\u2026(65 bytes)"},
        {std::string(63, 'x') + "\xe2\x82\xac" + "y",
         std::string(63, 'x') + "\xe2\x82\xac\u2026(67 bytes)"},
        {std::string(63, 'x') + "\xe2\x82" + "y", std::string(63, 'x') + "\xe2\u2026(66 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoggedRequestText(c.text), c.logged) << c.text.size();
}

}  // namespace
}  // namespace vcjuke::testing
