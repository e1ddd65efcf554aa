/*
 * Turns log calls into formatted lines and hands them to the registered sinks in order of
 * registration. writeLog filters by threshold, builds time stamp, prefix and line, and calls the
 * sinks; at CRITICAL it also flushes them, runs the callback and ends the process. The stack trace
 * frames, dispatchLine and the broadcasts go straight to the sinks, past the threshold. The
 * settings are atomics, but the sink list and the callback are plain shared objects, so both must
 * be set up before threads log.
 */
#include "wirescribe/log.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <cstdlib>
#include <vector>

namespace wirescribe {
namespace {

// Settings are only changed during set-up; atomics keep concurrent readers well defined.
std::atomic<int> g_threshold{DEVELOP};
std::atomic<bool> g_localTime{false};
std::atomic<int> g_timestampStyle{0};

// Being created on first use, the list is ready even for a sink that is a global object in another
// source file, and it outlives that sink at exit because it was completed first. It does not own
// the sinks.
std::vector<LogBase*>& sinkList() {
    static std::vector<LogBase*> sinks;
    return sinks;
}

CriticalCallback& criticalCallback() {
    static CriticalCallback callback;
    return callback;
}

using LevelTable = std::array<std::string, 6>;

// The order must follow the LogLevel values, since levelName uses the level as the index.
const LevelTable& logLevelTable() {
    static const LevelTable table{"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    return table;
}

void endProcessAfterCritical(const std::string& message, const std::string& channel, uint64_t id,
                             const std::string& timestamp, const std::string& line) {
    if (const CriticalCallback& callback = criticalCallback())
        callback(message, channel, id, timestamp, line);
    // _Exit runs no destructors or atexit handlers, so whatever sinks have buffered must be
    // flushed before this point.
    std::_Exit(1);
}

std::string timestampOf(const boost::posix_time::ptime& now, int style) {
    if (style == 2) return boost::posix_time::to_iso_string(now);
    if (style != 0) return boost::posix_time::to_iso_extended_string(now);
    std::string text = boost::posix_time::to_iso_string(now);
    // Special values do not have the date shape: "not-a-date-time" is 15 characters long, but has
    // a small 't' at position 8, and is returned padded instead of being cut up.
    if (text.size() < 15 || text[8] != 'T') return (boost::format("%026s") % text).str();
    text[8] = ' ';
    // Each position counts the characters inserted before it: "20240501 134507.123456" becomes
    // "2024-05-01 13:45:07.123456", which is exactly 26 characters.
    text.insert(4, "-");
    text.insert(7, "-");
    text.insert(13, ":");
    text.insert(16, ":");
    if (text.size() < 20) text += '.';
    return (boost::format("%026s") % text).str();
}

// Splits "module(function+0x1f) [0xaddr]" as backtrace_symbols writes it.
std::string frameLine(int index, const std::string& symbol) {
    std::string address = "<unknown>";
    const size_t open = symbol.find('[');
    const size_t close = symbol.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos)
        address = symbol.substr(open + 1, close - open - 1);

    std::string function = "<unknown>";
    std::string module = "<unknown>";
    const size_t paren = symbol.find('(');
    if (paren != std::string::npos) {
        module = symbol.substr(0, paren);
        const size_t plus = symbol.find("+0x", paren);
        // A frame such as "app(+0x1f)" has no name between the parenthesis and the plus sign, so
        // its function stays "<unknown>".
        if (plus != std::string::npos && plus > paren + 1) {
            const std::string mangled = symbol.substr(paren + 1, plus - paren - 1);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            if (status == 0 && demangled) {
                function = demangled;
            } else if (status == -2) {
                // Status -2 means that the name is not a mangled C++ name, as with a C function:
                // "main" is shown as "main(...)".
                function = mangled + "(...)";
            }
            // The demangler allocates its result with malloc, so it is released with free; null is
            // fine here.
            std::free(demangled);
        }
    } else if (open != std::string::npos) {
        module = symbol.substr(0, open);
    }
    return (boost::format("%4s%s in %s from %s") % ("#" + std::to_string(index)) % address %
            function % module)
        .str();
}

}  // namespace

// The sink is listed before the derived constructor runs, so a log call made from that constructor
// already reaches it.
LogBase::LogBase() {
    sinkList().push_back(this);
}

LogBase::~LogBase() {
    auto& sinks = sinkList();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
}

void setLogLevel(int threshold) {
    g_threshold.store(threshold, std::memory_order_relaxed);
}
void setLocalTime(bool local) {
    g_localTime.store(local, std::memory_order_relaxed);
}
void setTimestampStyle(int style) {
    g_timestampStyle.store(style, std::memory_order_relaxed);
}
void setCriticalCallback(CriticalCallback callback) {
    criticalCallback() = std::move(callback);
}

const std::string& levelName(int lvl) {
    const LevelTable& logLevelTable = wirescribe::logLevelTable();
    // Equivalent to 0 <= lvl < 6. The failing assertion calls writeLog again, but with level 0,
    // whose name exists, so the recursion stops there. A negative level passes writeLog's
    // threshold and ends the process here.
    if (!(lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable))) {
        WIRESCRIBE_ASSERT(lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable));
        static const std::string unreachable;  // not reached: the assertion ends the process
        return unreachable;
    }
    return logLevelTable[lvl];
}

std::string formatTimestamp(int style) {
    // Time conversion can throw (an out-of-range clock, a missing zone); a log call must not.
    try {
        const boost::posix_time::ptime now =
            g_localTime.load(std::memory_order_relaxed)
                ? boost::posix_time::microsec_clock::local_time()
                : boost::posix_time::microsec_clock::universal_time();
        return timestampOf(now, style);
    } catch (const std::exception&) {
        return (boost::format("%026s") % "<no time>").str();
    }
}

std::string formatPrefix(const std::string& timestamp, int level, const std::string& channel,
                         uint64_t id) {
    // An id of 0 means none and leaves the column blank.
    const std::string idText = id == 0 ? std::string() : std::to_string(id);
    return (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % levelName(level) % channel % idText)
        .str();
}

void writeLog(const std::string& message, int level, const std::string& channel, uint64_t id) {
    if (level > g_threshold.load(std::memory_order_relaxed)) {
        // With a threshold below 0 even CRITICAL is filtered: no sink or callback hears of it, yet
        // the process still ends.
        if (level == CRITICAL) std::_Exit(1);
        return;
    }
    const std::string timestamp = formatTimestamp(g_timestampStyle.load(std::memory_order_relaxed));
    const std::string prefix = formatPrefix(timestamp, level, channel, id);
    // Indents continuation lines to line up under the message. The column widths are minimums, so
    // the real prefix size is used: 55 with a 26-character time stamp and short fields, more with
    // a long channel name.
    const std::string line = prefix + boost::algorithm::replace_all_copy(
                                          message, "\n", "\n" + std::string(prefix.size(), ' '));
    // A sink must not create or destroy sinks from within write, as that would change the list
    // during this loop.
    for (LogBase* sink : sinkList()) {
        sink->write(message, level, channel, id, timestamp, line);
        if (level == CRITICAL) sink->flush();
    }
    if (level == CRITICAL) endProcessAfterCritical(message, channel, id, timestamp, line);
}

void printStackTrace() {
    std::array<void*, 15> frames{};
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    // Gives one allocated block holding all the strings, hence the single free at the end, or null
    // on failure, in which case the frames are printed with "<unknown>" parts.
    char** symbols = backtrace_symbols(frames.data(), count);
    writeLog("Printing Trace:", DEVELOP, std::string(), 0);
    for (int k = 0; k < count; ++k) {
        const std::string line = frameLine(k, symbols ? symbols[k] : "");
        if (line.empty()) continue;
        // Frames carry neither time stamp nor prefix. Only the heading above passes through
        // writeLog and its threshold.
        for (LogBase* sink : sinkList())
            sink->write(line, DEVELOP, std::string(), 0, std::string(), line);
    }
    std::free(symbols);
}

// Takes a line that is already formatted. Unlike writeLog, it flushes on CRITICAL but returns to
// the caller without ending the process.
void dispatchLine(const std::string& message, int level, const std::string& channel, uint64_t id,
                  const std::string& timestamp, const std::string& line) {
    if (line.empty()) return;
    for (LogBase* sink : sinkList()) {
        sink->write(message, level, channel, id, timestamp, line);
        if (level == CRITICAL) sink->flush();
    }
}

void broadcastValue(uint64_t value) {
    for (LogBase* sink : sinkList()) sink->applyValue(value);
}

void broadcastHint(uint64_t value) {
    for (LogBase* sink : sinkList()) sink->applyHint(value);
}

void flushAll() {
    for (LogBase* sink : sinkList()) sink->flush();
}

}  // namespace wirescribe
