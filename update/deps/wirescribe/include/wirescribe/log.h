// wirescribe: level-filtered log lines with a time stamp, handed to registered sinks.
//
// A line of level CRITICAL (0) is a fatal assertion: after every sink has written and
// flushed it, the critical callback (if any) runs and the process ends with status 1.
//
// Settings and the sink list are process-wide. Change them (or register sinks) only while
// no other thread logs; logging itself takes no lock. A sink called from several threads
// must protect itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace wirescribe {

enum LogLevel : int { CRITICAL = 0, ERROR = 1, WARNING = 2, DEBUG = 3, INFO = 4, DEVELOP = 5 };

// Abstract sink. Construction appends it to the sink list, destruction removes it.
class LogBase {
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    virtual void flush() = 0;
    virtual void applyValue(uint64_t value) = 0;
    virtual void write(const std::string& message, int level, const std::string& channel,
                       uint64_t id, const std::string& timestamp, const std::string& line) = 0;
    virtual void applyHint(uint64_t /*value*/) {}
};

using CriticalCallback =
    std::function<void(const std::string& message, const std::string& channel, uint64_t id,
                       const std::string& timestamp, const std::string& line)>;

// The one log call: filter by the threshold, format, hand to every sink.
void writeLog(const std::string& message, int level, const std::string& channel, uint64_t id);

// Name of a level 0..5; any other value is a fatal assertion.
const std::string& levelName(int level);

// Time stamp of now. Style 0: "YYYY-MM-DD HH:MM:SS.ffffff" right-aligned in 26 columns;
// style 2: basic ISO (20240501T134507.123456); others: extended ISO. Never throws.
std::string formatTimestamp(int style);

// The prefix "time|LEVEL   |channel       |id |" that writeLog puts before a message.
std::string formatPrefix(const std::string& timestamp, int level, const std::string& channel,
                         uint64_t id);

void setLogLevel(int threshold);
void setLocalTime(bool local);
void setTimestampStyle(int style);
void setCriticalCallback(CriticalCallback callback);

// Writes up to 15 frames of the current call stack to every sink (level DEVELOP).
void printStackTrace();

// Distribution helpers over the global sink list.
void dispatchLine(const std::string& message, int level, const std::string& channel, uint64_t id,
                  const std::string& timestamp, const std::string& line);
void broadcastValue(uint64_t value);
void broadcastHint(uint64_t value);
void flushAll();

}  // namespace wirescribe

// Fatal assertion: logs "Assertion "cond" failed at file:line; " at CRITICAL, which ends the
// process with status 1.
#define WIRESCRIBE_ASSERT(cond)                                                                   \
    do {                                                                                          \
        if (!(cond))                                                                              \
            ::wirescribe::writeLog(std::string("Assertion \"" #cond "\" failed at ") + __FILE__ + \
                                       ":" + std::to_string(__LINE__) + "; ",                     \
                                   ::wirescribe::CRITICAL, std::string(), 0);                     \
    } while (0)
