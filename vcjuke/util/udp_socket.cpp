/*
 * Connects a datagram socket to one peer and moves bytes through it, one datagram at a time or in
 * batches. Dial tries the resolved addresses in turn and gives the first descriptor that connects
 * to a new object, which owns it until its destructor. The other methods share nothing but that
 * descriptor, which is fixed at construction, so they take no lock.
 */
#include "util/udp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vcjuke {

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr resolve(const std::string& host, int64_t port, int family, std::string& error) {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = gai_strerror(rc);
        return nullptr;
    }
    return AddrInfoPtr(found);
}

}  // namespace

UdpSocket::DialResult UdpSocket::Dial(const std::string& host, int64_t port) {
    // Checked before the number becomes a service string; reported as a resolve failure, since no
    // address was tried.
    if (port < 0 || port > 65535) return DialError{true, "invalid port"};
    std::string error;
    AddrInfoPtr addresses;
    // "localhost" may resolve to ::1 first, where the plug-in does not listen.
    if (host == "localhost") addresses = resolve(host, port, AF_INET, error);
    // Reached for every other host, and for "localhost" when it has no IPv4 address.
    if (!addresses) addresses = resolve(host, port, AF_UNSPEC, error);
    if (!addresses) return DialError{true, error};
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // Connecting a UDP socket only fixes the peer and sends nothing, so success does not show
        // that anyone listens there.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
        }
        // Read before close, which may change errno.
        error = std::strerror(errno);
        ::close(fd);
    }
    // The host did resolve; the message is that of the last address tried.
    return DialError{false, error};
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

bool UdpSocket::Send(std::span<const uint8_t> bytes) const {
    // An empty datagram counts as sent, as 0 equals its size.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::SendAll(std::span<const std::span<const uint8_t>> datagrams) const {
    // Sent in chunks from the stack: a tick of a second is 129 datagrams.
    constexpr std::size_t kChunk = 32;
    bool all = true;
    while (!datagrams.empty()) {
        const std::size_t count = std::min(kChunk, datagrams.size());
        std::array<iovec, kChunk> parts{};
        std::array<mmsghdr, kChunk> messages{};
        for (std::size_t i = 0; i < count; ++i) {
            parts[i].iov_base = const_cast<uint8_t*>(datagrams[i].data());
            parts[i].iov_len = datagrams[i].size();
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
        // Nothing went out, so the same chunk is tried again.
        if (sent < 0 && errno == EINTR) continue;
        std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        for (std::size_t i = 0; i < done; ++i) {
            if (messages[i].msg_len != datagrams[i].size()) all = false;
        }
        if (done < count) {
            // The first datagram not sent failed (or the call did): skip it.
            all = false;
            // With 5 of 32 sent, done becomes 6 and the next round starts at the seventh datagram.
            // This also ends the loop when every call fails, as each round drops at least one.
            ++done;
        }
        datagrams = datagrams.subspan(done);
    }
    return all;
}

ssize_t UdpSocket::Receive(std::span<uint8_t> buffer) const {
    // A result of 0 is an empty datagram, not the end of a stream.
    return ::recv(fd_, buffer.data(), buffer.size(), 0);
}

uint16_t UdpSocket::local_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The storage is large enough for either family; 0 stands for a failed call or another family.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    return 0;
}

}  // namespace vcjuke
