#include "decoder/udp_relay.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "decoder/udp_input.h"
#include "util/epoll_set.h"

namespace decoder {
namespace {

// Datagrams taken from a socket per call, and per round at most this many
// calls: a busy stream cannot starve the others.
constexpr int kBatch = 16;
constexpr int kBatchesPerRound = 16;
// Rounds start at most this often. A stream's datagrams come a few ms
// apart: waking for each cost the bot more than relaying them, and a
// round's wait is nothing to a worker that holds some 2 s.
constexpr auto kRound = std::chrono::milliseconds(50);
constexpr int kEvents = 64;
// Room for the largest UDP datagram; a smaller read would cut it.
constexpr std::size_t kDatagramBytes = 65536;

class Relay {
public:
    static Relay& Get() {
        static Relay* const relay = new Relay();  // used until the process ends
        return *relay;
    }

    // The stream's id (0: none, errno set).
    uint64_t Add(int udp, vcjuke::Fd* worker_end) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
        vcjuke::Fd mine(pair[0]);
        vcjuke::Fd theirs(pair[1]);
        // Sends always go one way: nothing the worker sends is taken.
        const int room = kRawStreamBufferBytes;
        if (::shutdown(mine.get(), SHUT_RD) != 0 ||
            ::setsockopt(mine.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0) {
            return 0;
        }
        std::lock_guard lock(mutex_);
        if (!StartedLocked()) return 0;
        vcjuke::EpollRegistration registration = epoll_->Add(udp, EPOLLIN);
        if (!registration) return 0;
        const uint64_t id = registration.id();
        streams_.emplace(id, Stream{udp, std::move(mine), std::move(registration)});
        *worker_end = std::move(theirs);
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
    }

private:
    struct Stream {
        int udp;                                 // the decoder's, open for as long as the stream
        vcjuke::Fd botEnd;                       // write-only
        vcjuke::EpollRegistration registration;  // of udp
    };

    Relay() : buffers_(kBatch * kDatagramBytes) {
        for (int i = 0; i < kBatch; ++i) {
            iov_[i] = {buffers_.data() + i * kDatagramBytes, kDatagramBytes};
        }
    }

    bool StartedLocked() {
        if (thread_.joinable()) return true;
        epoll_.emplace();
        if (!epoll_->valid()) return false;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            errno = EAGAIN;
            return false;
        }
        return true;
    }

    void Run() {
        vcjuke::EpollSet::Ready ready[kEvents];
        for (;;) {
            const int n = epoll_->Wait(ready, -1);
            if (n < 0 && errno != EINTR) return;
            const auto round = std::chrono::steady_clock::now();
            for (int i = 0; i < n; ++i) {
                // Under the lock: a stream removed meanwhile is not found,
                // and none is removed while its socket is read.
                std::lock_guard lock(mutex_);
                const auto it = streams_.find(ready[i].id);
                if (it == streams_.end()) continue;
                for (int batch = 0; batch < kBatchesPerRound && Pass(it->second); ++batch) {
                }
            }
            if (n < kEvents) std::this_thread::sleep_until(round + kRound);
        }
    }

    // Takes what waits on the stream's socket (up to a batch) and passes it
    // on; what finds no room in the worker's end is dropped. True when a
    // whole batch was taken (more may wait).
    bool Pass(const Stream& stream) {
        mmsghdr in[kBatch] = {};
        for (int i = 0; i < kBatch; ++i) {
            in[i].msg_hdr.msg_iov = &iov_[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(stream.udp, in, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) return false;
        mmsghdr out[kBatch] = {};
        iovec sent[kBatch];
        int count = 0;
        for (int i = 0; i < got; ++i) {
            if (in[i].msg_len == 0) continue;  // no samples; a zero read means the end
            sent[count] = {iov_[i].iov_base, in[i].msg_len};
            out[count].msg_hdr.msg_iov = &sent[count];
            out[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        for (int done = 0; done < count;) {
            const int n = ::sendmmsg(stream.botEnd.get(), out + done, count - done,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // full, or the worker is gone: the rest is dropped
            }
        }
        return got == kBatch;
    }

    std::mutex mutex_;
    std::optional<vcjuke::EpollSet> epoll_;  // made with the thread
    std::thread thread_;
    std::map<uint64_t, Stream> streams_;  // by registration id
    // The relay thread's alone.
    std::vector<char> buffers_;
    iovec iov_[kBatch];
};

}  // namespace

std::unique_ptr<UdpRelay> UdpRelay::Start(int udp, vcjuke::Fd* worker_end) {
    const uint64_t id = Relay::Get().Add(udp, worker_end);
    if (id == 0) return nullptr;
    return std::unique_ptr<UdpRelay>(new UdpRelay(id));
}

UdpRelay::~UdpRelay() {
    Relay::Get().Remove(id_);
}

}  // namespace decoder
