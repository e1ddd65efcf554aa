// Network sources: HTTP files, ICY radio titles, the stalled-server watchdog
// with its reconnect, and raw PCM over UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "decoder/av_decoder.h"
#include "support/wait_until.h"
#include "test_support.h"
#include "util/fd.h"

namespace decoder {
namespace {

using namespace std::chrono_literals;
using testing::CollectingConsumer;
using testing::Media;
using testing::MediaServer;

std::filesystem::path Mp3() {
    return Media::Get().Make("tone44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"});
}

// The common length of both agrees, except for up to `tail` samples at its end.
bool SamePrefix(const std::vector<int16_t>& got, const std::vector<int16_t>& want,
                std::size_t tail = 0) {
    std::size_t n = std::min(got.size(), want.size());
    n = n > tail ? n - tail : 0;
    return std::equal(got.begin(), got.begin() + n, want.begin());
}

// Over HTTPS too: TLS in a worker needs no file once it decodes.
TEST(HttpSource, DecodesLikeTheFile) {
    auto file = Mp3();
    std::vector<int16_t> reference = testing::ReferencePcm(file);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        MediaServer server(Media::Get().dir(), {.tls = tls});
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(server.Url("/file/tone44.mp3"), SourceKind::kUrl).ok());
        EXPECT_NEAR(dec->Duration(), 3000, 100);
        // One connection, kept filled: no deep read-ahead.
        EXPECT_FALSE(dec->FetchedInSegments());
        CollectingConsumer consumer;
        ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
        ASSERT_TRUE(consumer.WaitEnd(20s));
        std::vector<int16_t> got = consumer.Samples();
        EXPECT_GE(got.size() + SoundData::kSamples, reference.size());
        EXPECT_TRUE(SamePrefix(got, reference));
    }
}

TEST(HttpSource, LocalFileKindRefusesUrlsAndUrlKindRefusesMissingFiles) {
    Mp3();
    MediaServer server(Media::Get().dir());
    auto dec = AVDecoder::Create();
    dec->Init();
    EXPECT_EQ(dec->Open(server.Url("/file/tone44.mp3"), SourceKind::kLocalFile).error,
              AVDecoder::kCouldNotOpen);
    EXPECT_EQ(dec->Open(server.Url("/file/nothing.mp3"), SourceKind::kUrl).error,
              AVDecoder::kCouldNotOpen);
}

// A radio stream's ICY title reaches the blocks once a second, ahead of tags.
TEST(HttpSource, IcyTitleReachesTheBlocks) {
    Mp3();
    MediaServer server(Media::Get().dir());
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(server.Url("/icy/tone44.mp3"), SourceKind::kUrl).ok());
    CollectingConsumer consumer;
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
    ASSERT_TRUE(consumer.WaitEnd(20s));
    auto meta = consumer.Metadata();
    ASSERT_FALSE(meta.empty());
    EXPECT_EQ(meta[0].block, 99u);
    EXPECT_EQ(meta[0].title, "StreamTitle='Band - Song';");
    // The metadata does not leak into the audio.
    std::vector<int16_t> reference = testing::ReferencePcm(Mp3());
    // Without a length the demuxer cannot trim the encoder's end padding, so
    // the final block may differ.
    EXPECT_TRUE(SamePrefix(consumer.Samples(), reference, SoundData::kSamples));
}

// The server sends 2 s of audio and then nothing: the watchdog aborts the
// read, the decoder waits a second, reconnects and plays on. The process log
// says so, naming a URL without its user information and speech by its
// service (its address holds the service's key).
TEST(HttpSource, StalledServerIsReconnected) {
    Mp3();
    for (const bool speech : {false, true}) {
        SCOPED_TRACE(speech ? "speech" : "URL");
        MediaServer server(Media::Get().dir());
        testing::LogCapture log;
        const std::string url = server.Url("/stall/tone44.mp3");
        const std::string opened =
            speech ? url + "?key=K3y" : "http://user:secret@" + url.substr(std::strlen("http://"));
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(opened, SourceKind::kUrl).ok());
        CollectingConsumer consumer;
        auto start = std::chrono::steady_clock::now();
        SourceAttributes attributes;
        attributes.Ephemeral = speech;
        ASSERT_TRUE(dec->Stream(consumer, attributes).error.empty());
        ASSERT_TRUE(consumer.WaitEnd(60s));
        auto elapsed = std::chrono::steady_clock::now() - start;
        const std::string named = speech ? "the speech service" : url;
        EXPECT_TRUE(log.Contains("Timeout for " + named + " retrying"));
        EXPECT_FALSE(log.Contains(speech ? "K3y" : "secret"));
        EXPECT_GE(elapsed, 4s) << "3 s without progress, then 1 s before the reconnect";
        EXPECT_LT(elapsed, 40s);
        // About 2 s before the stall plus the whole 3 s file after the reconnect.
        EXPECT_GT(consumer.Blocks(), 450u);
        EXPECT_FALSE(dec->Initialized());
    }
}

// A stop ends a source blocked on a silent server at once, not after the watchdog.
TEST(HttpSource, StopAbortsAStalledReadAtOnce) {
    Mp3();
    MediaServer server(Media::Get().dir());
    testing::LogCapture log;
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(server.Url("/stall/tone44.mp3"), SourceKind::kUrl).ok());
    CollectingConsumer consumer;
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
    ASSERT_TRUE(consumer.WaitBlocks(150, 10s));
    std::this_thread::sleep_for(800ms);  // the server's 2 s are drained; the read now waits
    auto start = std::chrono::steady_clock::now();
    dec->Stop();
    ASSERT_TRUE(consumer.WaitEnd(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(log.Contains("Timeout for"));
}

// Opening may wait longer (5 s) than a read of an open source (3 s).
TEST(HttpSource, SlowAnswerWhileOpeningIsWaitedFor) {
    Mp3();
    MediaServer server(Media::Get().dir());
    auto dec = AVDecoder::Create();
    dec->Init();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dec->Open(server.Url("/late/tone44.mp3"), SourceKind::kUrl).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(dec->GetSamples().error.empty());
}

// slow-cover.mp3: 3 s of MP3 behind a cover of 1 MiB, which makes its open
// long where the file comes slowly; made once.
std::filesystem::path SlowCoverMp3() {
    Media& media = Media::Get();
    const std::filesystem::path cover = media.PaddedJpeg("slow-cover.jpg", 1 << 20);
    return media.Make("slow-cover.mp3", {"-i", cover.string(), "-map", "0:a", "-map", "1:v", "-c:v",
                                         "copy", "-disposition:v", "attached_pic", "-c:a",
                                         "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"});
}

// An open whose head (a cover here) comes slowly but steadily takes as long
// as it needs and plays to its end, however long that is; one whose server
// falls silent midway is still ended, long before the open's ceiling.
TEST(HttpSource, AnOpenEndsWhenItsInputFallsSilentNotAfterAFixedTime) {
    const std::filesystem::path file = SlowCoverMp3();
    MediaServer server(Media::Get().dir());
    const std::size_t whole = testing::PlayToEnd(file.string(), SourceKind::kLocalFile).samples;
    ASSERT_GT(whole, 0u);
    struct Row {
        std::string query;
        bool plays;
    };
    for (const Row& row : std::vector<Row>{
             // Some 13 s to open, well past the 5 s without progress and the
             // worker's grace; it never waits 5 s for a byte.
             {"rate=81920", true},
             // A second of it, then nothing.
             {"rate=81920&stall=81920", false},
         }) {
        SCOPED_TRACE(row.query);
        const auto start = std::chrono::steady_clock::now();
        const testing::Played played =
            testing::PlayToEnd(server.Url("/drip/slow-cover.mp3?" + row.query), SourceKind::kUrl);
        EXPECT_EQ(played.opened, row.plays);
        EXPECT_EQ(played.samples, row.plays ? whole : 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 45s) << "the open's ceiling is 60 s";
    }
}

// What a decoder gives from now to the end of its input.
struct Rest {
    std::size_t samples = 0;
    int64_t last = -1;  // position of its last samples (ms)
};
Rest PlayRest(AVDecoder& dec) {
    Rest rest;
    for (;;) {
        AVDecoder::Samples s = dec.GetSamples();
        if (!s.error.empty()) return rest;
        if (s.samples.empty()) continue;
        rest.last = dec.Position();
        rest.samples += s.samples.size();
    }
}

// An 8 s HLS playlist (index.m3u8) of 1 s segments of the type ffmpeg's
// -hls_segment_type names, made once; its directory.
std::filesystem::path HlsPlaylist(const std::string& segments) {
    Media& media = Media::Get();
    const std::string dir = "hls-" + segments;
    std::filesystem::create_directories(media.dir() / dir);
    media.Make(dir + "/index.m3u8", {"-f", "lavfi", "-i", "sine=f=440:d=8:r=44100", "-map", "1:a",
                                     "-ac", "2", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                     "-hls_playlist_type", "vod", "-hls_segment_type", segments});
    return media.dir() / dir;
}

// An HLS stream seeked after its first second plays on to its end from the
// target, over HTTP and HTTPS. TS segments made by ffmpeg start at 1.4 s, so
// FFmpeg refuses a target of 0 (the seek route's for a URL item, which has
// no duration): the stream then starts again, never going on where it was
// (the mixer drops what was read ahead of a seek, which would jump); fMP4
// segments start at 0.
TEST(HlsSource, PlaysOnToItsEndAfterASeek) {
    Media& media = Media::Get();
    struct Row {
        const char* segments;  // ffmpeg's -hls_segment_type
        int64_t targetMs;
        // What may be missing from the rest, or come on top of it.
        int64_t lessMs, moreMs;
    };
    const std::vector<Row> rows = {
        // Read again up to the target (an AAC frame is 23 ms).
        {"fmp4", 0, 50, 50},
        {"fmp4", 5000, 50, 50},
        // FFmpeg lands on the TS packet of several frames that holds the target.
        {"mpegts", 5000, 50, 1000},
        // Started again.
        {"mpegts", 0, 50, 50},
    };
    for (const char* segments : {"fmp4", "mpegts"}) {
        const std::filesystem::path dir = HlsPlaylist(segments);
        Rest all;  // played without a seek: where it ends
        for (const bool tls : {false, true}) {
            MediaServer server(dir, {.tls = tls});
            if (all.samples == 0) {
                auto whole = AVDecoder::Create();
                whole->Init();
                ASSERT_TRUE(whole->Open(server.Url("/file/index.m3u8"), SourceKind::kUrl).ok());
                all = PlayRest(*whole);
                whole->Free();
                ASSERT_GT(all.samples, 7u * 96000);
            }
            for (const Row& row : rows) {
                if (std::string_view(row.segments) != segments) continue;
                SCOPED_TRACE(std::string(tls ? "https " : "http ") + segments + " to " +
                             std::to_string(row.targetMs) + " ms");
                auto dec = AVDecoder::Create();
                dec->Init();
                ASSERT_TRUE(dec->Open(server.Url("/file/index.m3u8"), SourceKind::kUrl).ok());
                EXPECT_TRUE(dec->FetchedInSegments());
                std::size_t pulled = 0;
                while (pulled < 96000) {
                    AVDecoder::Samples s = dec->GetSamples();
                    ASSERT_TRUE(s.error.empty());
                    pulled += s.samples.size();
                }
                EXPECT_TRUE(dec->Seek(row.targetMs * 1000));
                const Rest rest = PlayRest(*dec);
                dec->Free();
                if (rest.samples == 0) {
                    ADD_FAILURE() << "the play ended at the seek";
                    continue;
                }
                EXPECT_NEAR(rest.last, all.last, 30) << "to its end";
                // From 0 the whole stream plays again (TS positions start at 1.4 s).
                const double restMs = row.targetMs == 0
                                          ? static_cast<double>(all.samples) / 96
                                          : static_cast<double>(all.last - row.targetMs);
                const double playedMs = static_cast<double>(rest.samples) / 96;
                EXPECT_GE(playedMs, restMs - row.lessMs);
                EXPECT_LE(playedMs, restMs + row.moreMs);
            }
        }
    }
}

// A seek that must open its source again (a radio, which cannot seek; an
// HLS playlist of TS segments, whose start FFmpeg refuses). Where the server
// serves it again, it plays anew from its start. Where it no longer does (an
// error status, as for an expired signed address, a connection closed
// unanswered, or one never answered), the seek fails and the source plays
// on from where it was: nothing is lost but what FFmpeg drops of the frame
// it was parsing, and nothing plays twice.
TEST(NetworkSource, ASeekThatOpensTheSourceAgainNeverCostsIt) {
    // Long enough that 3 s into it a seek to 0 lies outside what FFmpeg
    // keeps of the stream.
    Media::Get().Make("radio.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=20", "-map", "1:a", "-ac",
                                    "2", "-c:a", "libmp3lame", "-b:a", "320k"});
    MediaServer radio(Media::Get().dir());
    MediaServer hls(HlsPlaylist("mpegts"));
    struct Row {
        MediaServer* server;
        std::string path;
        bool servedAgain;
    };
    std::vector<Row> rows;
    for (const char* later : {"", "503", "403", "drop", "hang"}) {
        const std::string query = *later ? std::string("?later=") + later : "?again";
        rows.push_back({&radio, "/icy/radio.mp3" + query, !*later});
        rows.push_back({&hls, "/file/index.m3u8" + query, !*later});
    }
    // One AAC or MP3 frame, resampled to 48 kHz stereo.
    constexpr std::size_t kFrameSamples = 2 * 1152 * 48 / 44 + 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string url = row.server->Url(row.path);
        const std::size_t whole = testing::PlayToEnd(url + "&whole", SourceKind::kUrl).samples;
        ASSERT_GT(whole, 4u * 96000);
        auto dec = AVDecoder::Create();
        dec->Init();
        ASSERT_TRUE(dec->Open(url, SourceKind::kUrl).ok());
        std::size_t pulled = 0;
        while (pulled < 3 * 96000) {
            AVDecoder::Samples s = dec->GetSamples();
            ASSERT_TRUE(s.error.empty());
            pulled += s.samples.size();
        }
        const auto asked = [&] {
            const std::vector<std::string> paths = row.server->Requests();
            return std::count(paths.begin(), paths.end(), row.path);
        };
        ASSERT_TRUE(vcjuke::testing::WaitUntil([&] { return asked() == 1; }, 30s));
        EXPECT_EQ(dec->Seek(0), row.servedAgain);
        EXPECT_EQ(dec->Seeks(), row.servedAgain ? 1u : 0u);
        // The seek did ask for the source again.
        EXPECT_TRUE(vcjuke::testing::WaitUntil([&] { return asked() == 2; }, 30s));
        const std::size_t rest = PlayRest(*dec).samples;
        dec->Free();
        const std::size_t heard = row.servedAgain ? rest : pulled + rest;
        EXPECT_LE(heard, whole) << "nothing plays twice";
        EXPECT_GE(heard + kFrameSamples, whole) << "nothing is lost";
    }
}

// A seek that opens its source again waits for it as an open does: as long
// as bytes keep coming (here a head of 1 MiB at 80 KiB a second, some 13 s),
// and the source then plays anew from its start.
TEST(NetworkSource, ASeekWaitsForASlowOpenThatKeepsProgressing) {
    const std::filesystem::path file = SlowCoverMp3();
    MediaServer server(Media::Get().dir());
    const std::size_t whole = testing::PlayToEnd(file.string(), SourceKind::kLocalFile).samples;
    ASSERT_GT(whole, 96000u);
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(server.Url("/drip/slow-cover.mp3?rate=81920"), SourceKind::kUrl).ok());
    EXPECT_FALSE(testing::Pull(*dec, 48000).empty());
    EXPECT_TRUE(dec->Seek(0));
    EXPECT_EQ(dec->Seeks(), 1u);
    EXPECT_EQ(PlayRest(*dec).samples, whole);
    dec->Free();
}

// A port that is free now (for the raw UDP source to bind).
int FreeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sends datagrams to `address` (IPv4 or IPv6) at `port`; to a group
// through the loopback interface.
class UdpSender {
public:
    explicit UdpSender(int port, const char* address = "127.0.0.1") {
        sockaddr_in6 v6{};
        if (::inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            std::memcpy(&to_, &v6, sizeof v6);
            size_ = sizeof v6;
        } else {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &v4.sin_addr);
            std::memcpy(&to_, &v4, sizeof v4);
            size_ = sizeof v4;
            if (IN_MULTICAST(ntohl(v4.sin_addr.s_addr))) {
                in_addr loopback{htonl(INADDR_LOOPBACK)};
                fd_ = vcjuke::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
                ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
            }
        }
        if (!fd_.valid()) fd_ = vcjuke::Fd(::socket(to_.ss_family, SOCK_DGRAM, 0));
    }

    void Send(const int16_t* samples, std::size_t count) {
        ::sendto(fd_.get(), samples, count * sizeof(int16_t), 0,
                 reinterpret_cast<const sockaddr*>(&to_), size_);
    }

private:
    vcjuke::Fd fd_;
    sockaddr_storage to_{};
    socklen_t size_ = 0;
};

// "udp://" sources are raw 48 kHz stereo s16le whatever the sender meant,
// sent to an address, to a name the bot resolves, to an IPv6 address, to
// the local address asked for, or to a group.
TEST(UdpSource, RawPcmIsPassedThrough) {
    struct Row {
        const char* host;   // of the source
        const char* query;  // of the source
        const char* to;     // where the datagrams are sent (a group: through lo)
    };
    for (const Row& row :
         {Row{"127.0.0.1", "", "127.0.0.1"}, Row{"localhost", "", "127.0.0.1"},
          Row{"[::1]", "", "::1"}, Row{"127.0.0.1", "?localaddr=127.0.0.1", "127.0.0.1"},
          Row{"239.255.83.17", "?localaddr=127.0.0.1", "239.255.83.17"}}) {
        SCOPED_TRACE(std::string(row.host) + row.query);
        const int port = FreeUdpPort();
        constexpr int kFrames = 48000 * 2;  // 2 s
        std::vector<int16_t> sent(kFrames * 2);
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<int16_t>(i * 37 % 65536);

        // Opening binds the port; what is sent from then on waits in the socket.
        auto dec = AVDecoder::Create();
        dec->Init();
        const std::string source =
            std::string("udp://") + row.host + ":" + std::to_string(port) + row.query;
        if (!dec->Open(source, SourceKind::kUrl).ok()) {
            ADD_FAILURE() << source << " did not open";
            continue;
        }
        EXPECT_EQ(dec->Samplerate(), 48000);
        EXPECT_EQ(dec->Channels(), 2);
        std::atomic<bool> done{false};
        std::thread sender([&] {
            UdpSender to(port, row.to);
            constexpr std::size_t kChunk = 960;  // 10 ms per datagram
            for (std::size_t off = 0; off < sent.size() && !done; off += kChunk) {
                to.Send(sent.data() + off, kChunk);
                std::this_thread::sleep_for(2ms);
            }
        });

        CollectingConsumer consumer;
        ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());
        EXPECT_TRUE(consumer.WaitBlocks(190, 10s));
        dec->Stop();
        done = true;
        sender.join();
        ASSERT_TRUE(consumer.WaitEnd(5s));
        std::vector<int16_t> got = consumer.Samples();
        ASSERT_GE(got.size(), 190u * SoundData::kSamples);
        EXPECT_TRUE(SamePrefix(got, sent));
    }
}

// A raw stream that falls silent is reconnected by the watchdog, as a
// stalled server is, and plays on once datagrams come again.
TEST(UdpSource, SilenceIsReconnectedAndPlaysOn) {
    const int port = FreeUdpPort();
    const std::string source = "udp://127.0.0.1:" + std::to_string(port);
    testing::LogCapture log;
    auto dec = AVDecoder::Create();
    dec->Init();
    ASSERT_TRUE(dec->Open(source, SourceKind::kUrl).ok());
    CollectingConsumer consumer;
    ASSERT_TRUE(dec->Stream(consumer, {}).error.empty());

    std::atomic<bool> sending{true};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        UdpSender to(port);
        const std::vector<int16_t> chunk(960, 1000);  // 10 ms
        while (!done) {
            if (sending) to.Send(chunk.data(), chunk.size());
            std::this_thread::sleep_for(5ms);
        }
    });
    const bool first = consumer.WaitBlocks(100, 10s);
    sending = false;
    const bool retried = vcjuke::testing::WaitUntil(
        [&] { return log.Contains("Timeout for " + source + " retrying"); }, 20s);
    const std::size_t before = consumer.Blocks();
    sending = true;
    const bool again = consumer.WaitBlocks(before + 100, 20s);
    dec->Stop();
    done = true;
    sender.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(again) << "no samples after the reconnect";
    EXPECT_TRUE(consumer.WaitEnd(5s));
}

}  // namespace
}  // namespace decoder
