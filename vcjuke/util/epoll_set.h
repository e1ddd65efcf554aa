// An epoll set whose events name their registrations by id, never by
// pointer, and whose registrations end before their descriptors close.
//
// Closing a descriptor does not take it out of an epoll set while its file
// is open anywhere else: a child forked by any thread holds a copy of every
// descriptor until its exec. A registration left behind that way goes on
// reporting (a level-triggered hang-up, for ever) with whatever data it was
// given. So:
//  - EpollRegistration removes its registration (EPOLL_CTL_DEL) when it
//    ends. Keep it beside the descriptor and declare it after the Fd it
//    watches: members end in reverse order, so it goes first.
//  - Wait hands back ids, which the owner looks up in its own table under
//    its own lock. An event that raced a removal names an id that is no
//    longer found, never freed memory. Ids are never reused.
//
// Threads: Add, Wait and a registration's calls may run on any threads at
// once (the kernel orders them); one registration is used by one thread at a
// time. The set must outlive its registrations.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <span>

#include "util/fd.h"

namespace vcjuke {

class EpollRegistration {
public:
    EpollRegistration() = default;
    ~EpollRegistration() { Remove(); }
    EpollRegistration(EpollRegistration&& other) noexcept;
    EpollRegistration& operator=(EpollRegistration&& other) noexcept;
    EpollRegistration(const EpollRegistration&) = delete;
    EpollRegistration& operator=(const EpollRegistration&) = delete;

    // 0 when empty (never registered, failed, or removed).
    std::uint64_t id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }

    // Arms it again for `events` (after a one-shot event). False with
    // errno set.
    bool Rearm(std::uint32_t events);

    // Takes the descriptor out of the set; it may close once this returns.
    void Remove();

private:
    friend class EpollSet;
    EpollRegistration(int epoll, int fd, std::uint64_t id) : epoll_(epoll), fd_(fd), id_(id) {}

    int epoll_ = -1;
    int fd_ = -1;
    std::uint64_t id_ = 0;
};

class EpollSet {
public:
    struct Ready {
        std::uint64_t id;
        std::uint32_t events;
    };

    // An invalid set (errno set) when the kernel made none.
    EpollSet();
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;

    bool valid() const { return epoll_.valid(); }

    // Registers `fd` for `events` under a fresh id. Empty (errno set) when
    // the kernel refused it.
    EpollRegistration Add(int fd, std::uint32_t events);

    // Waits as epoll_wait does (timeout_ms < 0: without end) and fills the
    // front of `ready`. The count, 0 on time-out, -1 with errno set
    // (EINTR included).
    int Wait(std::span<Ready> ready, int timeout_ms);

private:
    Fd epoll_;
    std::atomic<std::uint64_t> lastId_{0};
};

}  // namespace vcjuke
