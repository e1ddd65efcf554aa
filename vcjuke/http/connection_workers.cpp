#include "http/connection_workers.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/guarded_thread.h"
#include "util/sanitizer_build.h"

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
    : base_(BaseWorkers()), maxWorkers_(std::max(maxWorkers, base_)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) return;
    // Level-triggered and never read: once Stop writes it, every worker's
    // wait sees it.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        ::close(wake_);
        wake_ = -1;
        return;
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) StartWorker();
}

ConnectionWorkers::~ConnectionWorkers() {
    Stop();
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool ConnectionWorkers::Park(ConnectionControl& control) {
    if (!Ok() || stopping_) return false;
    const int fd = control.pooled->NativeHandle();
    control.parkedUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              control.pooled->HeaderDeadline().time_since_epoch())
                              .count();
    control.park = ConnectionControl::Park::Parked;
    // Once registered, another worker may take the connection at once:
    // everything it reads is written before.
    const bool add = !control.inEpoll;
    control.inEpoll = true;
    epoll_event ev{};
    // One-shot and level-triggered: bytes that arrived before the call
    // wake a worker at once, and only one.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &control;
    HandOff(&control);
    if (::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        control.inEpoll = !add;
        control.park = ConnectionControl::Park::Running;
        return false;
    }
    return true;
}

void ConnectionWorkers::Work(Worker& self) {
    for (;;) {
        epoll_event ev{};
        const int n = ::epoll_wait(epoll_, &ev, 1, kRetireAfterIdleMs);
        if (stopping_) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) {
            if (MayRetire(self)) return;
            continue;
        }
        if (ev.data.ptr == nullptr) return;  // Stop
        auto& control = *static_cast<ConnectionControl*>(ev.data.ptr);
        TakeOver(&control);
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
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    for (Worker& w : ending) {
        if (w.thread.joinable()) w.thread.join();
    }
}

}  // namespace vcjuke::detail
