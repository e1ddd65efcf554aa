/*
 * Exercises a queue of fixed capacity, first from one thread, then with blocked and competing
 * ones. Values go in by a trying, a blocking or a batch call and come out by a trying, a blocking
 * or a timed one. Close refuses further values but leaves the queued ones to be received, and a
 * receiver learns of the end only once they are gone. The tests therefore close first and drain
 * afterwards.
 */
#include "util/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, TryOperationsReportFullEmptyAndClosed) {
    BoundedChannel<std::unique_ptr<int>> channel(2);
    auto value = std::make_unique<int>(1);
    EXPECT_EQ(channel.TryReceive().status, ReceiveStatus::kEmpty);
    EXPECT_EQ(channel.TrySend(value), SendResult::kSent);
    EXPECT_EQ(channel.TrySend(std::make_unique<int>(2)), SendResult::kSent);
    auto third = std::make_unique<int>(3);
    EXPECT_EQ(channel.TrySend(third), SendResult::kFull);
    ASSERT_TRUE(third);  // a refused value stays with the caller
    EXPECT_EQ(channel.Size(), 2u);

    channel.Close();
    EXPECT_EQ(channel.TrySend(third), SendResult::kClosed);
    EXPECT_FALSE(channel.Send(std::move(third)));
    // Values sent before Close are still delivered, in order.
    auto first = channel.TryReceive();
    ASSERT_EQ(first.status, ReceiveStatus::kValue);
    EXPECT_EQ(**first.value, 1);
    EXPECT_EQ(**channel.Receive(), 2);
    EXPECT_EQ(channel.TryReceive().status, ReceiveStatus::kClosed);
    EXPECT_FALSE(channel.Receive().has_value());
    channel.Close();  // twice is harmless
}

TEST(BoundedChannel, KeepsOrderAcrossManyWrapsOfItsRing) {
    // Filling and draining by amounts that do not divide the capacity makes
    // the ring wrap at every offset.
    BoundedChannel<int> channel(3);
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 50; ++round) {
        // Up to 1, 2 or 3 values go in per round and up to 1 or 2 come out, so the level climbs:
        // it is 2 after the third round, and the fourth fills the ring. The Size() check stops
        // there, before TrySend could report kFull.
        for (int i = 0; i < 1 + round % 3 && channel.Size() < channel.Capacity(); ++i) {
            ASSERT_EQ(channel.TrySend(next_in++), SendResult::kSent);
        }
        for (int i = 0; i < 1 + round % 2 && next_out < next_in; ++i) {
            ASSERT_EQ(*channel.Receive(), next_out++);
        }
    }
    while (next_out < next_in) ASSERT_EQ(*channel.Receive(), next_out++);
    EXPECT_EQ(channel.TryReceive().status, ReceiveStatus::kEmpty);
}

TEST(BoundedChannel, SendBlocksWhileFullUntilAReceive) {
    BoundedChannel<int> channel(1);
    ASSERT_TRUE(channel.Send(1));
    auto sender = std::async(std::launch::async, [&] { return channel.Send(2); });
    // The only slot stays taken until the Receive below, so a slow machine cannot make this check
    // fail.
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(channel.Receive(), 1);
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(channel.Receive(), 2);
}

TEST(BoundedChannel, CloseWakesBlockedSendersAndReceivers) {
    BoundedChannel<int> empty(1);
    auto receiver = std::async(std::launch::async, [&] { return empty.Receive(); });
    BoundedChannel<int> full(1);
    ASSERT_TRUE(full.Send(1));
    auto sender = std::async(std::launch::async, [&] { return full.Send(2); });
    // Gives both threads time to block. One that starts late gets the same result, since a call
    // made after Close returns at once.
    std::this_thread::sleep_for(20ms);
    empty.Close();
    full.Close();
    EXPECT_FALSE(receiver.get().has_value());
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(full.Receive(), 1);
}

TEST(BoundedChannel, ReceiveForTimesOut) {
    BoundedChannel<int> channel(4);
    EXPECT_FALSE(channel.ReceiveFor(10ms).has_value());
    EXPECT_FALSE(channel.Closed());
    ASSERT_TRUE(channel.Send(7));
    EXPECT_EQ(channel.ReceiveFor(10ms), 7);
}

TEST(BoundedChannel, SendAllKeepsOrderBeyondCapacityAndStopsAtClose) {
    // A batch larger than the ring goes in while a receiver takes values out.
    BoundedChannel<std::unique_ptr<int>> channel(3);
    std::vector<std::unique_ptr<int>> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(std::make_unique<int>(i));
    auto receiver = std::async(std::launch::async, [&] {
        std::vector<int> got;
        while (got.size() < 10) got.push_back(**channel.Receive());
        return got;
    });
    EXPECT_TRUE(channel.SendAll(batch));
    std::vector<int> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(receiver.get(), expected);
    // An empty batch counts as sent.
    EXPECT_TRUE(channel.SendAll(std::span<std::unique_ptr<int>>()));

    // Closed: nothing goes in and the caller keeps its values.
    batch.clear();
    batch.push_back(std::make_unique<int>(1));
    channel.Close();
    EXPECT_FALSE(channel.SendAll(batch));
    ASSERT_TRUE(batch[0]);
    EXPECT_EQ(channel.TryReceive().status, ReceiveStatus::kClosed);

    // Closed while the batch waits for room: the rest stays with the caller.
    BoundedChannel<int> small(2);
    // 1 and 2 fill the ring, and taking 1 out makes room for 3. The ring then holds 2 and 3 while
    // 4 waits, so Close makes SendAll return false and leaves those two to be received.
    std::vector<int> values{1, 2, 3, 4};
    auto sender = std::async(std::launch::async, [&] { return small.SendAll(values); });
    EXPECT_EQ(small.Receive(), 1);  // the batch filled the ring before waiting
    while (small.Size() < 2) std::this_thread::yield();
    small.Close();
    EXPECT_FALSE(sender.get());
    EXPECT_EQ(small.Receive(), 2);
    EXPECT_EQ(small.Receive(), 3);
    EXPECT_FALSE(small.Receive().has_value());
}

TEST(BoundedChannel, ManyProducersAndConsumersLoseNothing) {
    BoundedChannel<int> channel(8);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Producer p sends p * 2000 + 1 to (p + 1) * 2000, so the four together send each
            // number from 1 to 8000 once.
            for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(channel.Send(p * kPerProducer + i));
        });
    }
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            while (auto v = channel.Receive()) {
                sum += *v;
                ++count;
            }
        });
    }
    for (auto& t : producers) t.join();
    // Has to come after the producers are joined, or their remaining sends would be refused, and
    // before the consumers are joined, as their loops end only on a closed and empty channel.
    channel.Close();
    for (auto& t : consumers) t.join();
    const long long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    // 8000 * 8001 / 2 is 32,004,000. The count alone would miss one value lost while another
    // arrived twice.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace vcjuke
