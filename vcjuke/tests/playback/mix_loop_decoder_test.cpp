// The mixer on its own thread with real decoders over files made by the
// ffmpeg CLI, sending to a UDP socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "decoder/av_decoder.h"
#include "mix_fixture.h"
#include "playback/audio_framing.h"
#include "playback/mix_loop.h"

namespace vcjuke {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::Ffmpeg;
using testing::ReadFile;
using testing::TempDir;

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::shared_ptr<decoder::AVDecoder> Opened(const std::filesystem::path& file) {
    auto dec = decoder::AVDecoder::Create();
    dec->Init();
    EXPECT_TRUE(dec->Open(file.string(), decoder::SourceKind::kLocalFile).ok());
    return dec;
}

class MixLoopDecoderTest : public ::testing::Test {
protected:
    // A stereo tone of `seconds` with different left and right channels.
    std::filesystem::path Tone(const std::string& name, const std::string& seconds) {
        const auto path = std::filesystem::path(dir_.path()) / name;
        EXPECT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=" + seconds + ":sample_rate=48000",
                            "-f", "lavfi", "-i", "sine=f=660:d=" + seconds + ":sample_rate=48000",
                            "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo",
                            "-c:a", "pcm_s16le", path.string()}));
        return path;
    }

    TempDir dir_{"mixer-test"};
    FakeHost host_;
};

struct Format {
    const char* name;
    const char* file;
    std::vector<std::string> args;
};

class MixLoopPcmTest : public MixLoopDecoderTest, public ::testing::WithParamInterface<Format> {};

// At volume 100 a file reaches the plug-in exactly as the ffmpeg CLI converts
// it (up to the final partial block, which the decoder drops): hello first,
// then 13 datagrams for every full 100 ms tick, silence after the end.
TEST_P(MixLoopPcmTest, FileReachesThePlugInSampleExact) {
    const Format& format = GetParam();
    const auto wav = Tone("tone.wav", "1.5");
    const auto media = std::filesystem::path(dir_.path()) / format.file;
    std::vector<std::string> encode = {"-i", wav.string()};
    encode.insert(encode.end(), format.args.begin(), format.args.end());
    encode.push_back(media.string());
    ASSERT_TRUE(Ffmpeg(encode));
    const auto raw = std::filesystem::path(dir_.path()) / "reference.raw";
    ASSERT_TRUE(
        Ffmpeg({"-i", media.string(), "-f", "s16le", "-ar", "48000", "-ac", "2", raw.string()}));
    const std::vector<uint8_t> reference = ReadFile(raw);
    const std::size_t blockBytes = decoder::SoundData::kSamples * 2;
    const std::size_t wholeBlocks = reference.size() / blockBytes * blockBytes;
    ASSERT_GT(wholeBlocks, 48000u * 4);

    MixLoop mixer(host_, {100, false});
    auto dec = Opened(media);
    auto streamed = dec->Stream(mixer, {"t1", false, false});
    ASSERT_TRUE(streamed.error.empty()) << streamed.error;
    // Let the decoder fill its read-ahead so that no tick runs short.
    ASSERT_TRUE(WaitFor([&] { return streamed.source->In.Size() >= 50; }, 10s));
    mixer.Start();

    ASSERT_TRUE(WaitFor([&] { return host_.playDone == 1; }, 10s));
    auto datagrams = host_.udp.ReceiveAll(300ms);
    ASSERT_FALSE(datagrams.empty());
    EXPECT_EQ(std::string(datagrams[0].begin(), datagrams[0].end()), kHelloDatagram);
    datagrams.erase(datagrams.begin());
    std::vector<uint8_t> audio;
    for (const auto& datagram : datagrams)
        audio.insert(audio.end(), datagram.begin(), datagram.end());
    const std::size_t tickBytes = 19200;
    ASSERT_EQ(audio.size(), (wholeBlocks + tickBytes - 1) / tickBytes * tickBytes);
    for (std::size_t i = 0; i < wholeBlocks / tickBytes * 13; ++i) {
        EXPECT_EQ(datagrams[i].size(), i % 13 == 12 ? 1200u : 1500u) << i;
    }
    EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + wholeBlocks, reference.begin()));
    EXPECT_TRUE(
        std::all_of(audio.begin() + wholeBlocks, audio.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(mixer.SourceCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MixLoopPcmTest,
    ::testing::Values(Format{"Wav", "tone48.wav", {"-c:a", "pcm_s16le"}},
                      Format{"Mp3At44k", "tone44.mp3", {"-c:a", "libmp3lame", "-ar", "44100"}},
                      Format{"Flac", "tone.flac", {"-c:a", "flac"}},
                      Format{"Opus", "tone.opus", {"-c:a", "libopus", "-b:a", "96k"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixLoopDecoderTest, DestroyEndsTheLoopAndTheDecodeThreads) {
    const auto wav = Tone("long.wav", "30");
    MixLoop mixer(host_, {20, false});
    mixer.Start();
    auto track = Opened(wav);
    auto speech = Opened(wav);
    ASSERT_TRUE(track->Stream(mixer, {"t1", false, false}).error.empty());
    ASSERT_TRUE(speech->Stream(mixer, {"", true, false}).error.empty());
    ASSERT_TRUE(WaitFor([&] { return mixer.SourceCount() == 2; }, 5s));

    host_.destroy = true;
    ASSERT_TRUE(WaitFor([&] { return mixer.Ended(); }, 5s));
    EXPECT_TRUE(track->StopRequested());
    EXPECT_TRUE(speech->StopRequested());
    // Each decode thread ends and frees its decoder.
    EXPECT_TRUE(WaitFor([&] { return !track->Initialized() && !speech->Initialized(); }, 5s));
    EXPECT_EQ(host_.playDone, 0);

    auto late = Opened(wav);
    EXPECT_FALSE(late->Stream(mixer, {"t2", false, false}).error.empty());
    late->Free();
}

// What a source decoded ahead before a seek is never heard: the first block
// mixed after it is from the target on (a local file reads 500 ms ahead, an
// HLS playlist 4 s, which would otherwise play before the seek is heard).
TEST_F(MixLoopDecoderTest, ASeekIsHeardBeforeWhatWasReadAheadOfIt) {
    const auto wav = Tone("seek.wav", "10");
    {
        std::lock_guard lock(host_.mutex);
        host_.currentTrack = "t1";
    }
    MixLoop mixer(host_, {100, false});  // ticked here
    auto dec = Opened(wav);
    auto streamed = dec->Stream(mixer, {"t1", false, false});
    ASSERT_TRUE(streamed.error.empty()) << streamed.error;
    const auto position = [&] {
        std::lock_guard lock(host_.mutex);
        return host_.position;
    };
    ASSERT_TRUE(WaitFor([&] { return streamed.source->In.Size() >= 10; }, 10s));
    ASSERT_TRUE(mixer.Tick());
    ASSERT_LT(position(), 1000);
    // The read-ahead full again, then the seek.
    ASSERT_TRUE(WaitFor([&] { return streamed.source->In.Size() >= 50; }, 10s));
    dec->Seek(6'000'000);

    std::vector<int64_t> heard;
    for (int tick = 0; tick < 100 && heard.empty(); ++tick) {
        // Blocks decoded since are in In, or none came yet.
        WaitFor([&] { return streamed.source->In.Size() > 0; }, 100ms);
        const int64_t before = position();
        ASSERT_TRUE(mixer.Tick());
        if (position() != before) heard.push_back(position());
    }
    ASSERT_FALSE(heard.empty()) << "nothing heard after the seek";
    EXPECT_GE(heard.front(), 5900) << "the read-ahead of before the seek was heard";
    EXPECT_LT(heard.front(), 7000);
    mixer.Shutdown();
}

// Once a source's decoding has ended, what it read ahead (500 ms of a file,
// 4 s of an HLS playlist) still plays, and every control acts on it as in
// the middle of the source: a stop is silent from the next tick, a seek
// decodes again from its target and plays on; without either, the rest
// plays whole and the source ends as its last block is heard.
TEST_F(MixLoopDecoderTest, ControlsActAfterTheDecodingHasEnded) {
    enum class Control { kNone, kStop, kSeek };
    const struct Row {
        const char* name;
        Control control;
    } rows[] = {{"nothing", Control::kNone}, {"stop", Control::kStop}, {"seek", Control::kSeek}};
    const auto wav = Tone("end.wav", "3");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeHost host;
        {
            std::lock_guard lock(host.mutex);
            host.currentTrack = "t1";
        }
        const auto position = [&] {
            std::lock_guard lock(host.mutex);
            return host.position;
        };
        std::vector<int16_t> lastTick;
        const auto heard = [&] {
            return std::any_of(lastTick.begin(), lastTick.end(), [](int16_t s) { return s != 0; });
        };
        MixLoop mixer(host, {100, false});  // ticked here
        auto dec = Opened(wav);
        auto streamed = dec->Stream(mixer, {"t1", false, false});
        ASSERT_TRUE(streamed.error.empty()) << streamed.error;
        decoder::ChanInfo& source = *streamed.source;
        const auto tick = [&] {
            // A tick's blocks are ready, or the source has none left since
            // its last seek.
            WaitFor([&] { return source.In.Size() >= 10 || source.InputEndedAt() == dec->Seeks(); },
                    10s);
            const bool ticked = mixer.Tick();
            const auto buffer = mixer.TickBuffer();
            lastTick.assign(buffer.begin(), buffer.end());
            return ticked;
        };
        for (int i = 0; i < 27; ++i) ASSERT_TRUE(tick());
        // The last 300 ms are queued, and the decoding has reached the end.
        ASSERT_TRUE(WaitFor([&] { return source.InputEndedAt().has_value(); }, 10s));
        ASSERT_EQ(source.In.Size(), 30u);
        ASSERT_GE(position(), 2600);

        switch (row.control) {
            case Control::kNone: {
                int audible = 0;
                for (int i = 0; i < 6 && host.playDone == 0; ++i) {
                    ASSERT_TRUE(tick());
                    audible += heard() ? 1 : 0;
                }
                EXPECT_EQ(audible, 3) << "the last 300 ms, whole";
                EXPECT_EQ(host.playDone, 1) << "ended as its last block was heard";
                break;
            }
            case Control::kStop: {
                dec->Stop();
                ASSERT_TRUE(tick());
                EXPECT_FALSE(heard()) << "a stop is silent from the next tick";
                ASSERT_TRUE(WaitFor([&] { return source.In.Closed(); }, 10s));
                for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
                EXPECT_EQ(host.playDone, 1);
                EXPECT_EQ(mixer.SourceCount(), 0u);
                break;
            }
            case Control::kSeek: {
                ASSERT_TRUE(dec->Seek(1'000'000));
                std::vector<int64_t> positions;
                for (int i = 0; i < 30 && host.playDone == 0; ++i) {
                    const int64_t before = position();
                    ASSERT_TRUE(tick());
                    if (position() != before) positions.push_back(position());
                    if (!positions.empty() && positions.back() >= 2500) break;
                }
                ASSERT_FALSE(positions.empty()) << "nothing heard after the seek";
                EXPECT_GE(positions.front(), 900) << "the rest from before the seek was heard";
                EXPECT_LT(positions.front(), 1500);
                EXPECT_GE(positions.back(), 2500) << "it plays on from the target";
                EXPECT_EQ(host.playDone, 0) << "ended before it played on";
                break;
            }
        }
        mixer.Shutdown();
        EXPECT_TRUE(WaitFor([&] { return !dec->Initialized(); }, 10s)) << "decoder kept";
        // Nothing holds the source's blocks once it has ended.
        const std::weak_ptr<decoder::ChanInfo> blocks = streamed.source;
        streamed.source.reset();
        EXPECT_TRUE(WaitFor([&] { return blocks.expired(); }, 10s)) << "blocks kept";
    }
}

TEST_F(MixLoopDecoderTest, TemporaryFileIsDeletedOnceItsSourceEnded) {
    const auto wav = Tone("download.wav", "0.3");
    MixLoop mixer(host_, {50, false});
    mixer.Start();
    auto dec = Opened(wav);
    ASSERT_TRUE(dec->Stream(mixer, {"t1", false, true}).error.empty());
    ASSERT_TRUE(WaitFor([&] { return host_.playDone == 1; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(wav); }, 5s));
    mixer.Shutdown();
    EXPECT_TRUE(mixer.Ended());
}

}  // namespace
}  // namespace vcjuke
