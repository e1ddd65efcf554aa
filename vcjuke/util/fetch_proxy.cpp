#include "util/fetch_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "util/fd.h"

namespace vcjuke {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kHeadWaitMs = 30'000;
constexpr int kConnectWaitMs = 15'000;
constexpr std::size_t kMaxConnections = 32;
// A decoder worker's proxy: a worker taken over may open connections only
// to hold them. Their buffers are fixed (the kernel doubles what is asked,
// and grows no fixed buffer), so that the count of connections bounds what
// they pin: 16 x (2 MiB + 128 KiB toward the origin, 2 x 128 KiB on the
// worker's loopback). The end on the loopback needs no large window. The
// end toward the origin receives into 128 KiB at first, and the proxy grows
// it with the bytes the worker takes in a round trip (ReceiveGrowth), to
// 2 MiB at most, a window of some 1.3 MB: a source of 25 Mbit/s keeps real
// time over a round trip of 100 ms (312 KB in flight) and one of 12 Mbit/s
// over 200 ms, while one read at real time from a server close by stays
// at 128 KiB (a server faster than its reader keeps the buffer full for
// the whole play). The kernel does not grow it: a buffer it sizes itself
// grows up to net.ipv4.tcp_rmem's maximum (32 MiB on some machines), past
// a window clamp set on the socket, once its reader reads fast, and stays
// full when the reader stops.
constexpr std::size_t kMaxWorkerConnections = 16;
constexpr int kWorkerLoopbackBuffer = 64 * 1024;
constexpr int kWorkerOriginReceiveFirst = 64 * 1024;
constexpr int kWorkerOriginReceiveMost = 1024 * 1024;
constexpr int kWorkerOriginSendBuffer = 64 * 1024;
constexpr uint64_t kUnbounded = UINT64_MAX;
// The send buffer of a client connection (the kernel doubles it). Small, so
// that what has passed to the client is close to what it has read: bytes
// queued ahead of its reading count against a read budget too.
constexpr int kClientSendBuffer = 64 * 1024;

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Reply(int fd, std::string_view status) {
    SendAll(fd, "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Fixes one of `fd`'s buffers at `size` (asked). The FORCE form passes
// net.core.rmem_max or wmem_max where the bot may (CAP_NET_ADMIN);
// elsewhere the kernel caps the size at those.
void FixBuffer(int fd, int force, int plain, int size) {
    if (::setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
}

// Grows the fixed receive buffer of a connection toward an origin with what
// its reader needs: twice the bytes it takes in a round trip, at most
// `most` (both as asked; the kernel doubles them). The need is measured by
// the bytes taken over two round trips or more (20 ms at least): a reader
// that keeps real time and takes a source's bytes in bursts counts by its
// rate, not its bursts, while one the window holds back takes a window
// each round trip, so its window grows some 2.5 times a measure, as the
// sender's rate may. The round trip is the larger of the kernel's two
// estimates (from the connection's sends, and from what it receives). The
// buffer never shrinks: a window once offered is not taken back.
class ReceiveGrowth {
public:
    ReceiveGrowth(int fd, int first, int most) : fd_(fd), asked_(first), most_(most) {}

    // After `bytes` more were read from the connection.
    void Read(std::size_t bytes) {
        if (asked_ >= most_) return;
        taken_ += bytes;
        const Clock::time_point now = Clock::now();
        const Clock::duration elapsed = now - since_;
        if (elapsed < kLeastMeasure) return;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
        const std::chrono::microseconds roundTrip(std::max(info.tcpi_rtt, info.tcpi_rcv_rtt));
        if (elapsed < 2 * roundTrip) return;
        const double perRoundTrip =
            static_cast<double>(taken_) * std::chrono::duration<double>(roundTrip) / elapsed;
        since_ = now;
        taken_ = 0;
        const int wanted = static_cast<int>(std::min<double>(2 * perRoundTrip, most_));
        if (wanted <= asked_) return;
        asked_ = wanted;
        FixBuffer(fd_, SO_RCVBUFFORCE, SO_RCVBUF, wanted);
        // The kernel set the window clamp from the buffer the connection
        // started with; the buffer as counted bounds the window anyway.
        const int clamp = 2 * wanted;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLeastMeasure{20};

    const int fd_;
    int asked_;
    const int most_;
    Clock::time_point since_ = Clock::now();
    uint64_t taken_ = 0;
};

}  // namespace

struct FetchProxy::State {
    PolicySource policy;
    RefusalSink on_refused;
    Fd listener;
    Fd wake;  // readable once the proxy stops
    uint16_t port = 0;
    std::size_t maxConnections = kMaxConnections;
    // Receive and send buffers of the sockets toward the client and toward
    // origins, as asked; 0: the kernel's, growing. Where `receiveMost` is
    // set, the receive buffer grows from `receive` up to it (ReceiveGrowth).
    struct Buffers {
        int receive = 0;
        int send = 0;
        int receiveMost = 0;
    };
    Buffers clientBuffers;
    Buffers originBuffers;

    std::mutex mutex;
    bool stopping = false;
    std::set<int> live;  // sockets to cut when stopping
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    std::thread acceptor;

    // Taken for every relayed chunk: exceeding the budget and lifting it
    // exclude each other, so a lift tells for sure whether the budget held.
    std::mutex budgetMutex;
    uint64_t budget = kUnbounded;
    uint64_t passed = 0;  // origin to client, since the budget was armed
    bool exceeded = false;

    void Track(int fd) {
        std::lock_guard lock(mutex);
        live.insert(fd);
        if (stopping) ::shutdown(fd, SHUT_RDWR);
    }
    void Untrack(int fd) {
        std::lock_guard lock(mutex);
        live.erase(fd);
    }
    bool ReadBudgetExceeded() {
        std::lock_guard lock(budgetMutex);
        return exceeded;
    }

    // Whether `bytes` more from an origin stay within the budget; when not,
    // every connection is cut.
    bool Spend(std::size_t bytes) {
        std::lock_guard budgetLock(budgetMutex);
        passed += bytes;
        if (!exceeded && passed <= budget) return true;
        exceeded = true;
        std::lock_guard lock(mutex);
        for (int fd : live) ::shutdown(fd, SHUT_RDWR);
        return false;
    }

    // 1 when `fd` has `events`, 0 on time-out (a negative wait never
    // times out), -1 when stopping or on error.
    int Wait(int fd, short events, int timeout_ms) {
        pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return -1;
            return n == 0 ? 0 : 1;
        }
    }

    // Fixes `fd`'s buffers to `sizes`, where set; before its connect, so
    // that its window is offered at that size.
    static void FixBuffers(int fd, Buffers sizes) {
        if (sizes.receive != 0) FixBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, sizes.receive);
        if (sizes.send != 0) FixBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, sizes.send);
    }

    void Accept();
    void Serve(int client);
    int ConnectTo(const ResolvedFetchHost& resolved);
    void Relay(int client, int server, std::string to_server);
};

void FetchProxy::State::Accept() {
    for (;;) {
        if (Wait(listener.get(), POLLIN, -1) != 1) return;
        const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex);
        workers.remove_if([](Worker& w) {
            if (!w.done->load()) return false;
            w.thread.join();
            return true;
        });
        if (stopping || workers.size() >= maxConnections) {
            ::close(client);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            workers.push_back({std::thread([this, client, done] {
                                   Serve(client);
                                   done->store(true);
                               }),
                               done});
        } catch (const std::system_error&) {
            ::close(client);
        }
    }
}

int FetchProxy::State::ConnectTo(const ResolvedFetchHost& resolved) {
    for (const sockaddr_storage& address : resolved.addresses) {
        Fd server(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!server.valid()) continue;
        // A receive buffer that grows is fixed once connected: fixed before,
        // it would set the window scale the handshake agrees on, and leave
        // its window no room to grow (a scale of 1 for 128 KiB: windows of
        // 128 KiB at most).
        const bool grows = originBuffers.receiveMost != 0;
        FixBuffers(server.get(), {grows ? 0 : originBuffers.receive, originBuffers.send});
        const socklen_t length =
            address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        Track(server.get());
        int error = 0;
        if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            error = errno;
            if (error == EINPROGRESS && Wait(server.get(), POLLOUT, kConnectWaitMs) == 1) {
                socklen_t size = sizeof error;
                ::getsockopt(server.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            }
        }
        if (error == 0) {
            if (grows) FixBuffer(server.get(), SO_RCVBUFFORCE, SO_RCVBUF, originBuffers.receive);
            ::fcntl(server.get(), F_SETFL, ::fcntl(server.get(), F_GETFL) & ~O_NONBLOCK);
            return server.Release();
        }
        Untrack(server.get());
    }
    return -1;
}

void FetchProxy::State::Relay(int client, int server, std::string to_server) {
    if (!to_server.empty() && !SendAll(server, to_server)) return;
    bool open[2] = {true, true};
    const int ends[2] = {client, server};
    char buffer[16384];
    ReceiveGrowth growth(server, originBuffers.receive, originBuffers.receiveMost);
    while (open[0] || open[1]) {
        pollfd fds[3] = {{open[0] ? client : -1, POLLIN, 0},
                         {open[1] ? server : -1, POLLIN, 0},
                         {wake.get(), POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[2].revents != 0) return;
        for (int side = 0; side < 2; ++side) {
            if (!open[side] || fds[side].revents == 0) continue;
            const ssize_t got = ::recv(ends[side], buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return;
            if (got == 0) {
                open[side] = false;
                ::shutdown(ends[1 - side], SHUT_WR);
                continue;
            }
            if (ends[side] == server) {
                if (!Spend(static_cast<std::size_t>(got))) return;
                growth.Read(static_cast<std::size_t>(got));
            }
            if (!SendAll(ends[1 - side], {buffer, static_cast<std::size_t>(got)})) return;
        }
    }
}

void FetchProxy::State::Serve(int client_fd) {
    Fd client(client_fd);
    Track(client.get());
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer);
    FixBuffers(client.get(), clientBuffers);
    struct Untracker {
        State* state;
        int fd;
        ~Untracker() { state->Untrack(fd); }
    } untrack_client{this, client.get()};

    // The request head is read with Beast's parser; the bytes after it (a
    // body, or a tunnel's first bytes) are passed on as they came.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    std::string rest;
    char buffer[4096];
    while (!parser.is_header_done()) {
        if (Wait(client.get(), POLLIN, kHeadWaitMs) != 1) return;
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return;
        rest.append(buffer, static_cast<std::size_t>(got));
        boost::system::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(rest), error);
        rest.erase(0, used);
        if (error == http::error::need_more) continue;
        if (error == http::error::header_limit) {
            return Reply(client.get(), "431 Request Header Fields Too Large");
        }
        if (error) return Reply(client.get(), "400 Bad Request");
    }
    if (ReadBudgetExceeded()) return Reply(client.get(), "403 Read budget exceeded");
    const http::request<http::empty_body>& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());

    const bool tunnel = request.method() == http::verb::connect;
    std::string host, port, origin_target;
    if (tunnel) {
        const auto authority = boost::urls::parse_authority(target);
        if (!authority || !authority->has_port() || authority->has_userinfo()) {
            return Reply(client.get(), "400 Bad Request");
        }
        host = authority->host();  // an IPv6 literal keeps its brackets
        port = std::string(authority->port());
    } else {
        auto url = boost::urls::parse_absolute_uri(target);
        if (!url) url = boost::urls::parse_uri(target);
        if (!url || url->scheme_id() != boost::urls::scheme::http || !url->has_authority()) {
            return Reply(client.get(), "400 Bad Request");
        }
        host = url->host();
        port = url->has_port() ? std::string(url->port()) : "80";
        origin_target = std::string(url->encoded_path());
        if (origin_target.empty() || origin_target.front() != '/') origin_target.insert(0, "/");
        if (url->has_query()) origin_target.append("?").append(url->encoded_query());
    }
    if (host.empty() || port.empty()) return Reply(client.get(), "400 Bad Request");

    const ResolvedFetchHost resolved = ResolveFetchHost(host, port, policy());
    if (resolved.refused) {
        if (on_refused) on_refused(host);
        return Reply(client.get(), "403 Forbidden");
    }
    if (resolved.addresses.empty()) return Reply(client.get(), "502 Bad Gateway");
    Fd server(ConnectTo(resolved));
    if (!server.valid()) return Reply(client.get(), "502 Bad Gateway");
    struct Untracker untrack_server {
        this, server.get()
    };

    std::string to_server;
    if (tunnel) {
        if (!SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else {
        to_server = std::string(request.method_string()) + " " + origin_target + " HTTP/" +
                    std::to_string(request.version() / 10) + "." +
                    std::to_string(request.version() % 10) + "\r\n";
        for (const auto& field : request) {
            const auto name = field.name_string();
            if (beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
                beast::iequals(name, "proxy-connection") ||
                beast::iequals(name, "proxy-authorization")) {
                continue;
            }
            to_server.append(name.data(), name.size()).append(": ");
            to_server.append(field.value().data(), field.value().size()).append("\r\n");
        }
        to_server += "Connection: close\r\n\r\n";
    }
    Relay(client.get(), server.get(), to_server + rest);
}

Fd ListenOnLoopback() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return listener;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        return Fd();
    }
    return listener;
}

std::unique_ptr<FetchProxy> FetchProxy::Start(PolicySource policy, RefusalSink on_refused) {
    Fd listener = ListenOnLoopback();
    if (!listener.valid()) return nullptr;
    return Run(std::move(listener), std::move(policy), std::move(on_refused), false);
}

std::unique_ptr<FetchProxy> FetchProxy::Serve(Fd listener, PolicySource policy,
                                              RefusalSink on_refused) {
    return Run(std::move(listener), std::move(policy), std::move(on_refused), true);
}

std::unique_ptr<FetchProxy> FetchProxy::Run(Fd listener, PolicySource policy,
                                            RefusalSink on_refused, bool bounded) {
    auto state = std::make_shared<State>();
    if (bounded) {
        state->maxConnections = kMaxWorkerConnections;
        state->clientBuffers = {kWorkerLoopbackBuffer, kWorkerLoopbackBuffer};
        state->originBuffers = {kWorkerOriginReceiveFirst, kWorkerOriginSendBuffer,
                                kWorkerOriginReceiveMost};
    }
    state->policy = std::move(policy);
    state->on_refused = std::move(on_refused);
    state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
    state->listener = std::move(listener);
    if (!state->wake.valid() || !state->listener.valid()) return nullptr;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return nullptr;
    }
    state->port = ntohs(address.sin_port);
    try {
        state->acceptor = std::thread([s = state.get()] { s->Accept(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<FetchProxy>(new FetchProxy(std::move(state)));
}

FetchProxy::~FetchProxy() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(state_->wake.get(), &one, sizeof one);
    state_->acceptor.join();
    // The acceptor has ended: nobody adds workers any more.
    for (State::Worker& worker : state_->workers) worker.thread.join();
}

std::string FetchProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FetchProxy::ArmReadBudget(std::uint64_t bytes) {
    std::lock_guard lock(state_->budgetMutex);
    state_->passed = 0;
    state_->budget = bytes;
}

bool FetchProxy::LiftReadBudget() {
    std::lock_guard lock(state_->budgetMutex);
    state_->budget = kUnbounded;
    return !state_->exceeded;
}

bool FetchProxy::ReadBudgetExceeded() const {
    return state_->ReadBudgetExceeded();
}

std::uint64_t FetchProxy::BytesPassed() const {
    std::lock_guard lock(state_->budgetMutex);
    return state_->passed;
}

}  // namespace vcjuke
