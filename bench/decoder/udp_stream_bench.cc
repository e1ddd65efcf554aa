// What a playing raw UDP source ("udp://127.0.0.1:<port>") costs the bot:
// STREAMS sources, each fed 1,411.2 kbit/s of s16le stereo PCM (44.1 kHz, as
// a CD-quality sender makes it) in 1472-byte datagrams by a sender process,
// each drained every 20 ms as the mixer drains its sources. Measured over
// the window: the CPU of this process (the bot's side: decode threads and
// whatever reads the sockets; the decoder workers and the sender are other
// processes), as % of a core per stream.
//
// Run: udp_stream_bench [streams=1] [window seconds=20] [warm-up seconds=3]
// Output: one line "streams <n> window <s> bot-cpu-per-stream <percent>%
// blocks-per-second-per-stream <n>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_drain.h"
#include "decoder/av_decoder.h"

namespace {

constexpr int kBytesPerSecond = 44100 * 2 * 2;  // 1,411.2 kbit/s
constexpr int kDatagramBytes = 1472;
constexpr int kTickMs = 10;

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The sender process: paced datagrams to every port until killed.
[[noreturn]] void Send(const std::vector<int>& ports) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<sockaddr_in> to(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        to[i].sin_family = AF_INET;
        to[i].sin_port = htons(static_cast<uint16_t>(ports[i]));
        to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    std::vector<char> datagram(kDatagramBytes);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 37);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    long budget = 0;
    for (;;) {
        budget += kBytesPerSecond * kTickMs / 1000;
        while (budget >= kDatagramBytes) {
            for (const sockaddr_in& address : to) {
                ::sendto(fd, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
            budget -= kDatagramBytes;
        }
        next.tv_nsec += kTickMs * 1000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? std::atoi(argv[1]) : 1;
    const double window = argc > 2 ? std::atof(argv[2]) : 20;
    const double warmup = argc > 3 ? std::atof(argv[3]) : 3;
    std::vector<int> ports;
    for (int i = 0; i < streams; ++i) ports.push_back(FreePort());
    // Before any thread of this process.
    const pid_t sender = ::fork();
    if (sender == 0) Send(ports);

    std::vector<std::shared_ptr<decoder::AVDecoder>> decoders;
    std::vector<std::unique_ptr<bench::BlockDrain>> drains;
    for (const int port : ports) {
        auto d = decoder::AVDecoder::Create();
        d->Init();
        const std::string source = "udp://127.0.0.1:" + std::to_string(port);
        if (!d->Open(source, decoder::SourceKind::kUrl).ok()) {
            std::fprintf(stderr, "%s did not open\n", source.c_str());
            ::kill(sender, SIGKILL);
            return 1;
        }
        auto drain = std::make_unique<bench::BlockDrain>(bench::BlockDrain::Pace::kReady);
        if (!d->Stream(*drain, {}).error.empty()) {
            ::kill(sender, SIGKILL);
            return 1;
        }
        decoders.push_back(d);
        drains.push_back(std::move(drain));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    long blocksBefore = 0;
    for (const auto& drain : drains) blocksBefore += drain->Blocks();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double cpu = CpuSeconds() - cpuBefore;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long blocks = -blocksBefore;
    for (const auto& drain : drains) blocks += drain->Blocks();
    ::kill(sender, SIGKILL);
    ::waitpid(sender, nullptr, 0);
    std::printf(
        "streams %d window %.1f bot-cpu-per-stream %.3f%% blocks-per-second-per-stream %.1f\n",
        streams, seconds, 100.0 * cpu / seconds / streams,
        static_cast<double>(blocks) / seconds / streams);
    for (auto& d : decoders) d->Stop();
    for (auto& drain : drains) drain->Close();
    return 0;
}
