#include "util/udp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    if (port < 0 || port > 65535) return DialError{true, "invalid port"};
    std::string error;
    AddrInfoPtr addresses;
    // "localhost" may resolve to ::1 first, where the plug-in does not listen.
    if (host == "localhost") addresses = resolve(host, port, AF_INET, error);
    if (!addresses) addresses = resolve(host, port, AF_UNSPEC, error);
    if (!addresses) return DialError{true, error};
    for (addrinfo* a = addresses.get(); a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
        }
        error = std::strerror(errno);
        ::close(fd);
    }
    return DialError{false, error};
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

bool UdpSocket::Send(std::span<const uint8_t> bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

ssize_t UdpSocket::Receive(std::span<uint8_t> buffer) const {
    return ::recv(fd_, buffer.data(), buffer.size(), 0);
}

uint16_t UdpSocket::local_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    return 0;
}

}  // namespace vcjuke
