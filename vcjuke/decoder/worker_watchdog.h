// The bot's watch over what decoder workers take of the machine: CPU and
// threads, which the sandbox cannot refuse (decoding needs both).
//
// One thread of the bot, started with the first watch, samples every
// watched worker once a second: its thread count and the CPU time it used
// (utime + stime of all its threads, the ended ones too) from
// /proc/<pid>/stat, its pidfd telling that the pid is still that worker.
// It ends a worker, by SIGKILL through the pidfd, that
//   - used more than kMaxWorkerCpu of CPU within any kWorkerCpuWindow
//     (WorkerCpuWindow): a worker decodes at most 500 ms ahead of the
//     mixer (4 s for an HLS playlist), a few ms of CPU a second of audio, and
//     its bursts (opening, filling the read-ahead, reading a file's facts,
//     a seek) last well under a second. Only what
//     it ran counts, never the time it waited for a processor: on a busy
//     machine every process waits, a worker that keeps real time far
//     longer than it runs, and a spinning worker the machine gives less
//     takes less, so it is ended once it takes more than the bound; or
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
#include <deque>

namespace decoder {

// Far above what decoding starts: FFmpeg's frame threads, when asked for,
// are at most 16 per decoder.
inline constexpr int kMaxWorkerThreads = 64;
inline constexpr std::chrono::seconds kWorkerCpuWindow{20};
inline constexpr std::chrono::seconds kMaxWorkerCpu{10};

// The rule by which a worker's CPU time is judged, over samples of the CPU
// it used since it started, taken in order (about once a second). Used by
// one thread.
class WorkerCpuWindow {
public:
    using Clock = std::chrono::steady_clock;

    // A worker started at `start`: it used nothing yet.
    explicit WorkerCpuWindow(Clock::time_point start) { samples_.push_back({start, 0}); }
    // Adds the sample `usedSeconds` taken at `at`; returns the CPU used since
    // the oldest sample within kWorkerCpuWindow before `at`. The worker is
    // ended when that is more than kMaxWorkerCpu.
    double Add(Clock::time_point at, double usedSeconds);

private:
    struct Sample {
        Clock::time_point at;
        double usedSeconds;
    };
    std::deque<Sample> samples_;  // the last kWorkerCpuWindow, oldest first
};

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
