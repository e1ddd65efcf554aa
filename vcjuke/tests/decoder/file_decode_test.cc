// Decoding files made by the ffmpeg CLI: PCM integrity against the CLI's own
// conversion, facts, tags, cover pictures, seeking and bad input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "decoder/av_decoder.h"
#include "decoder/native_decoder.h"
#include "decoder/worker_host.h"
#include "decoder/worker_protocol.h"
#include "support/proc_facts.h"
#include "test_support.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;
using testing::Pull;

struct Format {
    const char* name;
    const char* file;
    std::vector<std::string> args;
};

std::ostream& operator<<(std::ostream& os, const Format& f) {
    return os << f.name;
}

const Format kFormats[] = {
    {"Mp3At44k", "tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
    // 1152 frames per channel: two blocks and 384 samples carried per frame.
    {"Mp3At48k", "tone48.mp3", {"-c:a", "libmp3lame", "-ar", "48000", "-b:a", "128k"}},
    {"Flac", "tone.flac", {"-c:a", "flac"}},
    {"OggOpus", "tone.opus", {"-c:a", "libopus", "-b:a", "96k"}},
    // 120 frames per channel: four frames fill one block.
    {"OggOpusShortFrames", "short.opus", {"-c:a", "libopus", "-frame_duration", "2.5"}},
    {"WavMono22k", "mono.wav", {"-c:a", "pcm_s16le", "-ac", "1", "-ar", "22050"}},
    {"Wav", "tone.wav", {"-c:a", "pcm_s16le"}},
};

class PcmIntegrity : public ::testing::TestWithParam<Format> {};

// Every streamed block is 960 samples, and the samples equal what
// `ffmpeg -i X -f s16le -ar 48000 -ac 2` writes, up to the dropped final
// partial block.
TEST_P(PcmIntegrity, StreamedBlocksEqualFfmpegConversion) {
    const Format& f = GetParam();
    auto file = Media::Get().Make(f.file, f.args);
    std::vector<int16_t> reference = testing::ReferencePcm(file);
    ASSERT_GT(reference.size(), 48000u * 2);

    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    CollectingConsumer consumer;
    auto result = dec->Stream(consumer, {"track-1", false, false});
    ASSERT_TRUE(result.error.empty()) << result.error;
    ASSERT_TRUE(consumer.WaitEnd(20s));
    EXPECT_FALSE(dec->Initialized()) << "the decode thread frees its decoder";

    std::vector<int16_t> got = consumer.Samples();
    EXPECT_EQ(got.size() % SoundData::kSamples, 0u);
    EXPECT_GE(got.size() + SoundData::kSamples, reference.size());
    EXPECT_LE(got.size(), reference.size());
    std::size_t common = std::min(got.size(), reference.size());
    auto mismatch = std::mismatch(got.begin(), got.begin() + common, reference.begin());
    EXPECT_EQ(mismatch.first, got.begin() + common)
        << "first difference at sample " << (mismatch.first - got.begin()) << " of " << common;

    std::vector<int64_t> positions = consumer.Positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GE(positions.front(), 0);
    EXPECT_NEAR(positions.back(), 3000, 100);
}

INSTANTIATE_TEST_SUITE_P(Formats, PcmIntegrity, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return info.param.name; });

TEST(FileFacts, DurationRateChannelsBitrateAndTags) {
    auto file = Media::Get().Make(
        "tagged.mp3",
        {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=The Title", "-metadata",
         "artist=The Artist", "-metadata", "album=The Album", "-metadata", "album_artist=Various"});
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    EXPECT_NEAR(dec->Duration(), 3000, 60);
    EXPECT_EQ(dec->Samplerate(), 44100);
    EXPECT_EQ(dec->Channels(), 2);
    EXPECT_EQ(dec->Bitrate(), 128000);
    EXPECT_EQ(dec->GetInfo("title"), "The Title");
    EXPECT_EQ(dec->GetInfo("artist"), "The Artist");
    EXPECT_EQ(dec->GetInfo("album"), "The Album");
    EXPECT_EQ(dec->GetInfo("album_artist"), "Various");
    EXPECT_EQ(dec->GetInfo("composer"), "");
    EXPECT_EQ(dec->GetIcyInfo(), "");
    dec->Free();
    EXPECT_EQ(dec->GetInfo("title"), "");
    EXPECT_EQ(dec->Duration(), 0);
}

// A tag longer than the bot takes from a worker arrives cut at a character,
// and the worker that read it stays in use.
TEST(FileFacts, ALongTagIsCutAtACharacter) {
    std::string title = "x";  // then two bytes a character: the bound falls inside one
    for (int i = 0; i < 3000; ++i) title += "\u00e9";
    auto file = Media::Get().Make("long-tag.mp3", {"-c:a", "libmp3lame", "-metadata",
                                                   "title=" + title, "-metadata", "artist=Artist"});
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    EXPECT_EQ(dec->GetInfo("title"), title.substr(0, NativeDecoder::kMaxTextBytes - 1));
    EXPECT_EQ(dec->GetInfo("artist"), "Artist");
    EXPECT_TRUE(dec->GetSamples().error.empty());
    dec->Free();
}

// Vorbis comments of Ogg and FLAC live on the stream and in upper case.
TEST(FileFacts, TagsOfOggAndFlacAreFound) {
    for (const char* name : {"tagged.opus", "tagged.flac"}) {
        auto file = Media::Get().Make(name, {"-metadata", "TITLE=Ogg Title"});
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
        EXPECT_EQ(dec->GetInfo("title"), "Ogg Title") << name;
        EXPECT_NEAR(dec->Duration(), 3000, 60) << name;
    }
}

struct CoverCase {
    const char* name;
    const char* codec;
    const char* extension;
};

TEST(FileFacts, CoverPictureIsReturnedOnceWithItsType) {
    const CoverCase cases[] = {{"jpg-cover.mp3", "mjpeg", "jpg"}, {"png-cover.mp3", "png", "png"}};
    for (const CoverCase& c : cases) {
        auto image = Media::Get().dir() / (std::string(c.name) + ".img");
        testing::Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", "-c:v",
                         c.codec, "-f", "image2", image.string()});
        auto audio = Media::Get().Make("plain.mp3", {"-c:a", "libmp3lame", "-t", "1"});
        auto file =
            Media::Get().Make(c.name,
                              {"-i", image.string(), "-map", "0:a", "-map", "1:v", "-c", "copy",
                               "-id3v2_version", "3", "-disposition:v:0", "attached_pic"},
                              audio.string());
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok()) << c.name;
        AVDecoder::Image first = dec->GetImage();
        EXPECT_EQ(first.bytes, testing::ReadBytes(image)) << c.name;
        EXPECT_EQ(first.extension, c.extension) << c.name;
        AVDecoder::Image second = dec->GetImage();
        EXPECT_TRUE(second.bytes.empty());
        EXPECT_EQ(second.extension, "");
        // The picture stream does not disturb decoding of the audio.
        EXPECT_TRUE(dec->GetSamples().error.empty());
        dec->Free();
    }
}

TEST(FileFacts, FileWithoutCoverHasNoImage) {
    auto file = Media::Get().Make("plain.mp3", {"-c:a", "libmp3lame", "-t", "1"});
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    AVDecoder::Image image = dec->GetImage();
    EXPECT_TRUE(image.bytes.empty());
    EXPECT_EQ(image.extension, "");
}

TEST(Seek, JumpsToTheTargetAndDecodesFromThere) {
    // A chirp at 48 kHz: nothing is resampled and no stretch repeats, so the
    // samples after the seek are found exactly once in the reference.
    auto file = Media::Get().Make(
        "chirp48.flac",
        {"-f", "lavfi", "-i", "aevalsrc=exprs='0.5*sin(2*PI*(200*t+300*t*t))':s=48000:d=3", "-map",
         "1:a", "-ac", "2", "-c:a", "flac"});
    std::vector<int16_t> reference = testing::ReferencePcm(file);
    auto dec = AVDecoder::Create();
    dec->Init();
    dec->Seek(1'000'000);  // before Open: nothing happens
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    Pull(*dec, 4800);
    dec->Seek(2'000'000);
    AVDecoder::Samples first = dec->GetSamples();
    ASSERT_TRUE(first.error.empty());
    // Lands on the key frame at or before the target, and says where.
    const int64_t landed = dec->Position();
    EXPECT_LE(landed, 2000);
    EXPECT_GE(landed, 1600);
    std::vector<int16_t> after(first.samples.begin(), first.samples.end());
    std::vector<int16_t> more = Pull(*dec, 4800);
    after.insert(after.end(), more.begin(), more.end());
    ASSERT_GT(after.size(), 2400u);
    // The decoded audio is the reference's at the reported position.
    std::vector<int16_t> probe(after.begin(), after.begin() + 400);
    auto found = std::search(reference.begin(), reference.end(), probe.begin(), probe.end());
    ASSERT_NE(found, reference.end());
    EXPECT_NEAR((found - reference.begin()) / 2.0 / 48.0, landed, 25);

    dec->Seek(0);
    Pull(*dec, 480);
    EXPECT_LT(dec->Position(), 100);
}

TEST(NativeDecoderTest, SeekBeforeOpenReportsNoStream) {
    std::atomic<bool> stop{false};
    NativeDecoder native(&stop);
    EXPECT_EQ(native.Seek(0), 1);
    EXPECT_LT(native.DecodeFrame(), 0);
}

// One worker per playing source: what it holds of its own adds up with
// every instance that plays.
TEST(NativeDecoderTest, APlayingWorkerHoldsLittleMemoryOfItsOwn) {
    // 44.1 kHz MP3, the common library file: resampled for playback.
    auto file = Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
    std::atomic<bool> stop{false};
    NativeDecoder native(&stop);
    ASSERT_EQ(native.Open(file.string(), {}), 0);
    int frames = 0;
    for (int n; (n = native.DecodeFrame()) >= 0;) frames += n > 0 ? 1 : 0;
    ASSERT_GT(frames, 100) << "the whole file";
    // What the worker wrote itself: its cost beyond the pages it shares
    // with the decoder host it was forked from.
    const int64_t kib = vcjuke::testing::SmapsRollupKib(native.WorkerPid(), "Private_Dirty");
    // A worker is not dumpable: only root may read its memory map.
    if (kib < 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to read a worker's memory map";
    ASSERT_GT(kib, 0);
    // About 500 kB: its heap, stack and what FFmpeg writes while decoding.
    // Resampler buffers sized for a second of output (1.5 MB) or the MP3
    // decoder's tables computed again in each worker (250 kB) go past it.
    EXPECT_LT(kib, 640) << "kB written by the worker";
}

// Peak resident memory of a process in kB (VmHWM); -1 when it is gone.
int64_t PeakKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            int64_t kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// Cover pictures cost a worker what they take in the file, while it opens,
// and nothing once it plays: they are handed on as they are, never decoded,
// so whatever an open read leaves the worker its room to play.
TEST(NativeDecoderTest, PicturesCostTheirBytesWhileOpeningAndNothingOnceItPlays) {
    const std::filesystem::path pictured = Media::Get().PicturesFlac();
    const std::filesystem::path plain =
        Media::Get().Make("plain.flac", {"-map", "0:a", "-c:a", "flac"}, pictured.string());
    const int64_t pictureKib = static_cast<int64_t>(std::filesystem::file_size(pictured) -
                                                    std::filesystem::file_size(plain)) >>
                               10;
    ASSERT_GT(pictureKib, 29 << 10);
    struct Held {
        int64_t peakAfterOpen = -1;
        int64_t privateWhilePlaying = -1;
    };
    const auto hold = [](const std::filesystem::path& file) {
        std::atomic<bool> stop{false};
        NativeDecoder native(&stop);
        Held held;
        if (native.Open(file.string(), {}) != 0) return held;
        held.peakAfterOpen = PeakKib(native.WorkerPid());
        for (int i = 0; i < 20 && native.DecodeFrame() >= 0; ++i) {
        }
        held.privateWhilePlaying =
            vcjuke::testing::SmapsRollupKib(native.WorkerPid(), "Private_Dirty");
        return held;
    };
    const Held without = hold(plain);
    const Held with = hold(pictured);
    ASSERT_GT(without.peakAfterOpen, 0);
    ASSERT_GT(with.peakAfterOpen, 0);
    // The pictures' bytes once, and some room for what reads them; a
    // picture decoded would add its pixels (some 25 MB each).
    EXPECT_LT(with.peakAfterOpen - without.peakAfterOpen, pictureKib + (4 << 10));
    EXPECT_LT(with.privateWhilePlaying - without.privateWhilePlaying, 1 << 10);
}

// Passes the bot's requests to a real worker and its replies back,
// counting the requests.
class CountingRelay {
public:
    ~CountingRelay() {
        if (!thread_.joinable()) return;
        ::shutdown(peer_.get(), SHUT_RDWR);
        thread_.join();
    }
    NativeDecoder::WorkerStarter Starter() {
        return [this](int samples) -> std::unique_ptr<Worker> {
            worker_ = Worker::Start(samples);
            int pair[2];
            if (!worker_ || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                return nullptr;
            }
            peer_ = vcjuke::Fd(pair[1]);
            thread_ = std::thread([this] { Relay(); });
            return Worker::Adopt(vcjuke::Fd(pair[0]));
        };
    }
    int requests() const { return requests_; }

private:
    void Relay() {
        std::string message;
        for (;;) {
            vcjuke::Fd file;  // the open's local file goes on to the worker
            if (worker::Receive(peer_.get(), &message, &file) != worker::Received::kMessage) {
                return;
            }
            ++requests_;
            if (!worker::Send(worker_->socket(), message, {}, file.get()) ||
                worker::Receive(worker_->socket(), &message) != worker::Received::kMessage ||
                !worker::Send(peer_.get(), message)) {
                return;
            }
        }
    }

    std::unique_ptr<Worker> worker_;
    vcjuke::Fd peer_;
    std::thread thread_;
    std::atomic<int> requests_{0};
};

// Each request wakes a sleeping worker and then the decode thread: a process
// switch both ways, which cost more than the decoding when a playing source
// asked for every 100 ms and for its titles each second. A count, not a
// time.
TEST(NativeDecoderTest, APlayingSourceAsksItsWorkerAFewTimesASecond) {
    auto file = Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
    CountingRelay relay;  // outlives the decoder, which ends the relay
    std::atomic<bool> stop{false};
    NativeDecoder native(&stop, relay.Starter());
    ASSERT_EQ(native.Open(file.string(), {}), 0);
    // As the decode thread asks: every frame, and the titles once a second.
    int64_t frames = 0;
    for (int n; (n = native.DecodeFrame()) >= 0;) {
        if (frames / 48000 != (frames + n) / 48000) {
            native.GetIcy();
            native.GetInfo("title");
        }
        frames += n;
    }
    ASSERT_GT(frames, 2 * 48000) << "the whole file (3 s)";
    EXPECT_LE(relay.requests(), 1 + 3 * 4) << "the open, then requests for 3 s of audio";
}

struct BadInput {
    const char* name;
    std::string content;
};

// Broken and unusable files are refused with the error text; nothing crashes.
TEST(BadFiles, AreRefusedWithAClearError) {
    auto dir = Media::Get().dir();
    auto mp3 = Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
    std::vector<uint8_t> mp3Bytes = testing::ReadBytes(mp3);
    std::string junk(4096, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) >> 3);
    const BadInput inputs[] = {
        {"empty.mp3", ""},
        {"text.mp3", "this is not audio at all\n"},
        {"junk.bin", junk},
        {"header-only.wav", std::string("RIFF\x24\0\0\0WAVEfmt ", 16)},
    };
    for (const BadInput& input : inputs) {
        auto path = dir / input.name;
        std::ofstream(path, std::ios::binary) << input.content;
        auto dec = AVDecoder::Create();
        dec->Init();
        AVDecoder::Status status = dec->Open(path.string(), SourceKind::kLocalFile);
        EXPECT_EQ(status.error, AVDecoder::kCouldNotOpen) << input.name;
        EXPECT_TRUE(dec->Initialized()) << "the caller frees a decoder that did not open";
        EXPECT_EQ(dec->GetSamples().error, AVDecoder::kCouldNotDecode);
        dec->Free();
    }

    auto video = Media::Get().Make(
        "video-only.mkv",
        {"-f", "lavfi", "-t", "1", "-i", "color=c=blue:s=32x32", "-map", "1:v", "-c:v", "ffv1"});
    auto dec = AVDecoder::Create();
    dec->Init();
    EXPECT_EQ(dec->Open(video.string(), SourceKind::kLocalFile).error, AVDecoder::kCouldNotOpen);
    EXPECT_EQ(dec->Open((dir / "missing.mp3").string(), SourceKind::kLocalFile).error,
              AVDecoder::kCouldNotOpen);

    // A truncated file plays what it has and then ends.
    auto truncated = dir / "truncated.mp3";
    std::ofstream(truncated, std::ios::binary)
        .write(reinterpret_cast<const char*>(mp3Bytes.data()), mp3Bytes.size() / 3);
    auto cut = AVDecoder::Create();
    cut->Init();
    ASSERT_TRUE(cut->Open(truncated.string(), SourceKind::kLocalFile).ok());
    CollectingConsumer consumer;
    ASSERT_TRUE(cut->Stream(consumer, {}).error.empty());
    ASSERT_TRUE(consumer.WaitEnd(10s));
    EXPECT_NEAR(consumer.Blocks(), 100, 15);
}

// A file that claims a sample rate past what the bot takes from a worker is
// refused by the worker as having no usable audio, not taken for a broken
// worker's reply.
TEST(BadFiles, ASampleRatePastTheBoundIsNoUsableAudio) {
    const std::string data(20000, '\x80');
    std::string wav = "RIFF";
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    constexpr uint32_t kRate = NativeDecoder::kMaxSampleRate + 1;
    put(36 + data.size(), 4);
    wav += "WAVEfmt ";
    put(16, 4);
    put(1, 2);      // PCM
    put(1, 2);      // mono
    put(kRate, 4);  // rate
    put(kRate, 4);  // byte rate
    put(1, 2);      // block align
    put(8, 2);      // bits
    wav += "data";
    put(data.size(), 4);
    const auto path = Media::Get().dir() / "fast.wav";
    std::ofstream(path, std::ios::binary) << wav << data;

    std::atomic<bool> stop{false};
    NativeDecoder native(&stop);
    EXPECT_EQ(native.Open(path.string(), {}), NativeDecoder::kNoAudioStream);
}

TEST(Lifecycle, OperationsBeforeInitAndAfterFree) {
    auto dec = AVDecoder::Create();
    auto file = Media::Get().Make("tone.wav", {"-c:a", "pcm_s16le"});
    EXPECT_EQ(dec->Open(file.string(), SourceKind::kLocalFile).error, AVDecoder::kNotInitialized);
    EXPECT_EQ(dec->GetSamples().error, AVDecoder::kNotInitialized);
    dec->Stop();
    dec->Seek(0);
    dec->Free();
    dec->Init();
    ASSERT_TRUE(dec->Open(file.string(), SourceKind::kLocalFile).ok());
    dec->Free();
    dec->Free();
    EXPECT_FALSE(dec->Initialized());
    EXPECT_EQ(dec->Open(file.string(), SourceKind::kLocalFile).error, AVDecoder::kNotInitialized);

    CollectingConsumer consumer;
    AVDecoder::StreamResult result = dec->Stream(consumer, {});
    EXPECT_EQ(result.error, AVDecoder::kNotInitialized);
    EXPECT_EQ(result.source, nullptr);
    EXPECT_EQ(consumer.Source(), nullptr) << "nothing was taken up";
}

// Library and temporary files may only use the file protocol, so a path
// cannot make the bot fetch a URL, and a URL item cannot read local files.
TEST(ProtocolWhitelist, EachSourceKindUsesOnlyItsProtocols) {
    auto file = Media::Get().Make("tone.wav", {"-c:a", "pcm_s16le"});
    struct Case {
        std::string source;
        SourceKind kind;
        bool opens;
    };
    const Case cases[] = {
        {file.string(), SourceKind::kLocalFile, true},
        {"file:" + file.string(), SourceKind::kLocalFile, true},
        {file.string(), SourceKind::kUrl, false},
        {"file:" + file.string(), SourceKind::kUrl, false},
        {"http://127.0.0.1:1/x.mp3", SourceKind::kLocalFile, false},
        {"udp://127.0.0.1:1", SourceKind::kLocalFile, false},
        {"UDP://127.0.0.1:1", SourceKind::kUrl, false},
        {"concat:" + file.string() + "|" + file.string(), SourceKind::kUrl, false},
        {"concat:" + file.string() + "|" + file.string(), SourceKind::kLocalFile, false},
    };
    for (const Case& c : cases) {
        auto dec = AVDecoder::Create();
        dec->Init();
        EXPECT_EQ(dec->Open(c.source, c.kind).ok(), c.opens) << c.source;
        dec->Free();
    }
}

// A library file that is really a playlist must not pull in other files.
TEST(ProtocolWhitelist, LocalPlaylistCannotReadOtherFiles) {
    auto segment = Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
    auto upload = Media::Get().dir() / "upload.mp3";
    std::ofstream(upload) << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          << "#EXTINF:3,\n"
                          << segment.string() << "\n#EXT-X-ENDLIST\n";
    auto dec = AVDecoder::Create();
    dec->Init();
    if (dec->Open(upload.string(), SourceKind::kLocalFile).ok()) {
        EXPECT_NE(dec->GetSamples().error, "") << "no audio of the other file";
    }
}

}  // namespace
}  // namespace decoder
