// A steady tick allocates nothing: every C++ allocation on the ticking thread
// is counted while a tick runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "mix_fixture.h"
#include "playback/mix_loop.h"

namespace {

// Thread-local, so allocations on other threads are not counted. Both variables have constant
// initial values and are therefore usable by allocations made before main.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

// malloc(0) may return null, which would look like a failure here, while operator new must return
// a usable pointer. Hence at least one byte is requested.
void* Allocate(std::size_t size) {
    if (counting) ++allocations;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

}  // namespace

// These replace the global operators for the whole test program. Memory now comes from malloc, so
// the matching delete forms below must release it with free.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace vcjuke {
namespace {

using testing::FakeHost;
using testing::Feed;

TEST(TickAllocationTest, SteadyTicksAllocateNothing) {
    FakeHost host;
    host.webStream = true;
    host.keepPackets = false;  // the instance's copy of a packet is not the mixer's
    host.volume = 70;
    host.ducking = true;
    {
        std::lock_guard lock(host.mutex);
        host.currentTrack = "t1";
    }
    MixLoop mixer(host, {100, false});
    std::vector<std::shared_ptr<decoder::ChanInfo>> sources;
    for (const char* ref : {"t1", "t2", ""}) {
        auto dec = decoder::AVDecoder::Create();
        dec->Init();
        sources.push_back(mixer.NewStream(dec, {ref, *ref == '\0', false}));
    }
    // The first tick may allocate while it takes up the new sources, so it runs before counting
    // starts.
    ASSERT_TRUE(mixer.Tick());  // takes the sources up
    for (int tick = 0; tick < 20; ++tick) {
        // Feeding happens outside the counted stretch. Counting also stops before the assertions,
        // whose messages may allocate.
        for (auto& source : sources) Feed(*source, 10, static_cast<int16_t>(100 * tick));
        counting = true;
        allocations = 0;
        const bool running = mixer.Tick();
        counting = false;
        ASSERT_TRUE(running);
        EXPECT_EQ(allocations, 0u) << "tick " << tick;
    }
    // Guards against passing because the mixer sent nothing.
    EXPECT_GT(host.packetCount, 0);
}

}  // namespace
}  // namespace vcjuke
