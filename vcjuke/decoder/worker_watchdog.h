// The bot's watch over what decoder workers take of the machine: CPU and
// threads, which the sandbox cannot refuse (decoding needs both).
//
// One thread of the bot, started with the first watch, samples every
// watched worker once a second: its thread count and CPU time (utime +
// stime of all its threads) from /proc/<pid>/stat, and the time its live
// threads waited for a processor while ready to run (schedstat of each),
// its pidfd telling that the pid is still that worker. It ends a worker,
// by SIGKILL through the pidfd, that
//   - took, or waited for, more than kMaxWorkerCpu of CPU within any
//     kWorkerCpuWindow (the wait counts so that a busy machine, which gives
//     a spinning worker less, does not hide it): a worker decodes at most
//     500 ms ahead of the mixer, some 0.2 % of a core, and its bursts
//     (opening, reading a file's facts, a seek) last well under a second;
//     or
//   - runs more than kMaxWorkerThreads threads. Inside its own user
//     namespace a worker cannot start more (worker_namespaces.h); where
//     there is none, this is what bounds them.
// It logs why, as "decoder worker <pid> ended: ...". The bot then finds the
// worker's socket closed, and its source ends as with a crashed worker.
// A worker's stat is read only while it is watched: nothing is read when no
// source plays.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace decoder {

// Far above what decoding starts: FFmpeg's frame threads, when asked for,
// are at most 16 per decoder.
inline constexpr int kMaxWorkerThreads = 64;
inline constexpr std::chrono::seconds kWorkerCpuWindow{20};
inline constexpr std::chrono::seconds kMaxWorkerCpu{10};

// Watches worker `pid` (through a copy of `pidfd`) while it lives, until
// the object ends. Move-only.
class WorkerWatch {
public:
    WorkerWatch() = default;
    // Not watching when the watchdog's thread could not be started: such a
    // worker must not serve.
    static WorkerWatch Start(pid_t pid, int pidfd);
    ~WorkerWatch();
    WorkerWatch(WorkerWatch&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    WorkerWatch& operator=(WorkerWatch&& other) noexcept;
    WorkerWatch(const WorkerWatch&) = delete;
    WorkerWatch& operator=(const WorkerWatch&) = delete;

    bool watching() const { return id_ != 0; }

private:
    explicit WorkerWatch(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

}  // namespace decoder
