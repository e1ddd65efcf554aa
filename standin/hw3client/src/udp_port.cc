/*
 * Owns one bound IPv4 datagram socket and a background thread that passes incoming datagrams to
 * the handler. Open binds first and then starts the thread; Close stops and joins it before the
 * descriptor goes away. Send uses the same descriptor from any thread, under the mutex that also
 * covers opening and closing. The receive loop works on its own copy of the descriptor and takes
 * no lock, so a handler may call Send.
 */
#include "udp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace standin {
namespace {

// A datagram can carry up to 65507 bytes; a whole tick may be one datagram.
constexpr size_t kReceiveBuffer = 64 * 1024;
// Room for several seconds of audio while a handler is busy.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

UdpPort::UdpPort(std::string host, uint16_t port, Handler handler)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {}

// The thread uses this object and must be joined first; destroying a joinable std::thread would
// also end the process.
UdpPort::~UdpPort() {
    Close();
}

std::string UdpPort::Open() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return "";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
        return "not an IPv4 address: " + host_;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    // FORCE passes the system's rmem_max cap when we have the right to.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    int effective = 0;
    socklen_t size = sizeof effective;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &size);
    receive_buffer_ = effective;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const std::string error = std::string("bind udp ") + host_ + ":" + std::to_string(port_) +
                                  ": " + std::strerror(errno);
        ::close(fd);
        return error;
    }
    // Stored only after the bind succeeded, so a failed Open leaves the port closed and can be
    // tried again.
    fd_ = fd;
    // Close leaves this flag set, so it must be cleared before a new thread starts or the loop
    // would end at once.
    stop_ = false;
    thread_ = std::thread([this, fd] { ReceiveLoop(fd); });
    return "";
}

void UdpPort::Close() {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        // The thread is moved out so that the join runs without the lock. A handler waiting for
        // the mutex in Send would otherwise never return, and the join would hang.
        thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UdpPort::IsOpen() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
}

bool UdpPort::Send(std::string_view bytes, const UdpEndpoint& to) {
    // Held across sendto so that Close cannot release the descriptor, and the system reuse its
    // number, in the middle of a send.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                                  static_cast<socklen_t>(to.size()));
    return sent == static_cast<ssize_t>(bytes.size());
}

void UdpPort::ReceiveLoop(int fd) {
    std::vector<char> buffer(kReceiveBuffer);
    while (!stop_) {
        pollfd waiting{fd, POLLIN, 0};
        // The 100 ms limit is how an idle loop gets to see stop_; a timeout and an error both go
        // back to that test.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        UdpEndpoint from;
        socklen_t length = static_cast<socklen_t>(from.capacity());
        const ssize_t n =
            ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &length);
        if (n < 0) continue;
        from.resize(length);
        // The view points into the buffer that the next datagram overwrites, so the handler must
        // copy what it wants to keep. Reading pauses until it returns.
        handler_(std::string_view(buffer.data(), static_cast<size_t>(n)), from);
    }
}

}  // namespace standin
