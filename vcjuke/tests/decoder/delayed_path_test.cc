// URL sources keep real time over a path with an internet-like round trip:
// the fetch proxy's buffers toward the media server must grow to a window
// of rate x round trip; and however far a worker makes them grow, its
// proxy's sockets stay within their bound. The path is a wire of tun devices (delay_wire.cc)
// between this process's network namespace, where the media servers run,
// and one of a playing thread's own; the decoder (its worker and proxy) is
// the real one. Its own program: the process must take a network namespace
// of its own before it starts any thread (needs root; skipped without).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/av_decoder.h"
#include "test_support.h"
#include "util/child_process.h"
#include "util/fd.h"
#include "util/fetch_proxy.h"
#include "util/ip_network.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CollectingConsumer;
using testing::Media;
using testing::MediaServer;

constexpr std::chrono::milliseconds kBlock{10};  // one SoundData

// Inside this program's namespaces only (TEST-NET-1): the media servers'
// on this process's loopback, the playing threads' on their end of a wire.
constexpr const char* kFarAddress = "192.0.2.2";
constexpr const char* kNearAddress = "192.0.2.1";
constexpr const char* kPrefixLength = "30";

// The wire from the calling thread's network namespace to this process's,
// carrying packets after `roundTrip` / 2 each way.
class DelayedWire {
public:
    explicit DelayedWire(Clock::duration roundTrip) {
        const auto oneWay = std::chrono::duration_cast<std::chrono::microseconds>(roundTrip / 2);
        auto ready = std::make_shared<std::promise<void>>();
        vcjuke::ChildProcessOptions options;
        options.program = DELAY_WIRE_PROGRAM;
        options.args = {std::to_string(oneWay.count()),
                        "/proc/" + std::to_string(::getpid()) + "/task/" +
                            std::to_string(::gettid()) + "/ns/net",
                        kNearAddress, kPrefixLength};
        options.stdout_output = vcjuke::ChildOutput::Lines([ready](std::string_view line) {
            if (line == "ready") ready->set_value();
        });
        vcjuke::ChildStartResult started = vcjuke::ChildProcess::Start(options);
        if (!started.process) throw std::runtime_error("delay wire: " + started.message);
        process_ = std::move(started.process);
        if (ready->get_future().wait_for(30s) != std::future_status::ready) {
            throw std::runtime_error("the delay wire did not come up");
        }
    }

private:
    std::unique_ptr<vcjuke::ChildProcess> process_;
};

// Runs `body` on a thread of its own network namespace (the threads it
// starts follow it); false when the kernel refused one. What it throws is
// a failure of the test.
bool OnOwnNetwork(const std::function<void()>& body) {
    bool own = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        own = true;
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }).join();
    return own;
}

// 10 s of noise made by ffmpeg: a WAV of 6 channels of 24 bits at `rate` Hz.
std::filesystem::path Wav(int rate) {
    return Media::Get().Make("noise-" + std::to_string(rate) + "-6ch.wav",
                             {"-f", "lavfi", "-i", "anoisesrc=a=0.3:d=10:r=" + std::to_string(rate),
                              "-map", "1:a", "-ac", "6", "-c:a", "pcm_s24le"});
}

// Audio seconds a URL source delivers per wall second after its first
// sound, drained as fast as it comes; at most `audio` of it is waited for,
// and no longer than twice its length.
double RealTimeRatio(const std::string& url, std::chrono::milliseconds audio) {
    auto dec = AVDecoder::Create();
    dec->Init();
    if (!dec->Open(url, SourceKind::kUrl).ok()) {
        ADD_FAILURE() << "could not open " << url;
        return 0;
    }
    CollectingConsumer consumer;
    if (!dec->Stream(consumer, {}).error.empty() || !consumer.WaitBlocks(1, 30s)) {
        ADD_FAILURE() << "no sound from " << url;
        return 0;
    }
    const std::size_t first = consumer.Blocks();
    const Clock::time_point start = Clock::now();
    const std::size_t blocks = audio / kBlock;
    consumer.WaitBlocks(first + blocks, 2 * audio);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double played =
        std::chrono::duration<double>((consumer.Blocks() - first) * kBlock).count();
    dec->Stop();
    EXPECT_TRUE(consumer.WaitEnd(30s));
    return played / wall;
}

// The rates of the heaviest lossless files people play, over round trips of
// long paths: 24-bit 192 kHz 6-channel WAV (27.6 Mbit/s) at 50 and 100 ms,
// over HTTPS too, and 24-bit 96 kHz 6-channel (13.8 Mbit/s) at 200 ms.
// Fixed buffers of 128 KiB toward the origin (a window of some 80 KB) gave
// 0.22-0.44 of real time here.
TEST(DelayedPath, UrlSourcesKeepRealTime) {
    struct Row {
        int rate;  // Hz, 6 channels of 24 bits
        std::chrono::milliseconds roundTrip;
        bool tls;
    };
    const std::vector<Row> rows = {
        {192000, 50ms, false},
        {192000, 100ms, false},
        {192000, 100ms, true},
        {96000, 200ms, false},
    };
    constexpr auto kAudio = 6s;
    for (const Row& row : rows) Wav(row.rate);
    const MediaServer http(Media::Get().dir(), {.address = kFarAddress});
    const MediaServer https(Media::Get().dir(), {.address = kFarAddress, .tls = true});
    for (const Row& row : rows) {
        const std::string name = Wav(row.rate).filename().string();
        SCOPED_TRACE(name + " at " + std::to_string(row.roundTrip.count()) + " ms" +
                     (row.tls ? " over HTTPS" : ""));
        double ratio = 0;
        // A new namespace for each: no connection learns from the last.
        ASSERT_TRUE(OnOwnNetwork([&] {
            DelayedWire wire(row.roundTrip);
            ratio = RealTimeRatio((row.tls ? https : http).Url("/file/" + name), kAudio);
        }));
        std::cerr << name << (row.tls ? " https " : " http ") << row.roundTrip.count()
                  << " ms: " << ratio << " of real time\n";
        RecordProperty(
            name + "_" + std::to_string(row.roundTrip.count()) + "ms" + (row.tls ? "_https" : ""),
            std::to_string(ratio));
        EXPECT_GE(ratio, 1.0) << "below real time";
    }
}

// Plays a source as the mixer does: each 100 ms tick takes the tick's 10
// blocks from In, or what is there, and what is missing is lost. Ticks the
// playing thread wakes late for are made up at once, so that the source is
// measured, not the machine's scheduling.
class RealTimeConsumer : public AudioConsumer {
public:
    std::shared_ptr<ChanInfo> NewStream(std::shared_ptr<AVDecoder> decoder,
                                        const SourceAttributes& attributes) override {
        source_ = std::make_shared<ChanInfo>(std::move(decoder), attributes);
        return source_;
    }

    // The share of `length` heard, ticks counted from the first block (at
    // most 30 s waited for); 0 when none came or the source ended first.
    // Stops the source and waits for its end.
    double Play(std::chrono::milliseconds length) {
        constexpr std::chrono::milliseconds kTick{100};
        constexpr std::size_t kPerTick = kTick / kBlock;
        const std::size_t ticks = length / kTick;
        std::size_t heard = 0;
        std::optional<Block> first = source_->In.ReceiveFor(30s);
        if (first && *first) {
            heard = 1;
            source_->Out.TrySend(*first);
            const Clock::time_point start = Clock::now();
            for (std::size_t tick = 0; tick < ticks; ++tick) {
                std::this_thread::sleep_until(start + tick * kTick);
                for (std::size_t taken = tick == 0 ? 1 : 0; taken < kPerTick; ++taken) {
                    vcjuke::TryReceiveResult<Block> polled = source_->In.TryReceive();
                    if (!polled.value) {
                        if (polled.status == vcjuke::ReceiveStatus::kClosed) {
                            ADD_FAILURE() << "the source ended after " << heard << " blocks";
                            heard = 0;
                            tick = ticks;
                        }
                        break;
                    }
                    ++heard;
                    source_->Out.TrySend(*polled.value);
                }
            }
        } else {
            ADD_FAILURE() << "no sound";
        }
        source_->Decoder->Stop();
        while (source_->In.Receive()) {
        }
        return static_cast<double>(heard) / static_cast<double>(ticks * kPerTick);
    }

private:
    std::shared_ptr<ChanInfo> source_;
};

// 40 s of noise as an HLS media playlist of 2 s segments of AAC (ffmpeg's
// 128 kbit/s) named "index.m3u8", in a directory of its own: `segments` is
// ffmpeg's -hls_segment_type.
std::filesystem::path HlsOfTwoSecondSegments(const std::string& segments) {
    const std::filesystem::path dir = Media::Get().dir() / ("hls-2s-" + segments);
    std::filesystem::create_directories(dir);
    Media::Get().Make(dir.filename().string() + "/index.m3u8",
                      {"-f", "lavfi", "-i", "anoisesrc=a=0.3:d=40:r=48000", "-map", "1:a", "-ac",
                       "2", "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_playlist_type",
                       "vod", "-hls_segment_type", segments});
    return dir;
}

// HLS media playlists of 2 s segments keep real time over HTTPS from a
// server 200 ms away, played as the mixer plays them. Their reader asks for
// each segment only once it has read the last, over a connection of its own
// (so that every fetch passes the fetch guard): a handshake and the request
// take some 5 round trips, 1 s, which 500 ms read ahead did not cover
// (0.76-0.81 of real time). 20 s of each.
TEST(DelayedPath, HlsSegmentsKeepRealTime) {
    struct Row {
        const char* segments;  // ffmpeg's -hls_segment_type
        std::chrono::milliseconds roundTrip;
        bool tls;
    };
    const std::vector<Row> rows = {
        {"mpegts", 200ms, true},
        {"fmp4", 200ms, true},
    };
    constexpr auto kPlayed = 20s;
    for (const Row& row : rows) {
        const std::string name = std::string(row.segments) + (row.tls ? " https " : " http ") +
                                 std::to_string(row.roundTrip.count()) + " ms";
        SCOPED_TRACE(name);
        const MediaServer server(HlsOfTwoSecondSegments(row.segments),
                                 {.address = kFarAddress, .tls = row.tls});
        double share = 0;
        // A new namespace for each: no connection learns from the last.
        ASSERT_TRUE(OnOwnNetwork([&] {
            DelayedWire wire(row.roundTrip);
            auto dec = AVDecoder::Create();
            dec->Init();
            ASSERT_TRUE(dec->Open(server.Url("/file/index.m3u8"), SourceKind::kUrl).ok());
            RealTimeConsumer consumer;
            ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
            share = consumer.Play(kPlayed);
        }));
        std::cerr << "HLS of 2 s segments, " << name << ": " << share << " of real time\n";
        RecordProperty("hls_" + std::string(row.segments) + "_" +
                           std::to_string(row.roundTrip.count()) + "ms" + (row.tls ? "_https" : ""),
                       std::to_string(share));
        EXPECT_GE(share, 0.95) << "below real time";
    }
}

// What a fetch proxy's sockets may pin: its 16 connections, each 2 MiB to
// receive from the origin at most and 128 KiB to send, and 128 KiB each
// way toward the worker (as the kernel counts them).
constexpr long kProxySocketBound = 16 * ((2l << 20) + 3 * (128l << 10));

// Kernel memory of TCP sockets: what they hold (queued to read and to
// send), what their buffers may hold, and how many have a receive buffer
// of `most` or more.
struct SocketMemory {
    long held = 0;
    long ceiling = 0;
    int sockets = 0;
    int atMost = 0;
};

// That of the connected TCP sockets of this process that `mine` picks by
// their local and peer addresses.
template <class Pick>
SocketMemory MemoryOf(Pick mine, long most = 0) {
    SocketMemory memory;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int protocol = 0;
        socklen_t size = sizeof protocol;
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
            protocol != IPPROTO_TCP ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            local.sin_family != AF_INET || !mine(local, peer)) {
            continue;
        }
        uint32_t info[SK_MEMINFO_VARS] = {};
        size = sizeof info;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0) continue;
        memory.held +=
            static_cast<long>(info[SK_MEMINFO_RMEM_ALLOC]) + info[SK_MEMINFO_WMEM_QUEUED];
        memory.ceiling += static_cast<long>(info[SK_MEMINFO_RCVBUF]) + info[SK_MEMINFO_SNDBUF];
        ++memory.sockets;
        if (most != 0 && info[SK_MEMINFO_RCVBUF] >= most) ++memory.atMost;
    }
    return memory;
}

// A new network namespace has `lo` down.
bool LoopbackUp() {
    const vcjuke::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!fd.valid() || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP;
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

int PortOf(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

// A connection through the proxy at `proxyPort` asking for `url`, with a
// receive buffer of 128 KiB, as a worker's; invalid when none.
vcjuke::Fd AskThroughProxy(int proxyPort, const std::string& url) {
    vcjuke::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer = 64 << 10;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(proxyPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + kFarAddress + "\r\n\r\n";
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return vcjuke::Fd();
    }
    return fd;
}

// A worker's proxy grows its buffers toward the origin only as far as its
// bound allows, and keeps them so once the worker stops reading: 16
// connections through it over a round trip of 50 ms, each read as fast as
// it comes until the proxy's buffer toward the server is at its most, then
// left unread, pin no more than the bound at the proxy's ends. (A buffer
// the kernel grows by itself grows past a window clamp, to
// net.ipv4.tcp_rmem's maximum: 6 MiB in a new namespace, 32 MiB on many
// machines, 16 times over.)
TEST(DelayedPath, AWorkersProxyGrowsItsConnectionsNoFurtherThanItsBound) {
    const std::string name = Wav(192000).filename().string();  // 35 MB
    const MediaServer http(Media::Get().dir(), {.address = kFarAddress});
    const int serverPort = PortOf(http.Url(""));
    const in_addr_t far = ::inet_addr(kFarAddress);
    ASSERT_TRUE(OnOwnNetwork([&] {
        DelayedWire wire(50ms);
        ASSERT_TRUE(LoopbackUp());
        vcjuke::FetchPolicy policy;
        policy.allowed.push_back(*vcjuke::ParseCidr(std::string(kFarAddress) + "/32"));
        const auto proxy = vcjuke::FetchProxy::Serve(
            vcjuke::ListenOnLoopback(), [policy] { return policy; }, nullptr);
        ASSERT_TRUE(proxy);
        const int proxyPort = PortOf(proxy->Url());
        const auto towardServer = [&](const sockaddr_in&, const sockaddr_in& peer) {
            return peer.sin_addr.s_addr == far && ntohs(peer.sin_port) == serverPort;
        };
        const auto proxysEnds = [&](const sockaddr_in& local, const sockaddr_in& peer) {
            return towardServer(local, peer) || ntohs(local.sin_port) == proxyPort;
        };
        constexpr long kMost = 2l << 20;

        std::vector<vcjuke::Fd> connections;
        std::vector<char> buffer(1 << 16);
        for (int i = 0; i < 16; ++i) {
            connections.push_back(AskThroughProxy(proxyPort, http.Url("/file/" + name)));
            ASSERT_TRUE(connections.back().valid()) << "connection " << i;
            long got = 0;
            // 24 MiB: far more than 2 MiB of buffer take to grow over 50 ms.
            while (MemoryOf(towardServer, kMost).atMost <= i && got < (24l << 20)) {
                for (long chunk = 0; chunk < (1l << 20);) {
                    pollfd readable{connections.back().get(), POLLIN, 0};
                    ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << "connection " << i << " stalled";
                    const ssize_t n =
                        ::recv(connections.back().get(), buffer.data(), buffer.size(), 0);
                    ASSERT_GT(n, 0) << "connection " << i << " ended after " << got + chunk;
                    chunk += n;
                }
                got += 1l << 20;
            }
            EXPECT_GT(MemoryOf(towardServer, kMost).atMost, i)
                << "connection " << i << " did not grow to the most after " << got << " bytes";
        }
        // Until what the proxy's sockets hold stops growing: the server
        // fills what the windows let it.
        SocketMemory held;
        for (long before = -1; held.held != before;) {
            before = held.held;
            std::this_thread::sleep_for(500ms);
            held = MemoryOf(proxysEnds);
        }
        std::cerr << "a proxy's 16 connections grown and unread: held " << held.held << " bytes in "
                  << held.sockets << " sockets, buffers of " << held.ceiling << "\n";
        RecordProperty("proxy_held_bytes", std::to_string(held.held));
        RecordProperty("proxy_buffer_bytes", std::to_string(held.ceiling));
        EXPECT_EQ(held.sockets, 32) << "16 connections, two ends each";
        EXPECT_LE(held.held, kProxySocketBound);
        EXPECT_LE(held.ceiling, kProxySocketBound);
    }));
}

}  // namespace
}  // namespace decoder

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread starts: the media servers and the far ends of the
    // wires live in a network namespace of this process's own, never the
    // machine's; the servers' address stays while wires come and go, and
    // the servers' kernel keeps nothing learnt of one connection for the
    // next. Every child is forked on one thread made at the first start,
    // which keeps the namespace it was made in: made here, so that the
    // children start in this one, not in a playing thread's.
    vcjuke::ChildProcessOptions first;
    first.program = "sh";
    first.args = {"-c", std::string("ip link set lo up && ip addr add ") + decoder::kFarAddress +
                            "/32 dev lo && echo 1 >/proc/sys/net/ipv4/tcp_no_metrics_save"};
    if (::access("/dev/net/tun", R_OK | W_OK) != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::cerr << "no network namespace of its own or no tun device (needs root): skipped\n";
        return 77;
    }
    const std::unique_ptr<vcjuke::ChildProcess> setup = vcjuke::ChildProcess::Start(first).process;
    if (!setup || !setup->Wait().Success()) {
        std::cerr << "the media servers' address could not be set up\n";
        return 1;
    }
    return RUN_ALL_TESTS();
}
