// Helpers for the decoder tests: media made by the ffmpeg CLI, a loopback
// media server, and a consumer that drains a source like the
// mixer does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/av_decoder.h"
#include "support/temp_dir.h"
#include "util/child_process.h"

namespace decoder::testing {

// Runs ffmpeg quietly with the given arguments (output overwritten); throws on failure.
void Ffmpeg(const std::vector<std::string>& args);

std::vector<int16_t> ReadSamples(const std::filesystem::path& file);
std::vector<uint8_t> ReadBytes(const std::filesystem::path& file);

// `ffmpeg -i X -f s16le -ar 48000 -ac 2` of a file.
std::vector<int16_t> ReferencePcm(const std::filesystem::path& media);

// Media shared by the tests of one process, made on first use.
class Media {
public:
    static Media& Get();
    std::filesystem::path dir() const { return dir_.path(); }
    // A 3 s two-tone stereo WAV (44.1 kHz) all other files are encoded from.
    std::filesystem::path Source();
    // Encodes Source() with the ffmpeg arguments into `name` once.
    std::filesystem::path Make(const std::string& name, const std::vector<std::string>& args,
                               const std::string& input = "");
    // A tiny JPEG padded to `bytes`: a cover that costs only its size.
    std::filesystem::path PaddedJpeg(const std::string& name, std::uint64_t bytes);
    // A FLAC of 25 s of noise behind two cover pictures, JPEGs of noise of
    // 15 and 14 MiB (some 25 MB of pixels each), made once.
    std::filesystem::path PicturesFlac();

private:
    Media() = default;
    vcjuke::testing::TempDir dir_{"decoder-test"};
    std::mutex mutex_;
};

// Pulls samples until at least `frames` stereo frames are decoded, or what
// there is before an error.
std::vector<int16_t> Pull(AVDecoder& dec, std::size_t frames);

// Opens `source` and decodes it to its end.
struct Played {
    bool opened = false;
    std::size_t samples = 0;
};
Played PlayToEnd(const std::string& source, SourceKind kind);

// A small HTTP server (python3) on a loopback address serving a directory:
//   /file/NAME  the file; /icy/NAME  the file with ICY metadata "Band - Song";
//   /stall/NAME first request: the first 32 KiB then silence; later: the file;
//   /late/NAME  the file after 3.5 s without an answer;
//   /drip/NAME?rate=R[&stall=S]  the file at R bytes a second (only its first
//               S bytes, then silence);
//   /pause/NAME?at=N  the first N bytes of the file, the rest 1 s later;
//   /flip/NAME?first=OTHER  first request: the file OTHER; later: NAME;
//   /grow/NAME[?reloads=END]  a playlist as a live one, its K-th request
//               listing its first 3 + 2K segments (the end once all are
//               listed); with END, its reloads end as /END/ ends them;
//   /close/NAME the file with "Connection: close" and neither a length nor
//               chunks; /short/NAME the same with its length stated and its
//               last line unsent.
// With the query "later=HOW", only the first request of a path and query is
// answered so; later ones get the status HOW, are closed unanswered
// ("drop"), never answered ("hang"), or answered with the file's bytes at 8
// a second ("drip"), for 120 s.
// It notes the path of every request.
class MediaServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // HTTPS with a certificate made by openssl for the address, which
        // no one trusts (the decoder does not check certificates).
        bool tls = false;
    };

    explicit MediaServer(const std::filesystem::path& dir) : MediaServer(dir, Options{}) {}
    MediaServer(const std::filesystem::path& dir, const Options& options);
    std::string Url(const std::string& path) const;
    // The path (and query) of each request so far, in the order they came.
    std::vector<std::string> Requests() const;

private:
    struct Requested {
        std::mutex mutex;
        std::vector<std::string> paths;
    };
    std::shared_ptr<Requested> requested_ = std::make_shared<Requested>();
    std::unique_ptr<vcjuke::ChildProcess> process_;
    std::string base_;
    int port_ = 0;
};

// Drains a source on its own thread as the mixer would and keeps the samples.
class CollectingConsumer : public AudioConsumer {
public:
    struct Meta {
        std::size_t block;
        std::string title;
    };

    ~CollectingConsumer() override;

    std::shared_ptr<ChanInfo> NewStream(std::shared_ptr<AVDecoder> decoder,
                                        const SourceAttributes& attributes) override;

    // True once the source's In was closed and drained.
    bool WaitEnd(std::chrono::milliseconds timeout);
    // Waits until at least `blocks` blocks arrived.
    bool WaitBlocks(std::size_t blocks, std::chrono::milliseconds timeout);

    std::vector<int16_t> Samples();
    std::vector<int64_t> Positions();
    std::vector<Meta> Metadata();
    std::size_t Blocks();
    std::shared_ptr<ChanInfo> Source() { return source_; }
    // Pauses draining (the decoder then fills its read-ahead and waits).
    void Pause(bool paused);
    // Waits this long after each block taken.
    void SetPace(std::chrono::microseconds perBlock);

private:
    void Drain();

    std::shared_ptr<ChanInfo> source_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int16_t> samples_;
    std::vector<int64_t> positions_;
    std::vector<Meta> meta_;
    std::size_t blocks_ = 0;
    bool ended_ = false;
    bool paused_ = false;
    std::chrono::microseconds pace_{0};
};

// Collects process-log lines for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines();
    bool Contains(const std::string& text);

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace decoder::testing
