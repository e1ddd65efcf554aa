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
// A parked connection's registration names it by id, looked up under a
// lock, and leaves the epoll set before its socket can close: a worker
// takes it out as it takes the connection (the socket may close while it
// is served), Stop takes out the ones still parked.
//
// Threads: Park and Supervise may be called from any thread; Stop once,
// from the thread that owns the connections, after which nothing runs on a
// worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "http/http_connection.h"
#include "util/epoll_set.h"
#include "util/fd.h"

namespace vcjuke::detail {

class ConnectionWorkers {
public:
    // maxWorkers bounds the threads (busy and free) at once.
    explicit ConnectionWorkers(std::size_t maxWorkers);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    // False when the epoll set could not be made.
    bool Ok() const { return epoll_.valid() && static_cast<bool>(wakeRegistration_); }

    // Parks a connection until bytes (or its end) arrive, to be served then
    // by a worker; `control.pooled` must be set. False when the epoll set
    // refuses it or Stop was called (then nothing was changed and the
    // caller still owns it).
    bool Park(ConnectionControl& control);

    // Starts workers until the free ones are back at the base, and joins
    // retired ones. Call it often (every few milliseconds).
    void Supervise();

    // Ends every worker after its current connection (callers shut the
    // connections down first), joins them, and takes the parked
    // connections out of the epoll set: the caller closes them after.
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

    struct Parked {
        ConnectionControl* control;
        EpollRegistration registration;
    };

    void Work(Worker& self);
    // The parked connection `id`, out of the epoll set; nullptr when it is
    // no longer parked.
    ConnectionControl* Take(std::uint64_t id);
    void StartWorker();  // mutex_ held
    // True when an idle worker may end (more than the base are free).
    bool MayRetire(Worker& self);

    const std::size_t base_;
    const std::size_t maxWorkers_;
    EpollSet epoll_;
    Fd wake_;                             // an eventfd made readable by Stop
    EpollRegistration wakeRegistration_;  // after wake_: leaves the set first
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards workers_
    std::list<Worker> workers_;
    std::mutex parkedMutex_;                  // guards parked_
    std::map<std::uint64_t, Parked> parked_;  // by registration id
};

}  // namespace vcjuke::detail
