// The bot's side of the worker protocol takes from a worker no more than an
// honest one sends: a worker that a hostile input took over writes whatever
// replies it likes. A stand-in peer on a socket pair plays the worker.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "decoder/native_decoder.h"
#include "decoder/worker_host.h"
#include "decoder/worker_protocol.h"
#include "support/proc_facts.h"
#include "support/wait_until.h"

namespace decoder {
namespace {

using worker::Writer;
using namespace std::chrono_literals;

// A message as the wire carries it; `announced` replaces the true length.
std::string Framed(const std::string& body, int64_t announced = -1) {
    const uint32_t size =
        static_cast<uint32_t>(announced >= 0 ? static_cast<uint64_t>(announced) : body.size());
    return std::string(reinterpret_cast<const char*>(&size), sizeof size) + body;
}

// What an open reply says; the defaults are an ordinary MP3's.
struct OpenFacts {
    int32_t result = 0;
    uint8_t timedOut = 0;
    int32_t streamId = 0;
    int64_t durationUs = 1'000'000;
    int32_t rate = 44100;
    int32_t channels = 2;
    int64_t bitRate = 128'000;
    uint8_t segmented = 0;
};

std::string OpenReply(const OpenFacts& f = {}) {
    Writer w;
    w.I32(f.result).U8(f.timedOut).I32(f.streamId).I64(f.durationUs);
    w.I32(f.rate).I32(f.channels).I64(f.bitRate).U8(f.segmented);
    return Framed(w.body());
}

// Answers each request with the next of `replies` (bytes as they go on the
// wire), the last one again and again with `repeatLast`; then keeps its end
// open until Close.
class FakeWorker {
public:
    explicit FakeWorker(std::vector<std::string> replies, bool repeatLast = false)
        : replies_(std::move(replies)), repeatLast_(repeatLast) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        bot_ = vcjuke::Fd(pair[0]);
        peer_ = vcjuke::Fd(pair[1]);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeWorker() {
        Close();
        thread_.join();
    }

    NativeDecoder::WorkerStarter Starter() {
        return [this](int /*samples*/) { return Worker::Adopt(std::move(bot_)); };
    }
    // Whether the bot closed its end (dropped the worker).
    bool BotHungUp() const {
        pollfd p{peer_.get(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
    }
    // Whether every reply was sent and the bot has read them all (or
    // dropped them).
    bool AllTaken() const {
        int unread = 0;
        return replied_ == replies_.size() && ::ioctl(peer_.get(), SIOCOUTQ, &unread) == 0 &&
               unread == 0;
    }
    void Close() { ::shutdown(peer_.get(), SHUT_RDWR); }

private:
    void Serve() {
        for (std::size_t i = 0; i < replies_.size();) {
            const std::string& reply = replies_[i];
            if (i + 1 < replies_.size() || !repeatLast_) ++i;
            std::string request;
            if (worker::Receive(peer_.get(), &request) != worker::Received::kMessage) return;
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n =
                    ::send(peer_.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
            ++replied_;
        }
    }

    const std::vector<std::string> replies_;
    const bool repeatLast_;
    std::atomic<std::size_t> replied_{0};
    vcjuke::Fd bot_;
    vcjuke::Fd peer_;
    std::thread thread_;
};

// A fake worker reads no input: the bot opens no file for it.
NativeDecoder::OpenOptions NoInput() {
    NativeDecoder::OpenOptions options;
    options.localFile = false;
    return options;
}

std::string TextReply(std::size_t size) {
    return Framed(Writer().U8(1).Text(std::string(size, 'x')).body());
}

// One frame of a decode batch as its header tells it.
struct Frame {
    int32_t frames;
    int64_t positionMs = 0;
    uint8_t timedOut = 0;
};

// A decode batch of `frames`, followed by a title of `title` bytes; the
// samples are in the sample region.
std::string BatchReply(const std::vector<Frame>& frames, std::size_t title = 0) {
    Writer w;
    w.I32(static_cast<int32_t>(frames.size()));
    for (const Frame& f : frames) w.I32(f.frames).I64(f.positionMs).U8(f.timedOut);
    w.U8(0).Text("").U8(1).Text(std::string(title, 'x'));
    return Framed(w.body());
}

std::string PictureReply(std::size_t size) {
    Writer w;
    w.U8(1).I32(1);
    const std::string bytes(size, '\xd8');
    w.Raw(bytes.data(), bytes.size());
    return Framed(w.body());
}

enum class Ask { kDecode, kTitle, kIcy, kPicture };

// What the bot made of the reply: the size of the value, or -1 when it took
// none; for kDecode the frames DecodeFrame gave, or -1.
int64_t AskFor(NativeDecoder& d, Ask ask) {
    switch (ask) {
        case Ask::kDecode: {
            const int n = d.DecodeFrame();
            return n < 0 ? -1 : n;
        }
        case Ask::kTitle: {
            auto v = d.GetInfo("title");
            return v ? static_cast<int64_t>(v->size()) : -1;
        }
        case Ask::kIcy: {
            auto v = d.GetIcy();
            return v ? static_cast<int64_t>(v->size()) : -1;
        }
        case Ask::kPicture: {
            auto v = d.ExtractImage();
            return v ? static_cast<int64_t>(v->bytes.size()) : -1;
        }
    }
    return -1;
}

TEST(WorkerReplies, TextsAndPicturesPastTheirBoundsAreRefused) {
    constexpr std::size_t kText = DecoderContract::kMaxTextBytes;
    constexpr std::size_t kPicture = DecoderContract::kMaxPictureBytes;
    struct Case {
        const char* name;
        Ask ask;
        std::string reply;
        int64_t taken;  // -1: refused
        int asks = 1;   // the last one counts
    } cases[] = {
        {"a title at the bound", Ask::kTitle, TextReply(kText), kText},
        {"a title a byte past it", Ask::kTitle, TextReply(kText + 1), -1},
        {"a title of 1 MiB", Ask::kTitle, TextReply(1 << 20), -1},
        {"an ICY title a byte past the bound", Ask::kIcy, TextReply(kText + 1), -1},
        {"a picture at the cap", Ask::kPicture, PictureReply(kPicture), kPicture},
        {"a picture a byte past it", Ask::kPicture, PictureReply(kPicture + 1), -1},
        {"a batch with a title at the bound", Ask::kDecode, BatchReply({{0}}, kText), 0},
        {"a batch with a title a byte past it", Ask::kDecode, BatchReply({{0}}, kText + 1), -1},
        {"a batch of a second's samples", Ask::kDecode, BatchReply({{48000}}), 48000},
        {"a batch whose samples run past the sample region", Ask::kDecode,
         BatchReply({{48000}, {48000}}), -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorker peer({OpenReply(), c.reply});
        std::atomic<bool> stop{false};
        NativeDecoder d(&stop, peer.Starter());
        ASSERT_EQ(d.Open("any", NoInput()), 0);
        int64_t taken = -1;
        for (int i = 0; i < c.asks; ++i) taken = AskFor(d, c.ask);
        EXPECT_EQ(taken, c.taken);
        if (c.taken >= 0) {
            EXPECT_FALSE(peer.BotHungUp());
        } else {
            // A worker that sent it is broken: the bot drops it.
            EXPECT_TRUE(vcjuke::testing::WaitUntil([&] { return peer.BotHungUp(); }, 10s));
        }
    }
}

// A reply's announced length is a claim: the bot makes room as the bytes
// arrive, and refuses at once a length no honest reply to its request has.
TEST(WorkerReplies, AnAnnouncedSizeTakesOnlyTheMemoryOfWhatArrived) {
    const std::string some(1024, 'x');
    struct Case {
        const char* name;
        Ask ask;
        int64_t announced;
        bool waits;  // a size the request may have: the bot reads on
    } cases[] = {
        {"a decode batch of 64 MiB", Ask::kDecode, 64 << 20, false},
        {"a title of 64 MiB", Ask::kTitle, 64 << 20, false},
        {"the largest picture", Ask::kPicture,
         static_cast<int64_t>(worker::MaxReplyBytes(worker::Request::kExtractImage)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorker peer({OpenReply(), Framed(some, c.announced)});
        std::atomic<bool> stop{false};
        NativeDecoder d(&stop, peer.Starter());
        ASSERT_EQ(d.Open("any", NoInput()), 0);
        const int64_t before = vcjuke::testing::SmapsRollupKib(::getpid(), "Anonymous");
        auto pending = std::async(std::launch::async, [&] { return AskFor(d, c.ask); });
        ASSERT_TRUE(vcjuke::testing::WaitUntil([&] { return peer.AllTaken(); }, 10s));
        const int64_t grown = vcjuke::testing::SmapsRollupKib(::getpid(), "Anonymous") - before;
        EXPECT_EQ(peer.BotHungUp(), !c.waits);
        peer.Close();
        EXPECT_LT(pending.get(), 0) << "a reply that broke off gives nothing";
        EXPECT_LT(grown, c.announced / 1024 / 8)
            << "kB taken while " << some.size() << " bytes of " << c.announced << " arrived";
    }
}

// Numbers no decoder reports are a broken worker's: the bot ends it, and
// keeps nothing of an open that said them. Each bound is taken at its edge.
TEST(WorkerReplies, FactsAndPositionsNoDecoderGivesEndTheWorker) {
    using C = DecoderContract;
    struct Case {
        const char* name;
        OpenFacts open;
        std::string batch;  // empty: only the open is asked
        bool taken;
    } cases[] = {
        {"an ordinary open", {}, "", true},
        {"the largest facts",
         {.durationUs = C::kMaxDurationUs,
          .rate = C::kMaxSampleRate,
          .channels = C::kMaxChannels,
          .bitRate = C::kMaxBitRate},
         "",
         true},
        {"an unknown duration and bit rate", {.durationUs = 0, .bitRate = 0}, "", true},
        {"a duration of -9223372036854775 ms",
         {.durationUs = -9'223'372'036'854'775'000},
         "",
         false},
        {"a duration past a century", {.durationUs = C::kMaxDurationUs + 1}, "", false},
        {"a sample rate of -5", {.rate = -5}, "", false},
        {"a sample rate of 0", {.rate = 0}, "", false},
        {"a sample rate past the largest", {.rate = C::kMaxSampleRate + 1}, "", false},
        {"2147483647 channels", {.channels = 2147483647}, "", false},
        {"no channels", {.channels = 0}, "", false},
        {"a bit rate below 0", {.bitRate = -1}, "", false},
        {"a bit rate past the largest", {.bitRate = C::kMaxBitRate + 1}, "", false},
        {"no stream on success", {.streamId = -1}, "", false},
        {"a result no open gives", {.result = 3}, "", false},
        {"a timed-out flag of 2", {.timedOut = 2}, "", false},
        {"a segmented flag of 2", {.segmented = 2}, "", false},
        {"a batch at the last position", {}, BatchReply({{1152, C::kMaxPositionMs}}), true},
        {"a position below 0", {}, BatchReply({{1152, -1}}), false},
        {"a position of INT64_MAX", {}, BatchReply({{1152, INT64_MAX}}), false},
        {"a position past a century", {}, BatchReply({{1152, C::kMaxPositionMs + 1}}), false},
        {"a frame's timed-out flag of 2", {}, BatchReply({{1152, 0, 2}}), false},
        {"frames after an empty frame", {}, BatchReply({{0}, {1152}}), false},
        {"frames after an error", {}, BatchReply({{-5}, {1152}}), false},
        {"frames past the output buffer", {}, BatchReply({{C::kOutputFrames + 1}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies{OpenReply(c.open)};
        if (!c.batch.empty()) replies.push_back(c.batch);
        FakeWorker peer(replies);
        std::atomic<bool> stop{false};
        NativeDecoder d(&stop, peer.Starter());
        const int opened = d.Open("any", NoInput());
        if (c.batch.empty()) {
            EXPECT_EQ(opened == 0, c.taken);
            if (c.taken) {
                EXPECT_EQ(d.Duration(), c.open.durationUs);
                EXPECT_EQ(d.SampleRate(), c.open.rate);
                EXPECT_EQ(d.Channels(), c.open.channels);
                EXPECT_EQ(d.BitRate(), c.open.bitRate);
            } else {
                EXPECT_FALSE(d.TimedOut());
                EXPECT_EQ(d.Duration(), 0);
                EXPECT_EQ(d.SampleRate(), 0);
                EXPECT_EQ(d.Channels(), 0);
                EXPECT_EQ(d.BitRate(), 0);
            }
        } else {
            ASSERT_EQ(opened, 0);
            const int n = d.DecodeFrame();
            EXPECT_EQ(n >= 0, c.taken) << n;
            EXPECT_EQ(d.CurrentPos(), c.taken ? C::kMaxPositionMs : 0);
        }
        if (c.taken) {
            EXPECT_FALSE(peer.BotHungUp());
        } else {
            EXPECT_TRUE(vcjuke::testing::WaitUntil([&] { return peer.BotHungUp(); }, 10s));
        }
    }
}

// A worker that answers every decode request with a batch that brings no
// samples makes no progress: the bot ends it once that has gone on for the
// watchdog's limit, as it ends a source that brings nothing, instead of
// asking on without end.
TEST(WorkerReplies, EmptyBatchesWithoutEndEndTheSourceAtTheWatchdogsLimit) {
    FakeWorker peer({OpenReply(), BatchReply({{0}})}, /*repeatLast=*/true);
    std::atomic<bool> stop{false};
    NativeDecoder d(&stop, peer.Starter());
    ASSERT_EQ(d.Open("any", NoInput()), 0);
    const auto start = std::chrono::steady_clock::now();
    // A failure limit only: the source must end by itself.
    const auto ceiling = start + 30s;
    int n = 0;
    long asks = 0;
    while ((n = d.DecodeFrame()) == 0 && std::chrono::steady_clock::now() < ceiling) ++asks;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(n, 0) << "still playing after " << asks << " empty batches";
    EXPECT_FALSE(d.TimedOut());
    EXPECT_GE(took, std::chrono::seconds(DecoderContract::kReadWaitSeconds));
    EXPECT_TRUE(vcjuke::testing::WaitUntil([&] { return peer.BotHungUp(); }, 10s));
}

}  // namespace
}  // namespace decoder
