#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <utility>

#include "util/guarded_thread.h"
#include "util/url_check.h"
#include "util/utf8_cut.h"

namespace vcjuke {

namespace {

std::atomic<int64_t> g_log_level{LOG_INFO};

// Writes the whole buffer, retrying on short writes, so a line is one unit.
void writeAll(int fd, const std::string& text) {
    static std::mutex write_mutex;
    std::lock_guard lock(write_mutex);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// The code point and length in bytes of the UTF-8 sequence of two or three
// bytes that `text` begins with; length 0 when it begins with none.
std::pair<unsigned, std::size_t> LeadingSequence(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto follows = [&](std::size_t i) { return i < text.size() && (at(i) & 0xC0) == 0x80; };
    if ((at(0) & 0xE0) == 0xC0 && follows(1)) return {(at(0) & 0x1Fu) << 6 | (at(1) & 0x3Fu), 2};
    if ((at(0) & 0xF0) == 0xE0 && follows(1) && follows(2)) {
        return {(at(0) & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu), 3};
    }
    return {0, 0};
}

// The characters that steer a terminal or a viewer without being seen: the
// C1 controls, the bidirectional marks, embeddings, overrides and isolates,
// the line and paragraph separators and the byte order mark.
bool IsFormatControl(unsigned code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0xFEFF;
}

// The code point and length in bytes of the format control (IsFormatControl)
// whose UTF-8 form `text` begins with; length 0 for anything else.
std::pair<unsigned, std::size_t> LeadingFormatControl(std::string_view text) {
    const auto sequence = LeadingSequence(text);
    return sequence.second > 0 && IsFormatControl(sequence.first)
               ? sequence
               : std::pair<unsigned, std::size_t>{0, 0};
}

// `text` as a line carries it: cut to kMaxLogLineChars, then escaped, so
// that no escape is split.
std::string BoundedLineText(std::string_view text) {
    return EscapeControlCharacters(CutWithMark(text, kMaxLogLineChars));
}

// Writes one process-log line: the time prefix, the escaped text, the end.
void WriteProcessLogLine(const std::string& escaped) {
    writeAll(STDERR_FILENO, LogTimePrefix() + escaped + '\n');
}

void LogThreadFault(std::string_view work, std::string_view error) {
    LogLine(std::string(work), "ended by an exception:", std::string(error));
}

// Faults of guarded threads go to the process log from start-up on.
[[maybe_unused]] const bool kThreadFaultsLogged = (SetThreadFaultSink(&LogThreadFault), true);

}  // namespace

std::string_view SeverityLabel(int64_t severity) {
    static constexpr std::string_view kLabels[] = {"CRIT  ", "ERROR ", "WARN  ",
                                                   "INFO  ", "NOTICE", "DEBUG "};
    if (severity < 0) severity = 0;
    if (severity > 5) severity = 5;
    return kLabels[severity];
}

void SetLogLevel(int64_t level) {
    g_log_level.store(level);
}
int64_t GetLogLevel() {
    return g_log_level.load();
}

std::string LogValue::formatFloat(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string JoinValues(const std::vector<LogValue>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0 && !values[i - 1].is_text && !values[i].is_text) out += ' ';
        out += values[i].text;
    }
    return out;
}

std::string JoinWithBlanks(const std::vector<LogValue>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i].text;
    }
    return out;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

std::string EscapeControlCharacters(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (const auto [code, length] = LeadingFormatControl(text.substr(i)); length > 0) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
            i += length - 1;
        } else if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::string LoggedSourceName(std::string_view source, bool speech) {
    return speech ? kSpeechServiceName : LoggedUserText(UrlWithoutUserInfo(source));
}

std::string CutWithMark(std::string_view text, std::size_t max_chars) {
    const std::size_t kept = Utf8PrefixBytes(text, max_chars);
    if (kept == text.size()) return std::string(text);
    return std::string(text.substr(0, kept)) + "\u2026(" + std::to_string(text.size()) + " bytes)";
}

std::string LoggedRequestText(std::string_view text) {
    return CutWithMark(text, kMaxLoggedRequestChars);
}

std::string LoggedUserText(std::string_view text) {
    return CutWithMark(text, kMaxLoggedUserChars);
}

std::string LogTimePrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

void LogLineValues(const std::vector<LogValue>& values) {
    WriteProcessLogLine(BoundedLineText(JoinWithBlanks(values)));
}

void PrintValues(const std::vector<LogValue>& values) {
    writeAll(STDOUT_FILENO, BoundedLineText(JoinWithBlanks(values)) + '\n');
}

void RingLog::Reset() {
    std::lock_guard lock(mutex_);
    slots_.fill(LogEntry{});
    pos_ = 0;
    exists_ = true;
}

bool RingLog::Exists() const {
    std::lock_guard lock(mutex_);
    return exists_;
}

void RingLog::Add(std::string message, int64_t severity, int64_t unix_time) {
    std::lock_guard lock(mutex_);
    if (!exists_) return;
    pos_ = (pos_ + 1) % kSize;
    slots_[pos_] = LogEntry{std::move(message), unix_time, severity};
}

std::vector<LogEntry> RingLog::Entries() const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    if (!exists_) return out;
    out.reserve(kSize);
    for (size_t i = 1; i <= kSize; ++i) out.push_back(slots_[(pos_ + i) % kSize]);
    return out;
}

void WriteLogEntry(RingLog& ring, const std::vector<std::string_view>& ids, int64_t severity,
                   const std::string& rawMessage) {
    if (!SeverityEnabled(severity)) return;
    // The message is cut once, so the line and the ring entry hold the same.
    const std::string message = BoundedLineText(rawMessage);
    std::vector<LogValue> values;
    for (std::string_view id : ids) values.emplace_back(ShortId(id));
    values.emplace_back(SeverityLabel(severity));
    WriteProcessLogLine(EscapeControlCharacters(JoinWithBlanks(values)) + ' ' + message);
    ring.Add(message, severity, static_cast<int64_t>(std::time(nullptr)));
}

std::string_view ShortId(std::string_view id) {
    return id.substr(0, 8);
}

}  // namespace vcjuke
