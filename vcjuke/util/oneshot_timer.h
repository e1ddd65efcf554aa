#pragma once

// One-shot timers whose bodies run on a thread of their own.
//
// Every timer starts one thread that sleeps until the deadline and then runs
// the body on that same thread, so a body may block for as long as it likes
// (for example for the life of a child process) without holding up any other
// timer. There is no shared timer thread.
//
// Dropping the returned handle does not cancel the timer; Cancel does. A timer
// bound to an owner (StartFor) holds only a weak pointer to it: when the owner
// is gone by the deadline the body does not run, and while the body runs it
// holds the owner alive.
//
// All operations are thread-safe. Starting a timer throws std::system_error
// only when no thread can be created.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vcjuke {

class OneShotTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Runs `body` once, `delay` from now, unless cancelled before.
    static std::shared_ptr<OneShotTimer> Start(Clock::duration delay, std::function<void()> body);

    // Runs `body(owner)` once, `delay` from now, if the timer was not
    // cancelled and `owner` still exists then.
    template <class Owner, class Body>
    static std::shared_ptr<OneShotTimer> StartFor(Clock::duration delay,
                                                  const std::shared_ptr<Owner>& owner, Body body) {
        std::weak_ptr<Owner> weak = owner;
        return Start(delay, [weak = std::move(weak), body = std::move(body)]() mutable {
            if (std::shared_ptr<Owner> alive = weak.lock()) body(*alive);
        });
    }

    // Stops a timer that has not fired yet; true when that stopped it (the
    // body will never run). False when the body has already started or the
    // timer was already cancelled.
    bool Cancel();

    // True once the deadline has passed uncancelled (the body has started or
    // finished; for StartFor the owner check comes after this point).
    bool Fired() const;

    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

private:
    enum class State { kPending, kCancelled, kFired };

    OneShotTimer() = default;
    void Run(Clock::time_point deadline, std::function<void()> body);

    mutable std::mutex mutex_;
    std::condition_variable cancelled_;
    State state_ = State::kPending;
};

}  // namespace vcjuke
