// The workers' epoll set lets a parked connection go before its socket
// closes, also while a copy of the socket stays open elsewhere (a child the
// bot forks holds one until its exec): whether a worker closed it while
// serving it or the owner closed it after Stop.
#include "http/connection_workers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/epoll_facts.h"
#include "support/wait_until.h"
#include "util/fd.h"

namespace vcjuke::detail {
namespace {

using vcjuke::testing::AnEpollSetWatches;
using vcjuke::testing::InodeOf;
using vcjuke::testing::WaitUntil;

constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// A connection over one end of a socket pair: each byte that arrives is a
// request, 'q' the last one, after which it closes its socket as a real
// connection does while it is served.
class ByteConnection final : public PooledConnection {
public:
    ByteConnection(Fd socket, std::atomic<int>& served)
        : socket_(std::move(socket)), served_(served) {}

    bool ServeAvailable() override {
        char bytes[64];
        const ssize_t n = ::recv(socket_.get(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) served_ += static_cast<int>(n);
        if (n > 0 && bytes[n - 1] != 'q') return true;
        socket_.Reset();
        return false;
    }
    std::chrono::steady_clock::time_point HeaderDeadline() const override {
        return std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    int NativeHandle() const override { return socket_.get(); }

private:
    Fd socket_;
    std::atomic<int>& served_;  // requests, counted beyond the connection's end
};

struct Pair {
    Pair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        server = Fd(ends[0]);
        client = Fd(ends[1]);
        inode = InodeOf(server.get());
        held = Fd(::dup(server.get()));
    }
    Fd server;
    Fd client;
    Fd held;  // the copy a forked child would hold
    ino_t inode = 0;
};

TEST(ConnectionWorkers, AConnectionClosedWhileServedLeavesTheEpollSet) {
    ConnectionWorkers workers(4);
    ASSERT_TRUE(workers.Ok());
    Pair pair;
    std::atomic<int> served{0};
    ConnectionControl control;
    control.pooled = std::make_unique<ByteConnection>(std::move(pair.server), served);
    ASSERT_TRUE(workers.Park(control));
    // Parked again after the first request, closed after the second.
    ASSERT_EQ(::write(pair.client.get(), "a", 1), 1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return served == 1 && control.park == ConnectionControl::Park::Parked &&
                   AnEpollSetWatches(pair.inode);
        },
        kPatience));
    ASSERT_EQ(::write(pair.client.get(), "q", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return control.finished.load(); }, kPatience));
    EXPECT_EQ(served, 2);
    EXPECT_FALSE(AnEpollSetWatches(pair.inode)) << "its registration outlived the close";
    workers.Stop();
}

TEST(ConnectionWorkers, StopLetsTheParkedConnectionsGoBeforeTheyClose) {
    ConnectionWorkers workers(4);
    ASSERT_TRUE(workers.Ok());
    Pair pair;
    std::atomic<int> served{0};
    ConnectionControl control;
    control.pooled = std::make_unique<ByteConnection>(std::move(pair.server), served);
    ASSERT_TRUE(workers.Park(control));
    ASSERT_TRUE(AnEpollSetWatches(pair.inode));
    workers.Stop();
    control.pooled.reset();  // as the server closes its parked ones
    EXPECT_FALSE(AnEpollSetWatches(pair.inode)) << "its registration outlived the close";
    ConnectionControl late;
    Pair another;
    late.pooled = std::make_unique<ByteConnection>(std::move(another.server), served);
    EXPECT_FALSE(workers.Park(late)) << "parked after Stop";
}

}  // namespace
}  // namespace vcjuke::detail
