/*
 * Bounds blocking socket calls by a deadline, using the kernel's own receive and send time-outs.
 * Receive and Send first call Arm, which makes sure that the time-out set on the socket ends no
 * later than the deadline, and then make one system call. A time-out that fires early leads back
 * to Arm, which either sets a shorter one or reports that the deadline has passed. The armed
 * values mirror what the socket holds, so that most operations need no setsockopt.
 */
#include "http/deadline_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace vcjuke {

namespace {

namespace net = boost::asio;
using std::chrono::milliseconds;

// Longest time-out armed at once; a farther deadline is reached in steps.
constexpr milliseconds kLongestArm = std::chrono::hours(1);
// Below this the time left is armed exactly; above it a little less, so that
// the next operation's slightly later deadline needs no new time-out.
constexpr milliseconds kExactArmBelow{64};

boost::beast::error_code SystemError(int error) {
    return {error, net::error::get_system_category()};
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero turns the
// time-out off.
bool SetTimeout(int fd, int option, milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

bool DeadlineSocket::MakeBlocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    // On a non-blocking socket the time-outs have no effect, and the retry on EAGAIN in Receive
    // and Send would spin.
    if ((flags & O_NONBLOCK) == 0) return true;
    return ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void DeadlineSocket::ClearTimeouts() {
    // The mirror is reset only after the socket accepted the change, so the two stay in step.
    if (armedRead_.count() != 0 && SetTimeout(fd_, SO_RCVTIMEO, milliseconds(0))) {
        armedRead_ = milliseconds(0);
    }
    if (armedWrite_.count() != 0 && SetTimeout(fd_, SO_SNDTIMEO, milliseconds(0))) {
        armedWrite_ = milliseconds(0);
    }
}

bool DeadlineSocket::Arm(int option, milliseconds& armed, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return false;
    const milliseconds left = deadline == Clock::time_point::max()
                                  ? kLongestArm
                                  : std::chrono::floor<milliseconds>(deadline - now);
    // Less than a millisecond left rounds down to zero, which the socket would take as no time-out
    // at all.
    if (left.count() <= 0) return false;
    if (armed.count() != 0 && armed <= left) return true;
    // With 10000 ms left, 9375 are armed. If that fires, about 625 ms remain and 586 are armed,
    // then the last 39 exactly.
    milliseconds target = left > kExactArmBelow ? left - left / 16 : left;
    target = std::min(target, kLongestArm);
    if (!SetTimeout(fd_, option, target)) return false;
    armed = target;
    return true;
}

std::size_t DeadlineSocket::Receive(iovec* iov, std::size_t count, boost::beast::error_code& ec) {
    ec = {};
    // Without this, a read into no buffers could return 0 and be taken for the end of the stream.
    if (count == 0) return 0;
    for (;;) {
        if (!Arm(SO_RCVTIMEO, armedRead_, readDeadline_)) {
            ec = boost::beast::error::timeout;
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ec = net::error::eof;
            return 0;
        }
        // A time-out shorter than the deadline comes back here.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = SystemError(errno);
        return 0;
    }
}

std::size_t DeadlineSocket::Send(const iovec* iov, std::size_t count,
                                 boost::beast::error_code& ec) {
    ec = {};
    if (count == 0) return 0;
    for (;;) {
        if (!Arm(SO_SNDTIMEO, armedWrite_, writeDeadline_)) {
            ec = boost::beast::error::timeout;
            return 0;
        }
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = count;
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. The count returned may be less than was offered.
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = SystemError(errno);
        return 0;
    }
}

void DeadlineSocket::WaitForHangUp(Clock::time_point until) {
    for (;;) {
        const auto now = Clock::now();
        if (until <= now) return;
        // Rounding up keeps a remainder below one millisecond from becoming a zero wait and a busy
        // loop.
        const auto left = std::chrono::ceil<milliseconds>(until - now);
        // No events asked: poll reports only the hang-up (both directions
        // shut) or an error.
        pollfd p{fd_, 0, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kLongestArm).count()));
        if (n > 0) return;
        if (n < 0 && errno != EINTR) return;
    }
}

}  // namespace vcjuke
