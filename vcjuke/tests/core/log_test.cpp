// Joining rules of log values, the ring logs and the log-level filter.
#include "core/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "support/bot_process.h"
#include "support/stderr_capture.h"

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
    // Controls a terminal or a viewer acts on: C0 and DEL by their byte, the
    // C1 controls and the bidirectional embeddings, overrides and isolates
    // (which show a line's text in another order) by their code point.
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {forged, escapedName},
        {std::string("a\r\tb\x1b[2J\x7f\0c", 11), "a\\r\\tb\\x1b[2J\\x7f\\x00c"},
        {"plain text, \xc3\xa4 and \\ stay", "plain text, \xc3\xa4 and \\ stay"},
        {"\xc2\x80-\xc2\x85-\xc2\x9b[2J-\xc2\x9f", "\\u0080-\\u0085-\\u009b[2J-\\u009f"},
        {"user\xe2\x80\xaegpj.exe", "user\\u202egpj.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xe2\x81\xa6-\xe2\x81\xa7-\xe2\x81\xa8-\xe2\x81\xa9", "\\u2066-\\u2067-\\u2068-\\u2069"},
        // The bidirectional marks (LRM, RLM, ALM), the line and paragraph
        // separators and the byte order mark.
        {"a\u200eb\u200fc\u061cd", "a\\u200eb\\u200fc\\u061cd"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9\xef\xbb\xbfx", "line\\u2028para\\u2029\\ufeffx"},
        // Their neighbours stay: U+00A0, U+00BF, U+202F, U+2065 and U+206A;
        // U+061B, U+061D, U+200D, U+2010, U+2027, U+FEFE and U+FF00.
        {"\xc2\xa0\xc2\xbf\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xc2\xa0\xc2\xbf\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe\xef\xbc\x80",
         "\xd8\x9b\xd8\x9d\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xef\xbb\xbe\xef\xbc\x80"},
        // Cut sequences are no such character: the control byte after one is
        // escaped alone.
        {"\xc2\n\xe2\x80", "\xc2\\n\xe2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.text;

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

// Speech is named by its service whatever its address holds; other sources
// as given, but for a URL's user information.
TEST(LoggedSourceNameTest, SpeechByItsServiceAndUrlsWithoutUserInformation) {
    const struct {
        std::string source;
        bool speech;
        std::string named;
    } cases[] = {
        {"http://127.0.0.1:9/tts?key=K&hl=en&text=hi", true, "the speech service"},
        {"http://u:key@tts.example/x", true, "the speech service"},
        {"http://user:secret@127.0.0.1:8000/x.mp3", false, "http://127.0.0.1:8000/x.mp3"},
        {"udp://127.0.0.1:5000", false, "udp://127.0.0.1:5000"},
        {"0f8b.wav", false, "0f8b.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoggedSourceName(c.source, c.speech), c.named) << c.source;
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

// The cut of every bound: the first characters, then the mark with the
// whole length in bytes; nothing added to a text within the bound.
TEST(CutWithMarkTest, KeepsTheFirstCharactersAndTellsTheLength) {
    const std::string euro = "\xe2\x82\xac";
    const struct {
        std::string text;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"", 0, ""},
        {"a", 0, "\u2026(1 bytes)"},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc\u2026(4 bytes)"},
        {euro + euro + euro, 2, euro + euro + "\u2026(9 bytes)"},
        {"ab" + euro, 2, "ab\u2026(5 bytes)"},
        // A mark in the text is kept as it is: only the tail tells the cut.
        {"x\u2026(9 bytes)y", 20, "x\u2026(9 bytes)y"},
        {std::string(1'000'000, 'u'), 1024, std::string(1024, 'u') + "\u2026(1000000 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(CutWithMark(c.text, c.max), c.cut) << c.text.size();
    EXPECT_EQ(LoggedUserText(std::string(kMaxLoggedUserChars, 'u')),
              std::string(kMaxLoggedUserChars, 'u'));
    EXPECT_EQ(LoggedUserText(std::string(5000, 'u')),
              std::string(kMaxLoggedUserChars, 'u') + "\u2026(5000 bytes)");
}

// Whatever a caller puts into a line, the ring entry, the process-log line
// and the printed line keep a bounded part of it, cut with the mark; the
// cut comes before the escapes, so no escape is split.
TEST(LogLineBoundTest, EveryLineIsCutWithAMark) {
    const std::string url = "http://127.0.0.1:9/" + std::string(1'000'000, 'a');
    const std::string kept = CutWithMark("PLAYURL [alice] " + url + " NOK", kMaxLogLineChars);
    ASSERT_THAT(kept, ::testing::EndsWith("a\u2026(1000039 bytes)"));
    RingLog ring;
    ring.Reset();
    StderrCapture capture;
    WriteLogEntry(ring, {"0123456789ab", "abc"}, LOG_INFO, "PLAYURL [alice] " + url + " NOK");
    LogLine("Request from", url);
    const std::string written = capture.Take();
    // Sizes first: a failure must not print megabytes.
    ASSERT_LT(written.size(), 3 * kMaxLogLineChars);
    ASSERT_LT(ring.Entries().back().Message->size(), 2 * kMaxLogLineChars);
    EXPECT_EQ(ring.Entries().back().Message, kept);
    EXPECT_THAT(written, HasSubstr(" 01234567 abc INFO   " + kept + "\n"));
    EXPECT_THAT(written,
                HasSubstr(" " + CutWithMark("Request from " + url, kMaxLogLineChars) + "\n"));

    // Control characters past the cut are dropped with it; those before it
    // are escaped whole.
    const std::string controls(10'000, '\x1b');
    WriteLogEntry(ring, {"bot"}, LOG_INFO, controls);
    std::string escaped;
    for (std::size_t i = 0; i < kMaxLogLineChars; ++i) escaped += "\\x1b";
    EXPECT_EQ(ring.Entries().back().Message, escaped + "\u2026(10000 bytes)");
    capture.Take();
}

}  // namespace
}  // namespace vcjuke::testing
