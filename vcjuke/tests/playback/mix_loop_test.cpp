// The mixer driven tick by tick with synthetic sources; its datagrams travel
// over a real UDP socket on 127.0.0.1.
#include "playback/mix_loop.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "mix_fixture.h"
#include "playback/audio_framing.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using decoder::ChanInfo;
using testing::ConstantBlock;
using testing::FakeHost;
using testing::Feed;
using testing::RampBlock;

constexpr auto kQuiet = 200ms;

// A decoder that can be stopped but reads nothing: the test feeds the blocks.
std::shared_ptr<decoder::AVDecoder> IdleDecoder() {
    auto dec = decoder::AVDecoder::Create();
    dec->Init();
    return dec;
}

class MixLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<ChanInfo> AddSource(const std::string& ref, bool ephemeral = false) {
        auto source = mixer_.NewStream(IdleDecoder(), {ref, ephemeral, false});
        EXPECT_NE(source, nullptr);
        return source;
    }
    std::vector<std::vector<uint8_t>> Datagrams() { return host_.udp.ReceiveAll(kQuiet); }
    bool Playing() {
        std::lock_guard lock(host_.mutex);
        return host_.playing;
    }
    bool Logged(const std::string& line) {
        auto logs = host_.Logs();
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
    std::vector<int16_t> Mixed() {
        auto buffer = mixer_.TickBuffer();
        return {buffer.begin(), buffer.end()};
    }

    FakeHost host_;
    MixLoop mixer_{host_, {100, false}};
};

bool IsHello(const std::vector<uint8_t>& datagram) {
    return std::string(datagram.begin(), datagram.end()) == kHelloDatagram;
}

std::vector<std::size_t> Sizes(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<std::size_t> sizes;
    for (const auto& datagram : datagrams) sizes.push_back(datagram.size());
    return sizes;
}

TEST(MixLoopSettingsTest, SampleIntervalBecomesWholeBlocksWithinASecond) {
    const std::pair<int64_t, int64_t> cases[] = {{100, 100}, {60, 60}, {0, 10},  {-5, 10},
                                                 {5, 10},    {15, 20}, {64, 60}, {1001, 1000}};
    for (auto [configured, used] : cases) {
        EXPECT_EQ(MixLoop::NormalizeSampleInterval(configured), used) << configured;
    }
}

TEST_F(MixLoopTest, NewSourceIsTakenUpAtTheNextTickWithAHello) {
    auto track = AddSource("t1");
    EXPECT_EQ(mixer_.SourceCount(), 0u);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 1u);
    EXPECT_TRUE(Playing());
    EXPECT_TRUE(Logged("New channel"));
    auto datagrams = Datagrams();
    ASSERT_EQ(datagrams.size(), 1u);  // no block yet: nothing mixed, nothing sent
    EXPECT_TRUE(IsHello(datagrams[0]));

    // Speech sends a hello too but does not make the instance "playing".
    {
        std::lock_guard lock(host_.mutex);
        host_.playing = false;
    }
    auto speech = AddSource("", true);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_FALSE(Playing());
    datagrams = Datagrams();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_TRUE(IsHello(datagrams[0]));
}

TEST_F(MixLoopTest, TickGoesOutInDatagramsStraightFromTheMix) {
    auto track = AddSource("t1");
    for (int i = 0; i < 10; ++i) track->In.Send(RampBlock(static_cast<int16_t>(-5000 + 960 * i)));
    ASSERT_TRUE(mixer_.Tick());
    auto datagrams = Datagrams();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_TRUE(IsHello(datagrams.front()));
    datagrams.erase(datagrams.begin());
    EXPECT_EQ(Sizes(datagrams), (std::vector<std::size_t>{1500, 1500, 1500, 1500, 1500, 1500, 1500,
                                                          1500, 1500, 1500, 1500, 1500, 1200}));
    std::vector<int16_t> received(9600);
    std::size_t offset = 0;
    for (const auto& datagram : datagrams) {
        std::memcpy(reinterpret_cast<uint8_t*>(received.data()) + offset, datagram.data(),
                    datagram.size());
        offset += datagram.size();
    }
    for (int i = 0; i < 9600; ++i) ASSERT_EQ(received[i], static_cast<int16_t>(-5000 + i)) << i;
    EXPECT_EQ(track->Out.Size(), 10u);  // every block handed back

    // A source that falls behind contributes what it has; the tick is padded.
    Feed(*track, 3, 1234);
    ASSERT_TRUE(mixer_.Tick());
    datagrams = Datagrams();
    EXPECT_EQ(Sizes(datagrams), (std::vector<std::size_t>{1500, 1500, 1500, 14700}));
    std::vector<int16_t> mixed = Mixed();
    EXPECT_TRUE(
        std::all_of(mixed.begin(), mixed.begin() + 2880, [](int16_t s) { return s == 1234; }));
    EXPECT_TRUE(std::all_of(mixed.begin() + 2880, mixed.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(MixLoopTest, EndedSourceIsRetiredAtTheFollowingTick) {
    auto track = AddSource("t1");
    Feed(*track, 3, 100);
    track->In.Close();
    ASSERT_TRUE(mixer_.Tick());  // contributes its last blocks
    EXPECT_EQ(mixer_.SourceCount(), 1u);
    EXPECT_EQ(host_.playDone, 0);
    EXPECT_TRUE(Playing());
    EXPECT_EQ(Datagrams().size(), 1u + 4u);  // hello, then the three blocks
    EXPECT_FALSE(track->Out.Closed());

    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 0u);
    EXPECT_EQ(host_.playDone, 1);
    EXPECT_FALSE(Playing());
    EXPECT_TRUE(track->Out.Closed());
    EXPECT_TRUE(Logged("Deleting channel"));
    EXPECT_TRUE(Logged("Channels now zero"));
    EXPECT_TRUE(Datagrams().empty());

    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.playDone, 1);
}

TEST_F(MixLoopTest, OnlyTheEndOfTheLastTrackAdvances) {
    // Speech ending while a track plays: no advance.
    auto track = AddSource("t1");
    auto speech = AddSource("", true);
    ASSERT_TRUE(mixer_.Tick());
    speech->In.Close();
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 1u);
    EXPECT_EQ(host_.playDone, 0);

    // The track ending while speech plays: advance.
    auto speech2 = AddSource("", true);
    ASSERT_TRUE(mixer_.Tick());
    track->In.Close();
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 1u);
    EXPECT_EQ(host_.playDone, 1);

    // Of two tracks (a new one started over the old), only the last one advances.
    auto a = AddSource("a");
    auto b = AddSource("b");
    ASSERT_TRUE(mixer_.Tick());
    a->In.Close();
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.playDone, 1);
    b->In.Close();
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.playDone, 2);
}

TEST_F(MixLoopTest, VolumeAndDuckingApplyToTracksNotToSpeech) {
    auto track = AddSource("t1");
    host_.volume = 50;
    Feed(*track, 10, 10000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(Mixed()[0], 5849);

    // A talker ducks the track to half its factor.
    host_.volume = 100;
    host_.ducking = true;
    host_.duckingVolume = 50;
    host_.talkers = 1;
    Feed(*track, 10, 10000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(Mixed()[0], 5000);

    // Speech ducks the track while it plays and is itself mixed at full volume.
    host_.talkers = 0;
    auto speech = AddSource("", true);
    Feed(*track, 10, 10000);
    Feed(*speech, 10, 8000);
    ASSERT_TRUE(mixer_.Tick());  // speech taken up this tick: the track is not ducked yet
    EXPECT_EQ(Mixed()[0], 15558);
    Feed(*track, 10, 10000);
    Feed(*speech, 10, 8000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(Mixed()[0], 11778);

    // Volume 0 mutes the track, not the speech.
    host_.ducking = false;
    host_.volume = 0;
    Feed(*track, 10, 10000);
    Feed(*speech, 10, 8000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(Mixed()[0], 7999);
}

TEST_F(MixLoopTest, StreamTitlesAndPositionFollowTheCurrentTrack) {
    {
        std::lock_guard lock(host_.mutex);
        host_.currentTrack = "t1";
    }
    auto track = AddSource("t1");
    auto other = AddSource("t0");
    auto titled = [](int64_t position, const char* title) {
        auto block = ConstantBlock(1, position);
        block->HasMeta = true;
        block->Title = title;
        return block;
    };
    track->In.Send(ConstantBlock(1, 10));
    track->In.Send(titled(20, "StreamTitle='Band - Song';StreamUrl='';"));
    other->In.Send(titled(999, "StreamTitle='Other - Thing';"));
    ASSERT_TRUE(mixer_.Tick());
    {
        std::lock_guard lock(host_.mutex);
        EXPECT_EQ(host_.tempArtist, "Band");
        EXPECT_EQ(host_.tempTitle, "Song");
        EXPECT_EQ(host_.position, 20);
    }
    EXPECT_EQ(host_.announcements, 1);
    // The metadata was taken from the block that goes back to the decoder.
    int metaLeft = 0;
    while (auto block = track->Out.TryReceive().value) {
        metaLeft += (*block)->HasMeta;
    }
    EXPECT_EQ(metaLeft, 0);

    // A title without the pattern clears the temporary fields, announces nothing.
    track->In.Send(titled(30, "Plain tag title"));
    ASSERT_TRUE(mixer_.Tick());
    {
        std::lock_guard lock(host_.mutex);
        EXPECT_EQ(host_.tempArtist, std::nullopt);
        EXPECT_EQ(host_.tempTitle, std::nullopt);
        EXPECT_EQ(host_.position, 30);
    }
    EXPECT_EQ(host_.announcements, 1);

    // Identifiers compare as texts, empty ones included: speech without an
    // identifier follows a transient track without one.
    {
        std::lock_guard lock(host_.mutex);
        host_.currentTrack = "";
    }
    auto speech = AddSource("", true);
    speech->In.Send(titled(77, "StreamTitle='Speaker - Words';"));
    ASSERT_TRUE(mixer_.Tick());
    std::lock_guard lock(host_.mutex);
    EXPECT_EQ(host_.position, 77);
    EXPECT_EQ(host_.tempTitle, "Words");
}

TEST_F(MixLoopTest, QuotaResetEverySecondAndStoreEveryThirtyWhenChanged) {
    host_.dirty = true;
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.actionResets, 0);
    ASSERT_TRUE(mixer_.Tick());  // 10 ticks of 100 ms
    EXPECT_EQ(host_.actionResets, 1);
    for (int i = 10; i < 299; ++i) ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.stores, 0);
    ASSERT_TRUE(mixer_.Tick());  // tick 300: 30 s
    EXPECT_EQ(host_.actionResets, 30);
    EXPECT_EQ(host_.stores, 1);
    EXPECT_FALSE(host_.dirty);
    EXPECT_TRUE(Logged("Storing configuration."));

    for (int i = 0; i < 300; ++i) ASSERT_TRUE(mixer_.Tick());  // unchanged: nothing stored
    EXPECT_EQ(host_.stores, 1);
    host_.dirty = true;
    for (int i = 0; i < 299; ++i) ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.stores, 1);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.stores, 2);
    EXPECT_EQ(host_.actionResets, 90);
}

TEST_F(MixLoopTest, DestroyStopsEverySourceAndRefusesNewOnes) {
    auto track = AddSource("t1");
    auto speech = AddSource("", true);
    ASSERT_TRUE(mixer_.Tick());
    auto pending = AddSource("t2");
    host_.destroy = true;
    EXPECT_FALSE(mixer_.Tick());
    EXPECT_TRUE(mixer_.Ended());
    for (const auto& source : {track, speech, pending}) {
        EXPECT_TRUE(source->Decoder->StopRequested());
        EXPECT_TRUE(source->In.Closed());
        EXPECT_TRUE(source->Out.Closed());
    }
    EXPECT_EQ(mixer_.NewStream(IdleDecoder(), {}), nullptr);
    EXPECT_FALSE(mixer_.Tick());
    EXPECT_EQ(host_.playDone, 0);
}

TEST_F(MixLoopTest, NewSpeechBeyondTheCapStopsTheOldestSpeechOnly) {
    auto track = AddSource("t1");
    std::vector<std::shared_ptr<ChanInfo>> speech;
    for (std::size_t i = 0; i < MixLoop::kMaxSpeechSources; ++i)
        speech.push_back(AddSource("", true));
    ASSERT_TRUE(mixer_.Tick());
    for (const auto& source : speech) EXPECT_FALSE(source->Decoder->StopRequested());

    // Two more in one tick: the two oldest go, the track stays.
    speech.push_back(AddSource("", true));
    speech.push_back(AddSource("", true));
    ASSERT_TRUE(mixer_.Tick());
    const auto stopped = [&] {
        std::vector<bool> out;
        for (const auto& source : speech) out.push_back(source->Decoder->StopRequested());
        return out;
    };
    EXPECT_EQ(stopped(), (std::vector<bool>{true, true, false, false, false}));
    EXPECT_FALSE(track->Decoder->StopRequested());
    EXPECT_TRUE(Logged("Too much speech, stopping the oldest"));

    // A stopped one no longer counts while its decode thread winds down.
    speech.push_back(AddSource("", true));
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(stopped(), (std::vector<bool>{true, true, true, false, false, false}));
    for (std::size_t i = 0; i < 3; ++i) speech[i]->In.Close();
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 1 + MixLoop::kMaxSpeechSources);
    EXPECT_EQ(host_.playDone, 0);  // speech never advances the queue
}

TEST_F(MixLoopTest, StopSourcesStopsEveryDecoderBeingMixed) {
    auto track = AddSource("t1");
    auto speech = AddSource("", true);
    ASSERT_TRUE(mixer_.Tick());
    mixer_.StopSources();
    EXPECT_TRUE(track->Decoder->StopRequested());
    EXPECT_TRUE(speech->Decoder->StopRequested());
}

TEST_F(MixLoopTest, StoppedSourceIsSilentAtOnceAndRetiredWhenItsThreadEnds) {
    auto old = AddSource("old");
    auto next = AddSource("next");
    Feed(*old, 20, 1000);
    Feed(*next, 20, 300);
    ASSERT_TRUE(mixer_.Tick());
    Datagrams();
    const std::size_t outBefore = old->Out.Size();

    old->Decoder->Stop();  // its queued blocks are not heard any more
    ASSERT_TRUE(mixer_.Tick());
    auto mixed = Mixed();  // volume 100: the next track as it is
    EXPECT_EQ(std::count(mixed.begin(), mixed.end(), 300), static_cast<long>(mixed.size()));
    EXPECT_EQ(old->Out.Size(), outBefore + 10);  // handed back unmixed
    EXPECT_EQ(mixer_.SourceCount(), 2u);

    old->In.Close();  // as its decode thread does on the way out
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(mixer_.SourceCount(), 1u);
    EXPECT_TRUE(old->Out.Closed());
    EXPECT_EQ(host_.playDone, 0);
}

// Ended sources are kept on a list of the mixer's own, so any number of them
// ending in one tick is fine.
TEST_F(MixLoopTest, FortySourcesEndingInOneTickDoNotHang) {
    std::vector<std::shared_ptr<ChanInfo>> sources;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 20; ++i) sources.push_back(AddSource("s" + std::to_string(i)));
        ASSERT_TRUE(mixer_.Tick());
    }
    ASSERT_EQ(mixer_.SourceCount(), 40u);
    for (auto& source : sources) {
        Feed(*source, 1, 10);
        source->In.Close();
    }
    auto ticks = std::async(std::launch::async, [&] { return mixer_.Tick() && mixer_.Tick(); });
    ASSERT_EQ(ticks.wait_for(10s), std::future_status::ready) << "mixer hangs";
    EXPECT_TRUE(ticks.get());
    EXPECT_EQ(mixer_.SourceCount(), 0u);
    EXPECT_EQ(host_.playDone, 1);
}

TEST_F(MixLoopTest, NewStreamWaitsWhileThirtyTwoArePending) {
    std::vector<std::shared_ptr<ChanInfo>> sources;
    for (std::size_t i = 0; i < MixLoop::kPendingSources; ++i) sources.push_back(AddSource("p"));
    auto extra = std::async(std::launch::async, [&] { return AddSource("x"); });
    EXPECT_EQ(extra.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(mixer_.Tick());
    ASSERT_EQ(extra.wait_for(10s), std::future_status::ready);
    EXPECT_NE(extra.get(), nullptr);
}

int PacketFrames(const std::vector<uint8_t>& packet) {
    return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), 48000);
}

TEST_F(MixLoopTest, WebStreamGetsSixtyMillisecondPacketsAtAnyInterval) {
    host_.webStream = true;
    auto track = AddSource("t1");
    const std::size_t expected[] = {1, 2, 2};  // 9600 samples per tick, 5760 per packet
    for (std::size_t want : expected) {
        const std::size_t before = host_.Packets().size();
        Feed(*track, 10, 3000);
        ASSERT_TRUE(mixer_.Tick());
        EXPECT_EQ(host_.Packets().size() - before, want);
    }
    for (const auto& packet : host_.Packets()) EXPECT_EQ(PacketFrames(packet), 2880);

    // When playback stops, the part of a packet still waiting goes out padded.
    Feed(*track, 10, 3000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.Packets().size(), 6u);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.Packets().size(), 7u);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.Packets().size(), 7u);

    // A failed encode loses that packet only.
    host_.failEncode = true;
    Feed(*track, 10, 3000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.Packets().size(), 7u);
    host_.failEncode = false;
    Feed(*track, 10, 3000);
    ASSERT_TRUE(mixer_.Tick());
    EXPECT_EQ(host_.Packets().size(), 9u);  // 3840 + 9600 waiting -> two packets
}

TEST(MixLoopWebStreamTest, SixtyMillisecondTicksGiveOnePacketEachOnlyWhileWanted) {
    FakeHost host;
    host.webStream = true;
    MixLoop mixer(host, {60, false});
    auto track = mixer.NewStream(IdleDecoder(), {"t1", false, false});
    for (int tick = 1; tick <= 3; ++tick) {
        Feed(*track, 6, 3000);
        ASSERT_TRUE(mixer.Tick());
        EXPECT_EQ(host.Packets().size(), static_cast<std::size_t>(tick));
    }
    EXPECT_EQ(host.encoderResets, 1);  // a fresh encoder for the first listener

    // Unwanted (off, or nobody listens): nothing is encoded at all.
    host.webStream = false;
    const int encodes = host.encodes;
    for (int tick = 0; tick < 2; ++tick) {
        Feed(*track, 6, 3000);
        ASSERT_TRUE(mixer.Tick());
    }
    EXPECT_EQ(host.encodes, encodes);
    EXPECT_EQ(host.Packets().size(), 3u);

    // Wanted again: the encoder forgets the audio before the pause, once.
    host.webStream = true;
    for (int tick = 0; tick < 2; ++tick) {
        Feed(*track, 6, 3000);
        ASSERT_TRUE(mixer.Tick());
    }
    EXPECT_EQ(host.encoderResets, 2);
    EXPECT_EQ(host.Packets().size(), 5u);
}

TEST(MixLoopLocalPlaybackTest, NothingGoesToThePlugInButTheHello) {
    FakeHost host;
    host.webStream = true;
    MixLoop mixer(host, {100, true});
    auto track = mixer.NewStream(IdleDecoder(), {"t1", false, false});
    Feed(*track, 10, 3000);
    ASSERT_TRUE(mixer.Tick());
    auto datagrams = host.udp.ReceiveAll(kQuiet);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_TRUE(IsHello(datagrams[0]));
    EXPECT_TRUE(host.Packets().empty());
}

}  // namespace
}  // namespace vcjuke
