// Cost of one mixer tick (100 ms of audio) for 1, 10 and 100 instances, each
// playing one source, with and without the live web stream's Opus encoding.
//
// A source's blocks are refilled by moving them from Out back to In (the
// decode thread's share of the queue traffic, counted here too); decoding
// itself is measured by the decoder benchmark. Datagrams go to a real UDP
// socket on 127.0.0.1.
//
// instances_per_core = 1 / (CPU seconds per instance per second of audio).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "decoder/av_decoder.h"
#include "opus/encoder.h"
#include "playback/mix_loop.h"

namespace {

using vcjuke::MixLoop;

// The parts of an instance a tick touches, without its bookkeeping.
class BenchHost : public vcjuke::MixerHost {
public:
    explicit BenchHost(int socket) : socket_(socket) {
        if (!encoder_.Init()) throw std::runtime_error("opus encoder");
    }
    bool webStream = false;

    bool DestroyRequested() const override { return false; }
    int64_t Volume() const override { return 70; }
    int64_t TalkerCount() const override { return 0; }
    bool WebStreamWanted() const override { return webStream; }
    std::mutex& InstanceMutex() override { return mutex_; }
    bool DuckingEnabled() const override { return true; }
    int64_t DuckingVolume() const override { return 50; }
    void SetPlaying(bool) override {}
    bool IsCurrentTrack(const std::string& ref) const override { return ref == track_; }
    void SetCurrentPosition(int64_t milliseconds) override { position_ = milliseconds; }
    void SetStreamTitle(std::optional<std::string>, std::optional<std::string>) override {}
    void ResetActionCount() override {}
    bool TakeDirty() override { return false; }
    void StartStoreConfig() override {}
    void StartAnnounceTrack() override {}
    void PlayDone() override {}
    void SendBytes(std::span<const uint8_t> datagram) override {
        (void)send(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    }
    opus::Encoder::Result EncodeTo(std::span<const int16_t> samples,
                                   std::span<uint8_t> out) override {
        return encoder_.EncodeTo(samples, out);
    }
    void ResetEncoder() override { encoder_.Reset(); }
    void PostWebStreamPacket(std::span<const uint8_t> packet) override {
        benchmark::DoNotOptimize(packet.data());
    }
    void Log(const std::string&) override {}
    void LogWarning(const std::string&) override {}

private:
    int socket_;
    std::mutex mutex_;
    std::string track_ = "track";
    int64_t position_ = 0;
    opus::Encoder encoder_;
};

// A receiver nobody reads (the kernel drops what overflows) and a sender
// connected to it.
struct Sockets {
    Sockets() {
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("udp sockets");
        }
    }
    ~Sockets() {
        close(receiver);
        close(sender);
    }
    int receiver = -1;
    int sender = -1;
};

struct Instance {
    Instance(int socket, bool webStream) : host(socket), mixer(host, {100, false}) {
        host.webStream = webStream;
        auto dec = decoder::AVDecoder::Create();
        dec->Init();
        source = mixer.NewStream(dec, {"track", false, false});
        // 50 blocks of music-like content circulate, as with a decoder.
        for (int b = 0; b < 50; ++b) {
            auto block = std::make_unique<decoder::SoundData>();
            for (int i = 0; i < decoder::SoundData::kSamples; ++i) {
                const double t = (b * 480 + i / 2) / 48000.0;
                block->Bytes[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440 * t) +
                                                       4000 * std::sin(2 * M_PI * 1250 * t));
                block->Position = b * 10;
            }
            source->Out.Send(std::move(block));
        }
        mixer.Tick();  // takes the source up
    }

    // What the decode thread does: refill In with the blocks given back.
    void Refill() {
        for (int b = 0; b < 10; ++b) {
            auto block = source->Out.TryReceive().value;
            if (!block) break;
            source->In.Send(std::move(*block));
        }
    }

    BenchHost host;
    MixLoop mixer;
    std::shared_ptr<decoder::ChanInfo> source;
};

void BM_MixerTick(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool webStream = state.range(1) != 0;
    Sockets sockets;
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < count; ++i) {
        instances.push_back(std::make_unique<Instance>(sockets.sender, webStream));
    }
    for (auto _ : state) {
        for (auto& instance : instances) {
            instance->Refill();
            benchmark::DoNotOptimize(instance->mixer.Tick());
        }
    }
    // One tick is 100 ms of audio for one instance.
    state.counters["instances_per_core"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * count / 10.0, benchmark::Counter::kIsRate);
    state.counters["s_per_instance_tick"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_MixerTick)
    ->ArgNames({"instances", "webstream"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
