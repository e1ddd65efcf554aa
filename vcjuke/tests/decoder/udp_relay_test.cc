// The bot's relay of a raw stream's datagrams to its worker: each datagram
// whole and in order, nothing back from the worker, nothing read while no
// worker is relayed, and a worker that reads nothing holds up no other
// stream.
#include "decoder/udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "decoder/udp_input.h"
#include "util/fd.h"

namespace decoder {
namespace {

using vcjuke::Fd;

// A bound non-blocking datagram socket on 127.0.0.1 and a sender to it.
struct Stream {
    Stream() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ::connect(sender.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) {
            std::abort();
        }
    }
    void Send(const std::string& datagram) const {
        ASSERT_EQ(::send(sender.get(), datagram.data(), datagram.size(), 0),
                  static_cast<ssize_t>(datagram.size()));
    }

    Fd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    Fd sender{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
};

// The next datagram on `fd` within 10 s (the relay's thread passes it on);
// nullopt-like "<none>" when none came, "<end>" for a read of 0 bytes.
std::string Next(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "<none>";
    std::string datagram(65536, '\0');
    const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
    if (n < 0) return "<none>";
    if (n == 0) return "<end>";
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
}

TEST(UdpRelay, PassesEachDatagramWholeAndInOrderAndTakesNothingBack) {
    Stream stream;
    Fd worker;
    auto relay = UdpRelay::Start(stream.udp.get(), &worker);
    ASSERT_TRUE(relay);
    int family = 0, type = 0;
    socklen_t size = sizeof family;
    ASSERT_EQ(::getsockopt(worker.get(), SOL_SOCKET, SO_DOMAIN, &family, &size), 0);
    size = sizeof type;
    ASSERT_EQ(::getsockopt(worker.get(), SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(family, AF_UNIX) << "the worker holds a socket of a network";
    EXPECT_EQ(type, SOCK_SEQPACKET);

    // An empty datagram carries no samples: it is not passed on, so that a
    // read of nothing means the relay's end.
    const std::vector<std::string> sent = {"a", std::string(1472, 'b'), "", std::string(65507, 'c'),
                                           "d"};
    for (const std::string& datagram : sent) stream.Send(datagram);
    for (const std::string& datagram : sent) {
        if (datagram.empty()) continue;
        EXPECT_EQ(Next(worker.get()), datagram) << datagram.size() << " bytes";
    }

    // The worker can send nothing: not to the bot, not to any address.
    EXPECT_EQ(::send(worker.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_port = htons(9);
    elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(worker.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere),
              -1);
    EXPECT_NE(::connect(worker.get(), reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere),
              0);

    // Ended: the worker reads the end, and what comes next waits in the
    // socket for the next worker (a reconnect).
    relay.reset();
    EXPECT_EQ(Next(worker.get()), "<end>");
    stream.Send("after");
    Fd next;
    relay = UdpRelay::Start(stream.udp.get(), &next);
    ASSERT_TRUE(relay);
    EXPECT_EQ(Next(next.get()), "after");
}

TEST(UdpRelay, AWorkerThatReadsNothingHoldsUpNoOtherStreamAndItsQueueIsBounded) {
    Stream stuck, playing;
    Fd stuckWorker, playingWorker;
    auto stuckRelay = UdpRelay::Start(stuck.udp.get(), &stuckWorker);
    auto playingRelay = UdpRelay::Start(playing.udp.get(), &playingWorker);
    ASSERT_TRUE(stuckRelay && playingRelay);
    // Far more than the stuck worker's end holds (some 2 s of samples), in
    // steps that the stuck stream's socket holds until the relay reads it.
    constexpr int kSteps = 30;
    constexpr int kPerStep = 100;
    constexpr int kDatagrams = kSteps * kPerStep;
    const int room = kRawStreamBufferBytes;
    ASSERT_EQ(::setsockopt(stuck.udp.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    const std::string datagram(1472, 's');
    for (int step = 0; step < kSteps; ++step) {
        for (int i = 0; i < kPerStep; ++i) stuck.Send(datagram);
        const std::string mark = std::to_string(step);
        playing.Send(mark);
        ASSERT_EQ(Next(playingWorker.get()), mark) << "after " << step * kPerStep << " datagrams";
    }
    int queued = 0;
    char buffer[2048];
    while (::recv(stuckWorker.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++queued;
    EXPECT_GT(queued, 100) << "less than the buffer's worth was kept";
    EXPECT_LT(queued, kDatagrams) << "nothing was dropped";
}

}  // namespace
}  // namespace decoder
