// The fan-out of the web stream with listeners on threads of their own:
// what each listener receives and in which numbering, listeners that fall
// behind, fail or leave, the end of the stream, and a captured stream of a
// real tone checked with the system's Ogg/Opus tools.
#include "webstream/web_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "opus/encoder.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "webstream/ogg_opus_checks.h"
#include "webstream/ogg_page.h"

namespace vcjuke::webstream {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;
using webstream_test::PageFields;
using webstream_test::ReadPages;

// A connection that records what is written, and can be held (writes wait)
// or made to fail from a given write on.
class TestConnection final : public router::ResponseWriter {
public:
    router::HeaderMap& Header() override { return headers_; }
    void WriteHeader(int) override {}
    bool Write(std::string_view data) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !held_; });
        if (writes_ >= failFrom_) return false;
        ++writes_;
        bytes_.append(data);
        return true;
    }
    void Flush() override {
        std::lock_guard lock(mutex_);
        ++flushes_;
    }

    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    void FailFromWrite(std::size_t index) {
        std::lock_guard lock(mutex_);
        failFrom_ = index;
    }
    std::vector<PageFields> Pages() {
        std::lock_guard lock(mutex_);
        std::size_t consumed = 0;
        auto pages = ReadPages(bytes_, &consumed);
        EXPECT_TRUE(pages && consumed == bytes_.size());  // whole pages only
        return pages.value_or(std::vector<PageFields>{});
    }
    std::string Bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::size_t Flushes() {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::size_t failFrom_ = SIZE_MAX;
    std::size_t writes_ = 0;
    std::size_t flushes_ = 0;
    std::string bytes_;
    router::HeaderMap headers_;
};

// A listening connection as the stream route runs it: registered, written
// on its own thread, unregistered when the writer has ended. One still
// listening at its end closes the stream (nothing else would end it).
class TestListener {
public:
    explicit TestListener(std::shared_ptr<WebStream> stream, bool hold = false)
        : stream_(std::move(stream)) {
        if (hold) conn.Hold();
        std::mutex mutex;
        std::condition_variable registered;
        bool ready = false;
        thread_ = std::thread([&] {
            ListenerRegistration registration(stream_, conn);
            {
                std::lock_guard lock(mutex);
                ready = true;
                registered.notify_one();
            }
            registration.Run();
            ended_ = true;
        });
        // Registered before anything the test posts next.
        std::unique_lock lock(mutex);
        registered.wait(lock, [&] { return ready; });
    }
    ~TestListener() {
        if (!ended_) stream_->Close();
        conn.Release();
        if (thread_.joinable()) thread_.join();
    }
    bool Ended() const { return ended_; }
    bool WaitForPages(std::size_t count) {
        return WaitUntil([&] { return conn.Pages().size() >= count; }, 10s);
    }
    std::vector<PageFields> Pages() { return conn.Pages(); }

    TestConnection conn;

private:
    std::shared_ptr<WebStream> stream_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

void ExpectHeaderPages(const std::vector<PageFields>& pages) {
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages[0].headerType, kBeginningOfStream);
    EXPECT_EQ(pages[0].sequence, 0u);
    EXPECT_EQ(pages[0].granule, 0u);
    EXPECT_EQ(pages[0].packet.substr(0, 8), "OpusHead");
    EXPECT_EQ(pages[1].headerType, 0);
    EXPECT_EQ(pages[1].sequence, 1u);
    EXPECT_EQ(pages[1].granule, 0u);
    EXPECT_EQ(pages[1].packet.substr(0, 8), "OpusTags");
}

TEST(WebStream, ListenerGetsHeaderPagesThenOneFlushedPagePerPacketInOrder) {
    auto stream = std::make_shared<WebStream>();
    TestListener listener(stream);
    ASSERT_TRUE(listener.WaitForPages(2));
    for (std::uint8_t i = 1; i <= 3; ++i) stream->Post(Packet(100 + i, i));
    ASSERT_TRUE(listener.WaitForPages(5));

    const std::vector<PageFields> pages = listener.Pages();
    ASSERT_EQ(pages.size(), 5u);
    ExpectHeaderPages(pages);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        const PageFields& page = pages[1 + n];
        EXPECT_EQ(page.headerType, 0);
        EXPECT_EQ(page.sequence, n + 1);  // continues the header pages' numbering
        EXPECT_EQ(page.granule, n * 2880u);
        EXPECT_EQ(page.serial, kStreamSerialNumber);
        EXPECT_EQ(page.packet, std::string(100 + n, static_cast<char>(n)));
    }
    // A page is visible once written; its flush follows just after.
    EXPECT_TRUE(WaitUntil([&] { return listener.conn.Flushes() >= 5u; }, 10s));
    EXPECT_EQ(stream->ListenerCount(), 1u);
}

TEST(WebStream, PacketsWithoutListenersAndOversizedPacketsAreDroppedUncounted) {
    auto stream = std::make_shared<WebStream>();
    for (int i = 0; i < 3; ++i) stream->Post(Packet(50, 1));
    TestListener listener(stream);
    stream->Post(Packet(kMaxPacketBytes + 1, 2));
    stream->Post(Packet(50, 3));
    ASSERT_TRUE(listener.WaitForPages(3));

    const std::vector<PageFields> pages = listener.Pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].sequence, 2u);
    EXPECT_EQ(pages[2].granule, 2880u);
    EXPECT_EQ(pages[2].packet, std::string(50, '\3'));
}

TEST(WebStream, LateListenerJumpsFromItsHeaderPagesToTheSharedAudioPages) {
    auto stream = std::make_shared<WebStream>();
    TestListener early(stream);
    for (int i = 0; i < 3; ++i) stream->Post(Packet(60, 1));
    TestListener late(stream);
    stream->Post(Packet(70, 2));
    ASSERT_TRUE(early.WaitForPages(6));
    ASSERT_TRUE(late.WaitForPages(3));

    const std::vector<PageFields> earlyPages = early.Pages();
    const std::vector<PageFields> latePages = late.Pages();
    ASSERT_EQ(latePages.size(), 3u);
    ExpectHeaderPages(latePages);
    EXPECT_EQ(latePages[2].sequence, 5u);
    EXPECT_EQ(latePages[2].granule, 4 * 2880u);
    EXPECT_EQ(latePages[2].bytes, earlyPages.back().bytes);
    EXPECT_EQ(latePages[0].bytes, earlyPages[0].bytes);
    EXPECT_EQ(stream->ListenerCount(), 2u);
}

TEST(WebStream, ListenerThatStopsReadingIsDroppedWithoutSlowingTheOthers) {
    auto stream = std::make_shared<WebStream>();
    TestListener stuck(stream, /*hold=*/true);
    TestListener reading(stream);
    constexpr std::uint32_t kPackets = 300;
    // Every post returns although one listener takes nothing. Posted in
    // batches the reading listener catches up with, so that on a busy
    // machine it is never the one whose queue overflows.
    constexpr std::uint32_t kBatch = 100;
    for (std::uint32_t posted = 0; posted < kPackets;) {
        for (std::uint32_t i = 0; i < kBatch; ++i, ++posted) stream->Post(Packet(40, 7));
        ASSERT_TRUE(reading.WaitForPages(2 + posted));
    }
    EXPECT_EQ(stream->ListenerCount(), 1u);
    EXPECT_FALSE(stuck.Ended());

    // Let go, it writes what was queued before it was dropped, then ends.
    stuck.conn.Release();
    ASSERT_TRUE(WaitUntil([&] { return stuck.Ended(); }, 10s));
    const std::vector<PageFields> pages = stuck.Pages();
    ExpectHeaderPages(pages);
    // 256 queued pages plus at most the one its writer had in hand.
    ASSERT_GE(pages.size(), Listener::kQueuedPages);
    ASSERT_LE(pages.size(), Listener::kQueuedPages + 1);
    for (std::size_t i = 2; i < pages.size(); ++i) EXPECT_EQ(pages[i].sequence, i);

    const std::vector<PageFields> all = reading.Pages();
    ASSERT_EQ(all.size(), 2 + kPackets);
    EXPECT_EQ(all.back().sequence, kPackets + 1);
}

TEST(WebStream, FailedWriteEndsOnlyThatListenerWhichIsThenRemoved) {
    auto stream = std::make_shared<WebStream>();
    auto failing = std::make_unique<TestListener>(stream);
    failing->conn.FailFromWrite(3);
    TestListener other(stream);
    for (int i = 0; i < 3; ++i) stream->Post(Packet(30, 1));
    ASSERT_TRUE(WaitUntil([&] { return failing->Ended(); }, 10s));
    EXPECT_EQ(failing->Pages().size(), 3u);
    ASSERT_TRUE(WaitUntil([&] { return stream->ListenerCount() == 1; }, 10s));
    failing.reset();

    stream->Post(Packet(30, 2));
    ASSERT_TRUE(other.WaitForPages(6));
    EXPECT_EQ(other.Pages().back().sequence, 5u);
}

TEST(WebStream, CloseEndsEveryListenerAndLaterOnesAtOnce) {
    auto stream = std::make_shared<WebStream>();
    TestListener first(stream);
    TestListener second(stream);
    stream->Post(Packet(20, 1));
    ASSERT_TRUE(first.WaitForPages(3));
    ASSERT_TRUE(second.WaitForPages(3));

    stream->Close();
    ASSERT_TRUE(WaitUntil([&] { return first.Ended() && second.Ended(); }, 10s));
    EXPECT_EQ(stream->ListenerCount(), 0u);
    stream->Post(Packet(20, 2));  // returns: nobody takes it any more

    TestListener afterwards(stream);
    ASSERT_TRUE(WaitUntil([&] { return afterwards.Ended(); }, 10s));
    EXPECT_TRUE(afterwards.conn.Bytes().empty());
}

// A captured stream of an encoded tone as the system's tools see it.
TEST(WebStream, CapturedToneIsAcceptedByOggOpusToolsAndDecodesToItsFrequency) {
    opus::Encoder encoder;
    ASSERT_TRUE(encoder.Init());
    auto stream = std::make_shared<WebStream>();
    TestListener listener(stream);
    double phase = 0;
    std::vector<std::uint8_t> out(4000);
    constexpr int kPackets = 50;  // 3 s
    for (int i = 0; i < kPackets; ++i) {
        const std::vector<std::int16_t> tick = webstream_test::Sine(1000, 0.06, phase);
        const opus::Encoder::Result encoded = encoder.EncodeTo(tick, out);
        ASSERT_TRUE(encoded.ok);
        stream->Post(std::span(out).first(static_cast<std::size_t>(encoded.count)));
    }
    ASSERT_TRUE(listener.WaitForPages(2 + kPackets));

    testing::TempDir dir;
    const std::string path = dir.path() + "/capture.opus";
    std::ofstream(path, std::ios::binary) << listener.conn.Bytes();
    EXPECT_NEAR(webstream_test::ExpectPlayableToneFrequency(path, 0.5), 1000, 10);
}

}  // namespace
}  // namespace vcjuke::webstream
