// Blocking reads and writes on a connected plain socket, each bounded by a
// deadline: a Beast synchronous stream (SyncReadStream, SyncWriteStream).
//
// An operation is one system call on the fast path: no event loop, no timer.
// The deadline is enforced with the socket's own receive and send time-outs,
// which are re-armed only when the time left is shorter than the armed one,
// so that a connection serving request after request sets them once.
//
// The socket must be in blocking mode (MakeBlocking). Shutting the socket
// down from another thread ends a blocked operation. Not thread-safe: one
// thread reads and writes. The descriptor is borrowed, never closed.
// Errors: net::error::eof at the peer's end of stream,
// beast::error::timeout when a deadline passes, else the system's error.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>

namespace vcjuke {

class DeadlineSocket {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineSocket(int fd) : fd_(fd) {}

    // Clears O_NONBLOCK; false when the descriptor refuses.
    bool MakeBlocking();
    // Clears both time-outs (for a connection handed to other code).
    void ClearTimeouts();

    int NativeHandle() const { return fd_; }

    void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
    void SetWriteDeadline(Clock::time_point deadline) { writeDeadline_ = deadline; }

    // Waits until the peer has closed, the socket was shut down, or `until`.
    void WaitForHangUp(Clock::time_point until);

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
        Iovecs iov;
        const std::size_t count = Gather(buffers, iov);
        return Receive(iov.data(), count, ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
        Iovecs iov;
        const std::size_t count = Gather(buffers, iov);
        return Send(iov.data(), count, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // A Beast reply is a header, a body and chunk framing: a handful of
    // buffers. Longer sequences go in more than one call.
    using Iovecs = std::array<iovec, 16>;

    template <class Buffers>
    static std::size_t Gather(const Buffers& buffers, Iovecs& iov) {
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
            const auto b = *it;
            if (b.size() == 0) continue;
            iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
            iov[count].iov_len = b.size();
            ++count;
        }
        return count;
    }

    std::size_t Receive(iovec* iov, std::size_t count, boost::beast::error_code& ec);
    std::size_t Send(const iovec* iov, std::size_t count, boost::beast::error_code& ec);
    // Arms SO_RCVTIMEO or SO_SNDTIMEO so that the next call ends by
    // `deadline`; false when it has passed.
    bool Arm(int option, std::chrono::milliseconds& armed, Clock::time_point deadline);

    int fd_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::time_point writeDeadline_ = Clock::time_point::max();
    // The time-outs set on the socket; zero: none.
    std::chrono::milliseconds armedRead_{0};
    std::chrono::milliseconds armedWrite_{0};
};

}  // namespace vcjuke
