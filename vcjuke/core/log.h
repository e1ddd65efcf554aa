// Process log, printed lines and the 100-entry ring logs of bots and instances.
//
// Two console channels exist:
//  - "printed" lines go to standard output without prefix (Print);
//  - the process log goes to standard error, each line behind the local date
//    and time "YYYY/MM/DD HH:MM:SS" (LogLine).
// Both write whole lines in one call, so lines of different threads never
// interleave, and standard output is flushed after every line.
//
// Bots and instances form their messages with JoinValues (a blank only between
// two neighbouring values that are not texts) or with a printf-style format,
// drop entries above the configured log level and keep the rest in a RingLog.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "jsonex/jsonex.h"

namespace vcjuke {

// Smaller is more severe.
enum LogSeverity : int64_t {
    LOG_CRIT = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_NOTICE = 4,
    LOG_DEBUG = 5,
};

// Six-character label of a severity; severities outside 0..5 are clamped.
std::string_view SeverityLabel(int64_t severity);

// The highest severity that bots and instances log (LogLevel of config.ini).
void SetLogLevel(int64_t level);
int64_t GetLogLevel();
inline bool SeverityEnabled(int64_t severity) {
    return severity <= GetLogLevel();
}

// One value of a log call in its default text form. `is_text` marks values
// that were texts, which decides the blanks of JoinValues.
struct LogValue {
    std::string text;
    bool is_text = true;

    LogValue(const char* s) : text(s ? s : "") {}
    LogValue(std::string s) : text(std::move(s)) {}
    LogValue(std::string_view s) : text(s) {}
    LogValue(bool b) : text(b ? "true" : "false"), is_text(false) {}
    template <typename T,
              std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    LogValue(T v) : text(std::to_string(v)), is_text(false) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    LogValue(T v) : text(formatFloat(static_cast<double>(v))), is_text(false) {}

private:
    static std::string formatFloat(double v);
};

// Joins values, putting one blank between two neighbours only when neither
// is a text: ("a", "b") -> "ab", ("a", 1) -> "a1", (1, 2) -> "1 2".
std::string JoinValues(const std::vector<LogValue>& values);

// Joins values with one blank between every two of them.
std::string JoinWithBlanks(const std::vector<LogValue>& values);

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with every control character written as an escape, so that a
// value from outside (a name, a URL, chat text) can never start a line of
// its own, steer the terminal or show the line's text in another order:
// bytes below 0x20 and 0x7F as "\n", "\r", "\t" or "\xHH"; the C1 controls
// (U+0080-U+009F), the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the line
// and paragraph separators (U+2028, U+2029) and U+FEFF in UTF-8 as
// "\uHHHH". Every line the functions below write passes through it.
std::string EscapeControlCharacters(std::string_view text);

// How log lines name a source that plays or could not be opened, so that a
// line tells its readers (the instance log is read by every logged-in user)
// no more than they may read elsewhere: speech as kSpeechServiceName, for
// its address is made from the instance's speech setting, which only its
// editors read and which may hold the service's key; anything else as
// given, but for a URL's user information (UrlWithoutUserInfo), cut as
// LoggedUserText cuts.
inline constexpr const char* kSpeechServiceName = "the speech service";
std::string LoggedSourceName(std::string_view source, bool speech);

// `text` whole when it has at most `max_chars` characters, otherwise its
// first `max_chars` characters followed by the mark "…(<n> bytes)", n being
// the whole text's length. Characters are counted as Utf8PrefixBytes counts
// them, so a UTF-8 sequence is never split.
std::string CutWithMark(std::string_view text, std::size_t max_chars);

// How many characters of a text from a request not yet authenticated a log
// line carries: as many as the longest account name has.
inline constexpr std::size_t kMaxLoggedRequestChars = 64;

// `text` as a log line carries it when it comes from a request not yet
// authenticated (a login name, a token, a bot identifier, a stranger's chat
// text): cut to kMaxLoggedRequestChars characters with the mark. Anyone may
// send such texts, as long and as often as they like: each may add no more
// than a few hundred bytes to the log.
std::string LoggedRequestText(std::string_view text);

// How many characters of a text a user gave (a URL, a chat line) a log line
// carries where it is formed: enough to tell a host and its path, short
// enough that the line's tail (OK, NOK, the reason) stays in sight.
inline constexpr std::size_t kMaxLoggedUserChars = 1024;

// `text` cut to kMaxLoggedUserChars characters with the mark.
std::string LoggedUserText(std::string_view text);

// How many characters a ring entry's message, a process-log line (behind
// its time prefix) and a printed line keep at most, cut with the mark: the
// bound of every line, whatever texts were put into it. Escapes of control
// characters are made after the cut, so a line holds at most some six
// times this in bytes.
inline constexpr std::size_t kMaxLogLineChars = 4096;

// "YYYY/MM/DD HH:MM:SS " of the current local time.
std::string LogTimePrefix();

// Writes one process-log line to standard error: the time prefix, then the
// values separated by blanks, cut to kMaxLogLineChars, control characters
// escaped.
void LogLineValues(const std::vector<LogValue>& values);
template <typename... Args>
void LogLine(Args&&... args) {
    LogLineValues({LogValue(std::forward<Args>(args))...});
}

// Writes one printed line to standard output: the values separated by blanks,
// cut to kMaxLogLineChars, control characters escaped.
void PrintValues(const std::vector<LogValue>& values);
template <typename... Args>
void Print(Args&&... args) {
    PrintValues({LogValue(std::forward<Args>(args))...});
}

// One ring slot. An empty slot has no message, time 0 and severity 0.
struct LogEntry {
    std::optional<std::string> Message;  // "m"
    int64_t Time = 0;                    // "t", Unix seconds
    int64_t Severity = 0;                // "s"

    bool operator==(const LogEntry&) const = default;

    static jsonex::Fields JsonFields() {
        return {
            jsonex::Field("Message", &LogEntry::Message, "m"),
            jsonex::Field("Time", &LogEntry::Time, "t"),
            jsonex::Field("Severity", &LogEntry::Severity, "s"),
        };
    }
};

// The last 100 entries of a bot or an instance. The ring does not exist until
// Reset() is called (bot or instance initialisation); Add() before that does
// nothing. Thread-safe.
class RingLog {
public:
    static constexpr size_t kSize = 100;

    // Makes the ring with 100 empty slots and position 0.
    void Reset();
    bool Exists() const;
    // Advances the position and writes the entry there. The first entry after
    // Reset() goes to slot 1; slot 0 receives the 100th.
    void Add(std::string message, int64_t severity, int64_t unix_time);
    // All 100 slots, oldest first; empty when the ring does not exist.
    std::vector<LogEntry> Entries() const;

private:
    mutable std::mutex mutex_;
    bool exists_ = false;
    std::array<LogEntry, kSize> slots_{};
    size_t pos_ = 0;
};

// The common path of Bot::Log and BotInstance::Log: drops the entry when its
// severity is above the log level; otherwise writes the process-log line
// (the short identifiers, the label, the message) and adds the entry to the
// ring when the ring exists; the message cut to kMaxLogLineChars and its
// control characters escaped in both.
void WriteLogEntry(RingLog& ring, const std::vector<std::string_view>& ids, int64_t severity,
                   const std::string& message);

// First 8 characters of an identifier (the whole text when shorter).
std::string_view ShortId(std::string_view id);

}  // namespace vcjuke
