#include "util/oneshot_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTimer, RunsOnceAfterTheDelayOnItsOwnThread) {
    std::promise<std::thread::id> ran;
    const auto start = OneShotTimer::Clock::now();
    auto timer = OneShotTimer::Start(50ms, [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_GE(OneShotTimer::Clock::now() - start, 50ms);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_TRUE(timer->Fired());
    EXPECT_FALSE(timer->Cancel());
}

TEST(OneShotTimer, BlockingBodiesDoNotHoldUpOtherTimers) {
    // Both bodies wait for each other: this finishes only if they run at once.
    std::latch both(2);
    std::promise<void> first_done, second_done;
    OneShotTimer::Start(1ms, [&] {
        both.arrive_and_wait();
        first_done.set_value();
    });
    OneShotTimer::Start(1ms, [&] {
        both.arrive_and_wait();
        second_done.set_value();
    });
    EXPECT_EQ(first_done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second_done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(OneShotTimer, CancelledTimerNeverRuns) {
    std::atomic<bool> ran{false};
    auto timer = OneShotTimer::Start(30ms, [&] { ran = true; });
    EXPECT_TRUE(timer->Cancel());
    EXPECT_FALSE(timer->Cancel());
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(timer->Fired());
}

TEST(OneShotTimer, DroppedHandleStillFires) {
    std::promise<void> ran;
    OneShotTimer::Start(1ms, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

struct Owner {
    std::atomic<int> calls{0};
};

TEST(OneShotTimer, OwnerBoundTimersSkipDestroyedOwners) {
    auto owner = std::make_shared<Owner>();
    std::promise<void> ran;
    OneShotTimer::StartFor(1ms, owner, [&](Owner& o) {
        ++o.calls;
        ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(owner->calls.load(), 1);

    auto gone = std::make_shared<Owner>();
    std::weak_ptr<Owner> watch = gone;
    std::atomic<bool> ran_for_gone{false};
    auto timer = OneShotTimer::StartFor(30ms, gone, [&](Owner&) { ran_for_gone = true; });
    gone.reset();
    EXPECT_TRUE(watch.expired());  // the timer did not keep it alive
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(timer->Fired());
    EXPECT_FALSE(ran_for_gone.load());
}

}  // namespace
}  // namespace vcjuke
