/*
 * Start hands a detached thread a shared pointer to the timer, and that thread waits in Run for
 * the deadline or for Cancel. Both change state_ under mutex_, and only from kPending, so exactly
 * one of them wins.
 */
#include "util/oneshot_timer.h"

#include <thread>

#include "util/guarded_thread.h"

namespace vcjuke {

std::shared_ptr<OneShotTimer> OneShotTimer::Start(Clock::duration delay,
                                                  std::function<void()> body) {
    std::shared_ptr<OneShotTimer> timer(new OneShotTimer());
    const Clock::time_point deadline = Clock::now() + delay;
    // The thread keeps the timer state alive; nobody joins it.
    GuardedThread("Timer", [timer, deadline, body = std::move(body)]() mutable {
        timer->Run(deadline, std::move(body));
    }).detach();
    return timer;
}

void OneShotTimer::Run(Clock::time_point deadline, std::function<void()> body) {
    {
        std::unique_lock lock(mutex_);
        // The predicate filters spurious wake-ups and also catches a Cancel made before the wait
        // began.
        cancelled_.wait_until(lock, deadline, [&] { return state_ == State::kCancelled; });
        if (state_ == State::kCancelled) return;
        state_ = State::kFired;
    }
    // Called with the mutex released, so the body may itself call Cancel or Fired.
    if (body) body();
}

bool OneShotTimer::Cancel() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::kPending) return false;
        state_ = State::kCancelled;
    }
    cancelled_.notify_all();
    return true;
}

bool OneShotTimer::Fired() const {
    std::lock_guard lock(mutex_);
    return state_ == State::kFired;
}

}  // namespace vcjuke
