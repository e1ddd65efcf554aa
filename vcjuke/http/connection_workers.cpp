#include "http/connection_workers.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/guarded_thread.h"

namespace vcjuke::detail {

namespace {

// A free worker beyond the base ends after waiting this long for work.
constexpr int kRetireAfterIdleMs = 10000;

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPUs this process may run on (taskset, cgroups), at least two: one
// worker blocked for a moment must not hold up every other client.
std::size_t BaseWorkers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cpus = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max<std::size_t>(cpus, 2);
}

}  // namespace

ConnectionWorkers::ConnectionWorkers(std::size_t maxWorkers)
    : base_(BaseWorkers()),
      maxWorkers_(std::max(maxWorkers, base_)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_.valid() || !wake_.valid()) return;
    // Level-triggered and never read: once Stop writes it, every worker's
    // wait sees it.
    wakeRegistration_ = epoll_.Add(wake_.get(), EPOLLIN);
    if (!wakeRegistration_) return;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) StartWorker();
}

ConnectionWorkers::~ConnectionWorkers() {
    Stop();
}

bool ConnectionWorkers::Park(ConnectionControl& control) {
    if (!Ok()) return false;
    // Under the lock Stop takes the parked ones out under: none is parked
    // after it.
    std::lock_guard lock(parkedMutex_);
    if (stopping_) return false;
    const int fd = control.pooled->NativeHandle();
    control.parkedUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              control.pooled->HeaderDeadline().time_since_epoch())
                              .count();
    control.park = ConnectionControl::Park::Parked;
    // One-shot and level-triggered: bytes that arrived before the call
    // wake a worker at once, and only one (once the lock is released).
    EpollRegistration registration = epoll_.Add(fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
    if (!registration) {
        control.park = ConnectionControl::Park::Running;
        return false;
    }
    const std::uint64_t id = registration.id();
    parked_.emplace(id, Parked{&control, std::move(registration)});
    return true;
}

ConnectionControl* ConnectionWorkers::Take(std::uint64_t id) {
    std::lock_guard lock(parkedMutex_);
    const auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    ConnectionControl* control = it->second.control;
    parked_.erase(it);  // out of the set before the socket may close
    return control;
}

void ConnectionWorkers::Work(Worker& self) {
    for (;;) {
        EpollSet::Ready ready{};
        const int n = epoll_.Wait({&ready, 1}, kRetireAfterIdleMs);
        if (stopping_) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            if (MayRetire(self)) return;
            continue;
        }
        if (ready.id == wakeRegistration_.id()) return;  // Stop
        ConnectionControl* taken = Take(ready.id);
        if (taken == nullptr) continue;
        ConnectionControl& control = *taken;
        // Expired meanwhile: its socket is shut down and the read ends.
        control.park = ConnectionControl::Park::Running;
        self.busySince = SteadyNanos();
        bool waiting = false;
        RunGuarded("HTTP connection", [&] { waiting = control.pooled->ServeAvailable(); });
        self.busySince = 0;
        if (waiting && Park(control)) continue;
        control.pooled.reset();   // closes the socket
        control.finished = true;  // the server may drop the control from now on
    }
}

void ConnectionWorkers::StartWorker() {
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker] {
        RunGuarded("HTTP worker", [&] { Work(worker); });
        worker.retired = true;
    });
}

bool ConnectionWorkers::MayRetire(Worker& self) {
    std::lock_guard lock(mutex_);
    std::size_t free = 0;
    for (const Worker& w : workers_) {
        if (!w.retired && w.busySince == 0) ++free;
    }
    if (free <= base_) return false;
    self.retired = true;
    return true;
}

void ConnectionWorkers::Supervise() {
    std::lock_guard lock(mutex_);
    if (stopping_ || !Ok()) return;
    const std::int64_t stuckBefore = SteadyNanos() - std::chrono::nanoseconds(kStuckAfter).count();
    std::size_t free = 0;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->retired) {
            it->thread.join();
            it = workers_.erase(it);
            continue;
        }
        const std::int64_t since = it->busySince;
        if (since == 0 || since > stuckBefore) ++free;
        ++it;
    }
    for (; free < base_ && workers_.size() < maxWorkers_; ++free) StartWorker();
}

void ConnectionWorkers::Stop() {
    std::list<Worker> ending;
    {
        std::lock_guard lock(mutex_);
        if (stopping_.exchange(true)) return;
        ending.splice(ending.end(), workers_);
    }
    if (wake_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
    for (Worker& w : ending) {
        if (w.thread.joinable()) w.thread.join();
    }
    std::lock_guard lock(parkedMutex_);
    parked_.clear();
}

}  // namespace vcjuke::detail
