// A hang guard for a test's blocking client socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vcjuke::testing {

// Shuts the socket `fd` down (both directions) once `limit` has passed, so
// that a blocking read or write on it fails instead of waiting for ever. A
// receive time-out (SO_RCVTIMEO) is no such guard: Asio's blocking reads
// poll again after it.
//
// The socket must stay open for the watchdog's whole life (destroy the
// watchdog first: a closed descriptor's number may name another file).
class SocketWatchdog {
public:
    SocketWatchdog(int fd, std::chrono::milliseconds limit);
    ~SocketWatchdog();  // disarms it
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;

    // The limit passed and the socket was shut down.
    bool Fired() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable disarmed_;
    bool disarm_ = false;  // guarded by mutex_
    bool fired_ = false;   // guarded by mutex_
    std::thread thread_;   // last: starts once the rest is made
};

}  // namespace vcjuke::testing
