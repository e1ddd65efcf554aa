// The blocking socket with deadlines that plain connections read and write
// through, on a real loopback TCP connection.
#include "http/deadline_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace {

using vcjuke::DeadlineSocket;
using vcjuke::Fd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace net = boost::asio;

// Both ends of one loopback TCP connection.
struct TcpPair {
    Fd ours;
    Fd theirs;
};

TcpPair Connect() {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    Fd accepted(::accept(listener.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted.valid());
    return {std::move(accepted), std::move(client)};
}

TEST(DeadlineSocketTest, ReadsWhatArrivesAndReportsTheEnd) {
    TcpPair pair = Connect();
    DeadlineSocket socket(pair.ours.get());
    ASSERT_TRUE(socket.MakeBlocking());
    socket.SetReadDeadline(Clock::now() + std::chrono::minutes(1));
    ASSERT_EQ(::write(pair.theirs.get(), "hello", 5), 5);
    char head[2];
    char tail[8];
    std::array<net::mutable_buffer, 2> buffers{net::buffer(head), net::buffer(tail)};
    boost::beast::error_code ec;
    EXPECT_EQ(socket.read_some(buffers, ec), 5u);  // scattered over both buffers
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(head, 2) + std::string(tail, 3), "hello");

    pair.theirs.Reset();
    EXPECT_EQ(socket.read_some(net::buffer(tail), ec), 0u);
    EXPECT_EQ(ec, net::error::eof);
}

TEST(DeadlineSocketTest, ASilentPeerTimesOutAtTheDeadlineNotBefore) {
    TcpPair pair = Connect();
    DeadlineSocket socket(pair.ours.get());
    ASSERT_TRUE(socket.MakeBlocking());
    char byte;
    boost::beast::error_code ec;

    // A deadline already passed: no wait at all.
    socket.SetReadDeadline(Clock::now() - milliseconds(1));
    EXPECT_EQ(socket.read_some(net::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, boost::beast::error::timeout);

    // A near deadline after a far one: the shorter time-out is armed.
    socket.SetReadDeadline(Clock::now() + std::chrono::hours(2));
    ASSERT_EQ(::write(pair.theirs.get(), "x", 1), 1);
    EXPECT_EQ(socket.read_some(net::buffer(&byte, 1), ec), 1u);
    const auto start = Clock::now();
    socket.SetReadDeadline(start + milliseconds(300));
    EXPECT_EQ(socket.read_some(net::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, boost::beast::error::timeout);
    // Bounded from below only: a busy machine makes the wake-up later.
    EXPECT_GE(Clock::now() - start, milliseconds(299));

    // Time-outs cleared: the socket blocks for as long as it takes again.
    socket.ClearTimeouts();
    socket.SetReadDeadline(Clock::time_point::max());
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(50));
        (void)!::write(pair.theirs.get(), "y", 1);
    });
    EXPECT_EQ(socket.read_some(net::buffer(&byte, 1), ec), 1u);
    EXPECT_FALSE(ec);
    late.join();
}

TEST(DeadlineSocketTest, APeerThatStopsReadingTimesTheWriteOut) {
    TcpPair pair = Connect();
    DeadlineSocket socket(pair.ours.get());
    ASSERT_TRUE(socket.MakeBlocking());
    socket.SetWriteDeadline(Clock::now() + milliseconds(200));
    const std::string block(64 * 1024, 'x');
    boost::beast::error_code ec;
    std::uint64_t written = 0;
    // Bounded: far more than any pair of socket buffers holds.
    while (!ec && written < (std::uint64_t{1} << 32)) {
        written += socket.write_some(net::buffer(block), ec);
    }
    EXPECT_EQ(ec, boost::beast::error::timeout);
    EXPECT_LT(written, std::uint64_t{1} << 32);
}

TEST(DeadlineSocketTest, ManyBuffersGoOutWholeAndInOrder) {
    TcpPair pair = Connect();
    DeadlineSocket socket(pair.ours.get());
    ASSERT_TRUE(socket.MakeBlocking());
    // More buffers than one system call takes, some of them empty.
    std::vector<std::string> parts;
    std::vector<net::const_buffer> buffers;
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        parts.push_back(i % 7 == 3 ? std::string() : std::string(1 + i, static_cast<char>('a' + i % 26)));
        expected += parts.back();
    }
    for (const auto& part : parts) buffers.push_back(net::buffer(part));
    boost::beast::error_code ec;
    EXPECT_EQ(net::write(socket, buffers, ec), expected.size());
    EXPECT_FALSE(ec);

    std::string got(expected.size(), '\0');
    DeadlineSocket peer(pair.theirs.get());
    peer.SetReadDeadline(Clock::now() + std::chrono::minutes(1));
    EXPECT_EQ(net::read(peer, net::buffer(got), ec), expected.size());
    EXPECT_EQ(got, expected);
}

TEST(DeadlineSocketTest, ShuttingDownFromAnotherThreadEndsABlockedRead) {
    TcpPair pair = Connect();
    DeadlineSocket socket(pair.ours.get());
    ASSERT_TRUE(socket.MakeBlocking());
    auto reading = std::async(std::launch::async, [&] {
        char byte;
        boost::beast::error_code ec;
        socket.read_some(net::buffer(&byte, 1), ec);
        return ec;
    });
    // The read may start before or after the shutdown: either way it ends.
    std::this_thread::sleep_for(milliseconds(20));
    ::shutdown(pair.ours.get(), SHUT_RDWR);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(reading.get());

    // A hung-up peer ends the wait for it at once.
    const auto start = Clock::now();
    pair.theirs.Reset();
    socket.WaitForHangUp(start + std::chrono::minutes(5));
    EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
