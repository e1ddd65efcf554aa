// Decoder workers, and the host process that makes them.
//
// Every source is decoded in a worker process of its own (decoder_worker.h),
// so that an input that crashes FFmpeg ends that source only. Workers are
// forked by one host process per bot: this program started again (exec of
// /proc/self/exe with kHostVariable set, which a constructor here catches
// before main), single-threaded, with FFmpeg loaded and prepared. A fork of
// it starts in about a millisecond and shares the host's pages copy-on-write.
// Why exec and not a fork of the bot: the bot is multi-threaded once it
// runs, and the child of a threaded fork may only make async-signal-safe
// calls; a host that died is replaced the same way at any time.
//
// The host gets none of the bot's environment but LD_PRELOAD. Each worker
// enters namespaces of its own (worker_namespaces.h) and then its sandbox
// (worker_sandbox.h) before it reads any input; its standard error is a
// pipe whose lines the bot logs, marked and bounded (worker_output.h); the
// bot ends a worker that takes more CPU or threads than decoding needs
// (worker_watchdog.h).
//
// Lifetimes: the host dies with the bot (parent-death signal, and the end of
// its control socket), each worker dies with the host (parent-death signal)
// and ends when the bot closes its socket. The host reaps its workers.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>

#include "decoder/worker_watchdog.h"
#include "util/fd.h"

namespace decoder {

inline constexpr const char* kHostVariable = "VCJUKE_DECODER_HOST";

class Worker {
public:
    // A new worker that writes its samples into the region behind `samples`
    // (sample_region.h), the host started or replaced first when needed,
    // watched while it lives; nullptr when none could be started or
    // watched.
    static std::unique_ptr<Worker> Start(int samples);
    // The end of `socket` as a worker that was started elsewhere (a test's
    // stand-in peer); there is no process to kill.
    static std::unique_ptr<Worker> Adopt(vcjuke::Fd socket);
    // Kills the worker at once: nothing it holds outlives its source.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int socket() const { return socket_.get(); }
    pid_t pid() const { return pid_; }
    // The TCP listener the worker made in its network namespace
    // (worker_namespaces.h), the only address it can reach: for its fetch
    // proxy. Empty once taken, and for an adopted worker.
    vcjuke::Fd TakeListener();

private:
    Worker(vcjuke::Fd socket, vcjuke::Fd pidfd, pid_t pid)
        : socket_(std::move(socket)), pidfd_(std::move(pidfd)), pid_(pid) {}

    vcjuke::Fd socket_;
    vcjuke::Fd listener_;
    vcjuke::Fd pidfd_;  // signals reach this very process, never a reused pid
    pid_t pid_;         // -1 when adopted
    WorkerWatch watch_;
};

// Starts the host unless it runs; false when it cannot be started. Optional
// (Worker::Start does it too): start-up calls it to fork workers from the
// first source on.
bool StartWorkerHost();

}  // namespace decoder
