// URL sources keep real time over a path with an internet-like round trip:
// the fetch proxy's buffers toward the media server must offer a window of
// rate x round trip. The path is a wire of tun devices (delay_wire.cc)
// between this process's network namespace, where the media servers run,
// and one of a playing thread's own; the decoder (its worker and proxy) is
// the real one. Its own program: the process must take a network namespace
// of its own before it starts any thread (needs root; skipped without).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/av_decoder.h"
#include "test_support.h"
#include "util/child_process.h"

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
