#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/config.h"
#include "decoder/process_log.h"
#include "support/ffmpeg.h"
#include "support/shell.h"

namespace decoder::testing {
namespace fs = std::filesystem;

namespace {
// The media server listens on 127.0.0.1, which URL sources may reach only
// when allowed; other loopback addresses stay refused. Set once the tests
// run: the configuration record is not made yet at static initialisation.
class MediaServerAllowed : public ::testing::Environment {
    void SetUp() override { vcjuke::MutableConfig().FetchAllowedNetworks = {"127.0.0.1/32"}; }
};
// The initialiser does the work, by registering the environment before main; GoogleTest then owns
// the object and runs SetUp ahead of the first test.
[[maybe_unused]] ::testing::Environment* const kMediaServerAllowed =
    ::testing::AddGlobalTestEnvironment(new MediaServerAllowed);
}  // namespace

// The error names the last argument, which callers make the output path, so the list must not be
// empty.
void Ffmpeg(const std::vector<std::string>& args) {
    if (!vcjuke::testing::RunFfmpeg(args))
        throw std::runtime_error("ffmpeg failed: " + args.back());
}

std::vector<uint8_t> ReadBytes(const fs::path& file) {
    // In one read: files of tens of MB are served many times over.
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    std::vector<uint8_t> bytes(fs::file_size(file, error));
    // A read that comes up short yields an empty vector, not a partly filled one.
    if (error || !in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return {};
    return bytes;
}

// Joins byte pairs, low byte first, whatever the host's byte order: 0x34 0x12 becomes 0x1234, and
// 0xFF 0xFF becomes -1. An odd last byte is dropped, so 5 bytes give 2 samples.
std::vector<int16_t> ReadSamples(const fs::path& file) {
    std::vector<uint8_t> bytes = ReadBytes(file);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return samples;
}

std::vector<int16_t> ReferencePcm(const fs::path& media) {
    fs::path raw = media;
    // Appends to the whole name and keeps the extension, so tone.wav and tone.mp3 get separate
    // references. The result is reused while it exists, even if the media file changes later.
    raw += ".ref.s16";
    if (!fs::exists(raw)) {
        Ffmpeg({"-i", media.string(), "-f", "s16le", "-ar", "48000", "-ac", "2", raw.string()});
    }
    return ReadSamples(raw);
}

std::vector<int16_t> Pull(AVDecoder& dec, std::size_t frames) {
    std::vector<int16_t> out;
    // Samples are interleaved stereo, so 100 frames are 200 values. The last chunk is kept whole,
    // so the result can be longer than asked.
    while (out.size() < frames * 2) {
        AVDecoder::Samples s = dec.GetSamples();
        if (!s.error.empty()) break;
        out.insert(out.end(), s.samples.begin(), s.samples.end());
    }
    return out;
}

Media& Media::Get() {
    static Media media;
    return media;
}

fs::path Media::Source() {
    std::lock_guard lock(mutex_);
    fs::path wav = dir() / "source.wav";
    if (!fs::exists(wav)) {
        Ffmpeg({"-f", "lavfi", "-i",
                "aevalsrc=exprs='0.6*sin(440*2*PI*t)|0.4*sin(660*2*PI*t+1)':s=44100:d=3", "-c:a",
                "pcm_s16le", wav.string()});
    }
    return wav;
}

fs::path Media::Make(const std::string& name, const std::vector<std::string>& args,
                     const std::string& input) {
    // Source() takes mutex_ itself and the mutex is not recursive, so this must come before the
    // lock below.
    fs::path in = input.empty() ? Source() : fs::path(input);
    std::lock_guard lock(mutex_);
    fs::path out = dir() / name;
    // Only the name decides reuse: a second call with the same name and other arguments returns
    // the first file.
    if (!fs::exists(out)) {
        // This file is always input 0, so an input added in args is number 1; that is why callers
        // with a lavfi source pass "-map 1:a".
        std::vector<std::string> all = {"-i", in.string()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out.string());
        Ffmpeg(all);
    }
    return out;
}

fs::path Media::PaddedJpeg(const std::string& name, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    const fs::path jpeg = dir() / "dot.jpg";
    if (!fs::exists(jpeg)) {
        Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", jpeg.string()});
    }
    // Copied afresh on each call, so a name can be reused with another size. Growing the file
    // appends zero bytes after the JPEG; a size below the JPEG's own would cut it.
    fs::copy_file(jpeg, dir() / name, fs::copy_options::overwrite_existing);
    fs::resize_file(dir() / name, bytes);
    return dir() / name;
}

fs::path Media::PicturesFlac() {
    std::lock_guard lock(mutex_);
    const fs::path flac = dir() / "pictures.flac";
    if (fs::exists(flac)) return flac;
    // Noise compresses to a size that varies a little from run to run: the
    // sides leave the pictures some 200 KiB above 29 MiB in all.
    const auto noise = [&](const std::string& name, int side) {
        const fs::path jpeg = dir() / name;
        // One rgb24 frame takes side * side * 3 bytes, 25,579,200 for side 2920. The single-frame
        // limit is what ends the read from the endless device.
        Ffmpeg({"-f", "rawvideo", "-pixel_format", "rgb24", "-video_size",
                std::to_string(side) + "x" + std::to_string(side), "-i", "/dev/urandom",
                "-frames:v", "1", "-q:v", "1", "-pix_fmt", "yuvj444p", jpeg.string()});
        return jpeg.string();
    };
    // Both pictures are made while this argument list is built, before the outer ffmpeg starts.
    // Copying the video streams keeps the JPEGs at their encoded size.
    Ffmpeg({"-f",
            "lavfi",
            "-i",
            "anoisesrc=d=25:c=pink:a=0.3",
            "-i",
            noise("picture15.jpg", 2920),
            "-i",
            noise("picture14.jpg", 2800),
            "-map",
            "0:a",
            "-map",
            "1:v",
            "-map",
            "2:v",
            "-c:v",
            "copy",
            "-disposition:v",
            "attached_pic",
            "-ac",
            "2",
            "-c:a",
            "flac",
            flac.string()});
    return flac;
}

// Any error ends the loop, so a normal end and a failure midway look alike; callers must judge by
// the count. It counts single values, two per stereo frame.
Played PlayToEnd(const std::string& source, SourceKind kind) {
    auto dec = AVDecoder::Create();
    dec->Init();
    Played played;
    played.opened = dec->Open(source, kind).ok();
    while (played.opened) {
        AVDecoder::Samples s = dec->GetSamples();
        if (!s.error.empty()) break;
        played.samples += s.samples.size();
    }
    dec->Free();
    return played;
}

MediaServer::MediaServer(const fs::path& dir, const Options& options) {
    std::vector<std::string> args = {(fs::path(DECODER_TEST_DIR) / "media_server.py").string(),
                                     dir.string(), "--host", options.address};
    if (options.tls) {
        const fs::path cert = dir / ("server-" + options.address + ".crt");
        const fs::path key = dir / ("server-" + options.address + ".key");
        // Shared by all servers in the process, so two being constructed at once cannot both find
        // the certificate absent and write the same files.
        static std::mutex certificates;
        std::lock_guard lock(certificates);
        if (!fs::exists(cert) &&
            vcjuke::testing::RunShell("openssl req -x509 -newkey ec -pkeyopt "
                                      "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                                      options.address + "' -keyout '" + key.string() + "' -out '" +
                                      cert.string() + "' 2>/dev/null")
                    .status != 0) {
            throw std::runtime_error("openssl could not make a certificate");
        }
        args.insert(args.end(), {"--tls", cert.string(), key.string()});
    }
    base_ = (options.tls ? "https://" : "http://") + options.address + ":";
    // The server's first line is its port.
    auto port = std::make_shared<std::promise<int>>();
    // The callback holds shared pointers to the promise, the flag and the request list, so it
    // stays valid after this constructor's locals are gone.
    auto first = std::make_shared<std::once_flag>();
    vcjuke::ChildStartResult started = vcjuke::ChildProcess::Start({
        .program = "python3",
        .args = std::move(args),
        .stdout_output = vcjuke::ChildOutput::Lines(
            [port, first, requested = requested_](std::string_view line) {
                bool wasPort = false;
                // A promise can be set only once, so just the first line goes there. Text that is
                // no number becomes 0, which the port check below rejects.
                std::call_once(*first, [&] {
                    port->set_value(std::atoi(std::string(line).c_str()));
                    wasPort = true;
                });
                if (wasPort) return;
                std::lock_guard lock(requested->mutex);
                requested->paths.emplace_back(line);
            }),
    });
    if (!started.process) throw std::runtime_error("media server: " + started.message);
    process_ = std::move(started.process);
    std::future<int> answer = port->get_future();
    if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        port_ = answer.get();
    if (port_ <= 0) throw std::runtime_error("media server did not start");
}

// The path needs its own leading slash. An empty one gives just the scheme, address and port, from
// which a test can parse the port.
std::string MediaServer::Url(const std::string& path) const {
    return base_ + std::to_string(port_) + path;
}

std::vector<std::string> MediaServer::Requests() const {
    std::lock_guard lock(requested_->mutex);
    return requested_->paths;
}

// The order matters: unpause, close both queues, then join. The thread uses the members, so it
// must finish before they are destroyed.
CollectingConsumer::~CollectingConsumer() {
    Pause(false);  // a paused drain would never see its source close
    if (source_) {
        source_->Out.Close();
        source_->In.Close();
    }
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ChanInfo> CollectingConsumer::NewStream(std::shared_ptr<AVDecoder> decoder,
                                                        const SourceAttributes& attributes) {
    // Set before the thread starts, because Drain reads source_ without the lock. A consumer takes
    // one stream only: assigning over a thread that is still joinable terminates the process.
    source_ = std::make_shared<ChanInfo>(std::move(decoder), attributes);
    thread_ = std::thread(&CollectingConsumer::Drain, this);
    return source_;
}

void CollectingConsumer::Drain() {
    for (;;) {
        std::chrono::microseconds pace;
        {
            std::unique_lock lock(mutex_);
            if (paused_) {
                changed_.wait_for(lock, std::chrono::milliseconds(20));
                continue;
            }
            // Copied so that the sleep below runs without the lock and the test can still pause or
            // query. Sleeping before each take bounds the rate: at 10 ms, 500 blocks need at least
            // 5 s.
            pace = pace_;
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        std::optional<Block> block = source_->In.ReceiveFor(std::chrono::milliseconds(50));
        // An empty receive alone may just mean a slow decoder. The 50 ms limit also lets the loop
        // notice a pause.
        if (!block && source_->In.Closed()) {
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
            return;
        }
        if (!block) continue;
        Block taken = std::move(*block);
        SoundData& data = *taken;
        {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), data.Bytes.begin(), data.Bytes.end());
            positions_.push_back(data.Position);
            if (data.HasMeta) {
                // Uses the count before this block is added, so the 100th block is recorded as 99.
                // The flag is cleared because the block goes back for reuse.
                meta_.push_back({blocks_, data.Title.value_or("")});
                data.HasMeta = false;
            }
            ++blocks_;
            changed_.notify_all();
        }
        // Returns the block to the decoder, which waits once it has no empty ones left. Sent
        // outside the lock so that waiting here cannot block the test's queries.
        source_->Out.Send(std::move(taken));
    }
}

bool CollectingConsumer::WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

bool CollectingConsumer::WaitBlocks(std::size_t blocks, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The end of the source also wakes the wait, so asking for 200 blocks of a source that ended
    // at 150 returns false at once, without using up the timeout.
    return changed_.wait_for(lock, timeout, [&] { return blocks_ >= blocks || ended_; }) &&
           blocks_ >= blocks;
}

std::vector<int16_t> CollectingConsumer::Samples() {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<int64_t> CollectingConsumer::Positions() {
    std::lock_guard lock(mutex_);
    return positions_;
}

std::vector<CollectingConsumer::Meta> CollectingConsumer::Metadata() {
    std::lock_guard lock(mutex_);
    return meta_;
}

std::size_t CollectingConsumer::Blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
}

void CollectingConsumer::SetPace(std::chrono::microseconds perBlock) {
    std::lock_guard lock(mutex_);
    pace_ = perBlock;
}

// A block whose take has already begun still arrives after pausing, so the count can rise by one
// more.
void CollectingConsumer::Pause(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
}

LogCapture::LogCapture() {
    // The log function captures this copy, not the object, so the lines it writes to outlive the
    // capture if a call is still running.
    auto shared = shared_;
    SetProcessLog([shared](std::string_view line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    // Installs an empty function and does not restore an earlier one, so captures should not
    // overlap.
    SetProcessLog({});
}

std::vector<std::string> LogCapture::Lines() {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

bool LogCapture::Contains(const std::string& text) {
    // Searches a copy, so logging can go on meanwhile. The text must lie within one line.
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace decoder::testing
