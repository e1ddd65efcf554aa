// What decoder workers write to their standard error, logged by the bot.
//
// Each worker's standard error is a pipe of its own (never the bot's: a
// worker a hostile input took over could truncate, shut down or change the
// bot's stream). Its lines go to the process log (process_log.h) as
// "decoder worker <pid>: <line>", so nothing a worker writes looks like the
// bot's own. Bounded per worker: a line is cut at kMaxWorkerLineBytes,
// control characters become '?', and after kMaxWorkerLines lines, or
// kMaxWorkerOutputBytes read, one "... output dropped" line ends what is
// logged of it. Then the bot closes the pipe, so the rest costs it nothing:
// the worker's later writes fail (EPIPE; it ignores SIGPIPE) and it decodes
// on, as FFmpeg at a high LogLevel writes more lines than that.
//
// One thread reads every worker's pipe, started with the first; it lives
// until the process ends. A pipe is closed once its worker's end is gone,
// or at the bound; it leaves the reader's epoll set first, so a copy of it
// held elsewhere (a child the bot forks holds one until its exec) costs the
// reader nothing.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "util/fd.h"

namespace decoder {

inline constexpr std::size_t kMaxWorkerLineBytes = 512;
inline constexpr int kMaxWorkerLines = 64;
inline constexpr std::size_t kMaxWorkerOutputBytes = kMaxWorkerLines * kMaxWorkerLineBytes;

// Logs the lines that arrive on `pipe` (the read end of worker `pid`'s
// standard error) until it closes. Without a reader thread the pipe is
// closed at once: the worker's writes then fail, and it is not stopped.
void LogWorkerOutput(pid_t pid, vcjuke::Fd pipe);

}  // namespace decoder
