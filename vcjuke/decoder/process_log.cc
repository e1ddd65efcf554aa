/*
 * Passes each log message to the installed sink or, when none is set, to standard error behind a
 * local timestamp. One mutex guards both the swap and the call, so messages reach the sink one at
 * a time.
 */
#include "decoder/process_log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace decoder {
namespace {

std::mutex sinkMutex;
ProcessLogSink& Sink() {
    static ProcessLogSink sink;
    return sink;
}

void WriteToStderr(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(message);
    line.push_back('\n');
    // One write per line so lines of different threads never interleave.
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
    }
}

}  // namespace

void SetProcessLog(ProcessLogSink sink) {
    std::lock_guard lock(sinkMutex);
    Sink() = std::move(sink);
}

void WriteProcessLog(std::string_view message) {
    // Held while the sink runs, so a sink must not call WriteProcessLog or SetProcessLog itself:
    // the mutex is not recursive.
    std::lock_guard lock(sinkMutex);
    if (Sink()) {
        Sink()(message);
    } else {
        WriteToStderr(message);
    }
}

}  // namespace decoder
