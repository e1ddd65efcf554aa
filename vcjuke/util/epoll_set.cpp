/*
 * Registers descriptors with epoll under ids counted up from 1 and reports events by those ids.
 * EpollSet::Add returns an object holding the epoll descriptor's number, the watched descriptor
 * and the id, through which the entry is later rearmed or removed. Id 0 marks an empty object, the
 * state that a move or Remove leaves behind.
 */
#include "util/epoll_set.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vcjuke {

EpollRegistration::EpollRegistration(EpollRegistration&& other) noexcept
    : epoll_(std::exchange(other.epoll_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      id_(std::exchange(other.id_, 0)) {}

EpollRegistration& EpollRegistration::operator=(EpollRegistration&& other) noexcept {
    if (this != &other) {
        // Without this, the old kernel entry would stay with no object left to delete it.
        Remove();
        epoll_ = std::exchange(other.epoll_, -1);
        fd_ = std::exchange(other.fd_, -1);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool EpollRegistration::Rearm(std::uint32_t events) {
    if (id_ == 0) {
        errno = EBADF;
        return false;
    }
    epoll_event event{};
    event.events = events;
    // EPOLL_CTL_MOD replaces the user data along with the events, so the id must be set again.
    event.data.u64 = id_;
    return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &event) == 0;
}

void EpollRegistration::Remove() {
    if (id_ == 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    epoll_ = -1;
    fd_ = -1;
    id_ = 0;
}

EpollSet::EpollSet() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EpollRegistration EpollSet::Add(int fd, std::uint32_t events) {
    if (!valid()) {
        errno = EBADF;
        return {};
    }
    const std::uint64_t id = ++lastId_;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return {};
    return EpollRegistration(epoll_.get(), fd, id);
}

int EpollSet::Wait(std::span<Ready> ready, int timeout_ms) {
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    const int max = static_cast<int>(std::min<std::size_t>(ready.size(), kMaxEvents));
    const int n = ::epoll_wait(epoll_.get(), events, max, timeout_ms);
    for (int i = 0; i < n; ++i) ready[i] = {events[i].data.u64, events[i].events};
    return n;
}

}  // namespace vcjuke
