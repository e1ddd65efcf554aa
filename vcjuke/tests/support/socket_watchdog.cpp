/*
 * Waits on a condition variable in its own thread, until either the destructor disarms it or the
 * limit passes.
 */
#include "support/socket_watchdog.h"

#include <sys/socket.h>

namespace vcjuke::testing {

SocketWatchdog::SocketWatchdog(int fd, std::chrono::milliseconds limit)
    : thread_([this, fd, limit] {
          std::unique_lock lock(mutex_);
          // The predicate catches a disarm that came before the wait began, and ignores spurious
          // wake-ups.
          if (disarmed_.wait_for(lock, limit, [this] { return disarm_; })) return;
          fired_ = true;
          ::shutdown(fd, SHUT_RDWR);
      }) {}

SocketWatchdog::~SocketWatchdog() {
    {
        std::lock_guard lock(mutex_);
        disarm_ = true;
    }
    disarmed_.notify_one();
    thread_.join();
}

bool SocketWatchdog::Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

}  // namespace vcjuke::testing
