// UdpSocket: a UDP socket connected to one peer (RAII). Being connected, it
// sends only to that peer and receives only that peer's datagrams. One
// thread may receive while others send.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

namespace vcjuke {

class UdpSocket {
public:
    struct DialError {
        bool resolve_failed = false;  // no address for the host
        std::string message;
    };
    using DialResult = std::variant<std::unique_ptr<UdpSocket>, DialError>;

    // Resolves `host` (IPv4 first for "localhost") and connects a new socket
    // to host:port from a port the system chooses. The socket never times out.
    static DialResult Dial(const std::string& host, int64_t port);

    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // One datagram; false on failure.
    bool Send(std::span<const uint8_t> bytes) const;
    // The datagrams in order, as Send would one by one (a failed datagram is
    // skipped, the rest still go), in few system calls. False when any failed.
    bool SendAll(std::span<const std::span<const uint8_t>> datagrams) const;
    // Blocks for one datagram (cut to `buffer`); the byte count, or -1 with errno set.
    ssize_t Receive(std::span<uint8_t> buffer) const;

    int fd() const { return fd_; }
    uint16_t local_port() const;

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    const int fd_;
};

}  // namespace vcjuke
