// The threads that serve the server's plain connections: internal to the
// server.
//
// A connection waiting for its next request is parked in an epoll set, not
// on a thread (an idle client costs a descriptor, no thread). Each worker
// waits in epoll_wait for one ready connection, serves it until it waits
// again, and parks it. So a few threads serve many clients in arrival
// order, and on few cores a request never queues behind dozens of runnable
// threads.
//
// Handlers may block (the live stream, a slow upload, a taken-over
// connection): a worker busy with one connection for longer than
// kStuckAfter no longer counts, and Supervise starts another, so that the
// number of free workers stays at the base (the CPUs this process may run
// on, at least two). Workers beyond the base retire after idling.
//
// Threads: Park and Supervise may be called from any thread; Stop once,
// from the thread that owns the connections, after which nothing runs on a
// worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

#include "http/http_connection.h"

namespace vcjuke::detail {

class ConnectionWorkers {
public:
    // maxWorkers bounds the threads (busy and free) at once.
    explicit ConnectionWorkers(std::size_t maxWorkers);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    // False when the epoll set could not be made.
    bool Ok() const { return epoll_ >= 0 && wake_ >= 0; }

    // Parks a connection until bytes (or its end) arrive, to be served then
    // by a worker; `control.pooled` must be set. False when the epoll set
    // refuses it (then nothing was changed and the caller still owns it).
    bool Park(ConnectionControl& control);

    // Starts workers until the free ones are back at the base, and joins
    // retired ones. Call it often (every few milliseconds).
    void Supervise();

    // Ends every worker after its current connection (callers shut the
    // connections down first) and joins them.
    void Stop();

    // A worker busy this long with one connection is taken as blocked.
    static constexpr std::chrono::milliseconds kStuckAfter{50};

private:
    struct Worker {
        std::thread thread;
        // Steady clock nanoseconds when the current connection was taken;
        // zero while waiting.
        std::atomic<std::int64_t> busySince{0};
        std::atomic<bool> retired{false};
    };

    void Work(Worker& self);
    void StartWorker();  // mutex_ held
    // True when an idle worker may end (more than the base are free).
    bool MayRetire(Worker& self);

    const std::size_t base_;
    const std::size_t maxWorkers_;
    int epoll_ = -1;
    int wake_ = -1;  // an eventfd made readable by Stop
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards workers_
    std::list<Worker> workers_;
};

}  // namespace vcjuke::detail
