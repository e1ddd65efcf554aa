/*
 * Checks a bounded queue of move-only items: their order, the refusal of items when it is full or
 * closed, and the wake-up of blocked threads. The calls report through their result and through
 * poll, which tells an empty queue from a closed one.
 */
#include "decoder/block_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace decoder {
namespace {

using namespace std::chrono_literals;
using Queue = BlockQueue<std::unique_ptr<int>>;

TEST(BlockQueueTest, KeepsOrderAndReportsEmptyAndClosed) {
    Queue q(3);
    Queue::Poll poll;
    EXPECT_FALSE(q.TryReceive(poll));
    EXPECT_EQ(poll, Queue::Poll::kEmpty);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Send(std::make_unique<int>(i)));
    // Passed as an lvalue, so the test can see whether the refused TrySend took the pointer.
    auto extra = std::make_unique<int>(9);
    EXPECT_FALSE(q.TrySend(extra)) << "full";
    EXPECT_NE(extra, nullptr) << "a refused item stays with the caller";
    q.Close();
    EXPECT_FALSE(q.Send(std::make_unique<int>(4)));
    for (int i = 0; i < 3; ++i) {
        auto item = q.TryReceive(poll);
        ASSERT_TRUE(item);
        EXPECT_EQ(**item, i) << "queued items are still delivered after Close";
    }
    EXPECT_FALSE(q.Receive());
    EXPECT_FALSE(q.TryReceive(poll));
    EXPECT_EQ(poll, Queue::Poll::kClosed);
}

TEST(BlockQueueTest, CloseWakesBlockedSenderAndReceiver) {
    Queue full(1);
    ASSERT_TRUE(full.Send(std::make_unique<int>(1)));
    Queue empty(1);
    std::thread sender([&] { EXPECT_FALSE(full.Send(std::make_unique<int>(2))); });
    std::thread receiver([&] { EXPECT_FALSE(empty.Receive()); });
    // Gives both threads time to block, one on a full queue and one on an empty one; if Close did
    // not wake them, the joins would hang.
    std::this_thread::sleep_for(50ms);
    full.Close();
    empty.Close();
    sender.join();
    receiver.join();
}

TEST(BlockQueueTest, ReceiveForTimesOutWhenNothingComes) {
    Queue q(2);
    Queue::Poll poll;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.ReceiveFor(30ms, poll));
    EXPECT_EQ(poll, Queue::Poll::kEmpty);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace decoder
