// The decode thread: metadata cadence, stop from another thread, and ending
// when the consumer closes the queues.
#include <gtest/gtest.h>

#include "decoder/av_decoder.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;
using vcjuke::testing::WaitUntil;

// Bounds waits for the decode thread: a hang guard, not a measurement.
constexpr auto kHangGuard = 30s;

std::shared_ptr<AVDecoder> Opened(const std::filesystem::path& file) {
    auto dec = AVDecoder::Create();
    dec->Init();
    EXPECT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    return dec;
}

TEST(StreamTest, SourceCarriesItsAttributes) {
    auto dec = Opened(Media::Get().Make("tone.wav", {"-c:a", "pcm_s16le"}));
    CollectingConsumer consumer;
    AVDecoder::StreamResult result = dec->Stream(consumer, {"abc", true, true});
    ASSERT_NE(result.source, nullptr);
    EXPECT_EQ(result.source->Ref, "abc");
    EXPECT_TRUE(result.source->Ephemeral);
    EXPECT_TRUE(result.source->DeleteAfter);
    EXPECT_EQ(result.source->Decoder, dec);
    EXPECT_EQ(result.source->Decoder->Url(), (Media::Get().dir() / "tone.wav").string());
    EXPECT_TRUE(consumer.WaitEnd(10s));
}

// The title tag reaches the mixer on every 100th block (once a second).
TEST(StreamTest, TitleTagArrivesEverySecond) {
    auto dec = Opened(Media::Get().Make(
        "tagged.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=The Title",
                       "-metadata", "artist=The Artist", "-metadata", "album=The Album",
                       "-metadata", "album_artist=Various"}));
    CollectingConsumer consumer;
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
    ASSERT_TRUE(consumer.WaitEnd(10s));
    auto meta = consumer.Metadata();
    ASSERT_GE(meta.size(), 2u);  // blocks 100, 200 (and 300) of about 300
    for (std::size_t i = 0; i < meta.size(); ++i) {
        EXPECT_EQ(meta[i].block, 100 * i + 99);
        EXPECT_EQ(meta[i].title, "The Title");
    }
}

std::filesystem::path SixtySeconds() {
    return Media::Get().Make(
        "long60.flac",
        {"-f", "lavfi", "-i", "sine=f=300:d=60:sample_rate=44100", "-map", "1:a", "-c:a", "flac"});
}

TEST(StreamTest, StopFromAnotherThreadEndsTheSource) {
    auto dec = Opened(SixtySeconds());
    CollectingConsumer consumer;
    consumer.SetPace(1ms);  // ten times real time, like a fast mixer
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
    ASSERT_TRUE(consumer.WaitBlocks(200, 10s));

    auto start = std::chrono::steady_clock::now();
    std::thread([dec] { dec->Stop(); }).join();
    ASSERT_TRUE(consumer.WaitEnd(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(consumer.Blocks(), 1000u) << "stopped long before the end";
    EXPECT_FALSE(dec->Initialized()) << "the decode thread freed the decoder";
    dec->Stop();  // after the end: no effect, no failure
}

// A stop reaches a decode thread that waits for an empty block because the
// consumer has stopped taking blocks.
TEST(StreamTest, StopEndsADecoderWaitingForRoom) {
    auto dec = Opened(SixtySeconds());
    CollectingConsumer consumer;
    consumer.Pause(true);
    auto result = dec->Stream(consumer, {});
    ASSERT_NE(result.source, nullptr);
    WaitUntil([&] { return result.source->In.Size() >= 50; }, kHangGuard);
    ASSERT_EQ(result.source->In.Size(), 50u) << "50 blocks circulate, then the decoder waits";
    dec->Stop();
    // Closing In is the decode thread's last act.
    EXPECT_TRUE(WaitUntil([&] { return result.source->In.Closed(); }, kHangGuard));
    EXPECT_FALSE(dec->Initialized());
    consumer.Pause(false);
    ASSERT_TRUE(consumer.WaitEnd(5s));
    EXPECT_EQ(consumer.Blocks(), 50u) << "blocks queued before the stop still reach the mixer";
}

// The instance's teardown closes the queues; the decode thread must end even
// while it waits for an empty block.
TEST(StreamTest, ClosingTheQueuesEndsTheDecodeThread) {
    auto dec = Opened(SixtySeconds());
    struct Holding : AudioConsumer {
        std::shared_ptr<ChanInfo> source;
        std::shared_ptr<ChanInfo> NewStream(std::shared_ptr<AVDecoder> d,
                                            const SourceAttributes& a) override {
            source = std::make_shared<ChanInfo>(std::move(d), a);
            return source;
        }
    } consumer;
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
    // Nobody drains: after 50 blocks the decoder waits on Out.
    WaitUntil([&] { return consumer.source->In.Size() >= 50; }, kHangGuard);
    EXPECT_EQ(consumer.source->In.Size(), 50u);
    consumer.source->Out.Close();
    // Closing In is the decode thread's last act, after it freed the decoder.
    EXPECT_TRUE(WaitUntil([&] { return consumer.source->In.Closed(); }, kHangGuard));
    EXPECT_FALSE(dec->Initialized());
}

TEST(StreamTest, RefusedSourceIsReported) {
    auto dec = Opened(Media::Get().Make("tone.wav", {"-c:a", "pcm_s16le"}));
    struct Refusing : AudioConsumer {
        std::shared_ptr<ChanInfo> NewStream(std::shared_ptr<AVDecoder>,
                                            const SourceAttributes&) override {
            return nullptr;
        }
    } consumer;
    AVDecoder::StreamResult result = dec->Stream(consumer, {});
    EXPECT_EQ(result.source, nullptr);
    EXPECT_FALSE(result.error.empty());
    EXPECT_TRUE(dec->Initialized()) << "the caller still owns and frees it";
}

}  // namespace
}  // namespace decoder
