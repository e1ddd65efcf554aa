// Cost of the live web stream per 60 ms packet of one instance with 1 to
// 1,000 listeners: one Opus encode of the mixed tick, one Ogg page shared by
// all listeners, and each listener's writer handing the page to its
// connection (a connection that takes the bytes without a socket). Every
// iteration waits until all listeners have written the page, and the time
// is the whole process's CPU time, so the fan-out and writer threads count.
//
// cpu_us_per_listener: CPU microseconds per packet per listener (the encode
// included); listeners_per_core: listeners one core keeps fed at 16.7
// packets a second;
// opus_encodes_per_packet: encodes done per packet, whatever the listeners.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "opus/encoder.h"
#include "webstream/web_stream.h"

namespace {

using vcjuke::webstream::ListenerRegistration;
using vcjuke::webstream::WebStream;

constexpr double kPacketsPerSecond = 1000.0 / 60;

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Counts the pages written by every listener; wakes the benchmark when the
// awaited count is reached.
struct WriteCounter {
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> target{0};

    void Add() {
        const std::uint64_t now = written.fetch_add(1) + 1;
        if (now == target.load()) written.notify_all();
    }
    void WaitFor(std::uint64_t count) {
        target = count;
        for (std::uint64_t seen = written.load(); seen < count; seen = written.load()) {
            written.wait(seen);
        }
    }
};

class CountingConnection final : public router::ResponseWriter {
public:
    explicit CountingConnection(WriteCounter& counter) : counter_(counter) {}
    router::HeaderMap& Header() override { return headers_; }
    void WriteHeader(int) override {}
    bool Write(std::string_view data) override {
        benchmark::DoNotOptimize(data.data());
        counter_.Add();
        return true;
    }

private:
    WriteCounter& counter_;
    router::HeaderMap headers_;
};

// N listening connections, each written on a thread of its own as the
// stream route does.
class Listeners {
public:
    Listeners(std::shared_ptr<WebStream> stream, int count, WriteCounter& counter) {
        for (int i = 0; i < count; ++i) {
            connections_.push_back(std::make_unique<CountingConnection>(counter));
        }
        for (auto& conn : connections_) {
            threads_.emplace_back([stream, &conn] {
                ListenerRegistration registration(stream, *conn);
                registration.Run();
            });
        }
    }
    ~Listeners() {
        for (auto& thread : threads_) thread.join();
    }

private:
    std::vector<std::unique_ptr<CountingConnection>> connections_;
    std::vector<std::thread> threads_;
};

std::vector<std::int16_t> MusicLikeTick() {
    std::vector<std::int16_t> tick(5760);
    for (std::size_t i = 0; i < tick.size(); i += 2) {
        const double t = static_cast<double>(i / 2) / 48000;
        const auto value =
            static_cast<std::int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                      4000 * std::sin(2 * std::numbers::pi * 1250 * t));
        tick[i] = tick[i + 1] = value;
    }
    return tick;
}

void BM_WebStreamPacket(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    opus::Encoder encoder;
    if (!encoder.Init()) throw std::runtime_error("opus encoder");
    const std::vector<std::int16_t> tick = MusicLikeTick();
    std::vector<std::uint8_t> packet(4000);

    auto stream = std::make_shared<WebStream>();
    WriteCounter counter;
    std::uint64_t expected = 0;
    std::uint64_t encodes = 0;
    double cpuSeconds = 0;
    {
        Listeners listeners(stream, count, counter);
        expected += 2 * static_cast<std::uint64_t>(count);  // the header pages
        counter.WaitFor(expected);

        const double cpuAtStart = ProcessCpuSeconds();
        for (auto _ : state) {
            const opus::Encoder::Result encoded = encoder.EncodeTo(tick, packet);
            ++encodes;
            stream->Post(std::span(packet).first(static_cast<std::size_t>(encoded.count)));
            expected += static_cast<std::uint64_t>(count);
            counter.WaitFor(expected);
        }
        cpuSeconds = ProcessCpuSeconds() - cpuAtStart;
        stream->Close();
    }

    const double listenerPackets = static_cast<double>(state.iterations()) * count;
    state.counters["cpu_us_per_listener"] = cpuSeconds * 1e6 / listenerPackets;
    state.counters["listeners_per_core"] = listenerPackets / cpuSeconds / kPacketsPerSecond;
    state.counters["opus_encodes_per_packet"] =
        static_cast<double>(encodes) / static_cast<double>(state.iterations());
}

// The encode alone, for comparison.
void BM_OpusEncodeOnly(benchmark::State& state) {
    opus::Encoder encoder;
    if (!encoder.Init()) throw std::runtime_error("opus encoder");
    const std::vector<std::int16_t> tick = MusicLikeTick();
    std::vector<std::uint8_t> packet(4000);
    for (auto _ : state) benchmark::DoNotOptimize(encoder.EncodeTo(tick, packet));
}

BENCHMARK(BM_OpusEncodeOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebStreamPacket)
    ->ArgName("listeners")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
