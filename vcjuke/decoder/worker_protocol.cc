/*
 * Frames messages on a stream socket and packs and unpacks the fields inside them. Sending gathers
 * the length, body and optional tail into one sendmsg and repeats it until every byte is out. Both
 * Receive overloads end in ReceiveUntil, which reads the length, checks it against the limit, then
 * lets the buffers grow as bytes come in. Whether a `stopped` callback is passed decides the mode:
 * with one, reads do not block and waiting happens in short polls; without one, recv itself
 * blocks. After any result but kMessage the stream may stand in the middle of a message, so the
 * next bytes cannot be taken for a length.
 */
#include "decoder/worker_protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "decoder/fd_passing.h"

namespace decoder::worker {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr std::size_t kFirstRead = 64 << 10;

// Waits until `fd` is readable. kMessage: readable (or hung up).
Received WaitReadable(int fd, Clock::time_point deadline, const std::function<bool()>* stopped) {
    for (;;) {
        if (stopped != nullptr && (*stopped)()) return Received::kStopped;
        int timeout = -1;
        if (stopped != nullptr) {
            // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as timed out;
            // with 120 ms left the poll lasts 50 ms, then `stopped` is asked again.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Received::kTimedOut;
            timeout = static_cast<int>(std::min(left, kStopPoll).count());
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        // A hangup or socket error also lands here; the caller's next recv tells it apart from
        // data.
        if (n > 0) return Received::kMessage;
        if (n < 0 && errno != EINTR) return Received::kClosed;
    }
}

// One recv that also takes descriptors sent along: the first into
// `attached` (when given and empty), any other closed. Without `attached`
// none is ever taken in (the bot takes none from a worker but its
// listener, with the hello).
ssize_t ReceiveSome(int fd, char* out, std::size_t size, int flags, vcjuke::Fd* attached) {
    if (attached == nullptr) return ::recv(fd, out, size, flags);
    std::vector<vcjuke::Fd> fds;
    const ssize_t n = ReceiveWithFds(fd, out, size, flags, &fds);
    if (!fds.empty() && !attached->valid()) *attached = std::move(fds.front());
    return n;
}

// Reads exactly `size` bytes; waits (and asks `stopped`) only when nothing
// is there yet. Without `stopped` it blocks in the read itself.
Received ReadAll(int fd, char* out, std::size_t size, Clock::time_point deadline,
                 const std::function<bool()>* stopped, vcjuke::Fd* attached) {
    // A blocking recv could not notice `stopped` or the deadline, so here an empty socket must
    // return EAGAIN and lead to WaitReadable. Bytes that are already there are read without a look
    // at either.
    const int flags = stopped != nullptr ? MSG_DONTWAIT : 0;
    while (size > 0) {
        const ssize_t n = ReceiveSome(fd, out, size, flags, attached);
        if (n > 0) {
            out += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Received::kClosed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Received::kClosed;
        const Received ready = WaitReadable(fd, deadline, stopped);
        if (ready != Received::kMessage) return ready;
    }
    return Received::kMessage;
}

// Reads `size` bytes into `out`, which it empties first. Room for at most
// what arrived so far again (kFirstRead to start): a peer that announces
// much and sends little makes the bot hold little.
template <typename Buffer>
Received ReadGrowing(int fd, Buffer* out, std::size_t size, Clock::time_point deadline,
                     const std::function<bool()>* stopped, vcjuke::Fd* attached) {
    out->clear();
    while (out->size() < size) {
        const std::size_t have = out->size();
        // For 200 KiB the steps are 64, 64 and 72 KiB: the buffer doubles at most, and only after
        // the part before it has fully arrived.
        const std::size_t step = std::min<std::size_t>(size - have, std::max(have, kFirstRead));
        out->resize(have + step);
        const Received r = ReadAll(fd, reinterpret_cast<char*>(out->data()) + have, step, deadline,
                                   stopped, attached);
        // `out` already has its new size here, so its end may be bytes that never came; its
        // content counts only with kMessage.
        if (r != Received::kMessage) return r;
    }
    return Received::kMessage;
}

Received ReceiveUntil(int fd, std::string* body, std::size_t maxSize, Clock::time_point deadline,
                      const std::function<bool()>* stopped, const Tail* tail,
                      vcjuke::Fd* attached) {
    uint32_t size = 0;
    Received r =
        ReadAll(fd, reinterpret_cast<char*>(&size), sizeof size, deadline, stopped, attached);
    if (r != Received::kMessage) return r;
    // Refused before any of the body is read or room is made for it.
    if (size > maxSize) return Received::kClosed;
    // With `after` 5, a message of 1005 bytes puts 5 into the body and 1000 into the tail; one of
    // 3 bytes goes wholly into the body and leaves the tail empty.
    const std::size_t head = tail != nullptr ? std::min<std::size_t>(size, tail->after) : size;
    r = ReadGrowing(fd, body, head, deadline, stopped, attached);
    if (r != Received::kMessage || tail == nullptr) return r;
    return ReadGrowing(fd, tail->bytes, size - head, deadline, stopped, attached);
}

}  // namespace

Writer& Writer::Text(std::string_view v) {
    I32(static_cast<int32_t>(v.size()));
    return Raw(v.data(), v.size());
}

bool Reader::Raw(void* out, std::size_t size) {
    // A field that does not fit consumes nothing and leaves `out` untouched.
    if (rest_.size() < size) return false;
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
}

bool Reader::Text(std::string* v) {
    int32_t size = 0;
    // On failure the length may already be consumed, so the reader cannot be used to try the field
    // again.
    if (!I32(&size) || size < 0 || rest_.size() < static_cast<std::size_t>(size)) return false;
    v->assign(rest_.data(), static_cast<std::size_t>(size));
    rest_.remove_prefix(static_cast<std::size_t>(size));
    return true;
}

bool Send(int fd, std::string_view body, std::span<const std::byte> tail, int attached) {
    // The body is checked first, so the subtraction cannot wrap, and no sum is formed that could
    // overflow.
    if (body.size() > kMaxMessage || tail.size() > kMaxMessage - body.size()) return false;
    const uint32_t size = static_cast<uint32_t>(body.size() + tail.size());
    iovec parts[3] = {{const_cast<uint32_t*>(&size), sizeof size},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<std::byte*>(tail.data()), tail.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = tail.empty() ? 2 : 3;
    FdControl control;
    // Attached to the first sendmsg only: control data left in place would send another copy with
    // each further part.
    if (attached >= 0) AttachFds(&msg, &control, {&attached, 1});
    std::size_t left = sizeof size + size;
    while (left > 0) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        left -= static_cast<std::size_t>(n);
        // The descriptor went with the first bytes.
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        // Skip what went out.
        std::size_t done = static_cast<std::size_t>(n);
        // With parts of 4, 10 and 100 bytes and 20 sent, the first two are dropped and the third
        // moves on by 6, leaving 94.
        while (done > 0 && msg.msg_iovlen > 0) {
            iovec& first = msg.msg_iov[0];
            const std::size_t step = std::min(done, first.iov_len);
            first.iov_base = static_cast<char*>(first.iov_base) + step;
            first.iov_len -= step;
            done -= step;
            if (first.iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

Received Receive(int fd, std::string* body, vcjuke::Fd* attached) {
    // The deadline has no effect here, as it is looked at only when `stopped` is given.
    return ReceiveUntil(fd, body, kMaxMessage, Clock::time_point::max(), nullptr, nullptr,
                        attached);
}

Received Receive(int fd, std::string* body, std::size_t maxSize, Clock::time_point deadline,
                 const std::function<bool()>& stopped, const Tail* tail, vcjuke::Fd* attached) {
    return ReceiveUntil(fd, body, maxSize, deadline, &stopped, tail, attached);
}

}  // namespace decoder::worker
