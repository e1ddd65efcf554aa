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
[[maybe_unused]] ::testing::Environment* const kMediaServerAllowed =
    ::testing::AddGlobalTestEnvironment(new MediaServerAllowed);
}  // namespace

void Ffmpeg(const std::vector<std::string>& args) {
    if (!vcjuke::testing::RunFfmpeg(args))
        throw std::runtime_error("ffmpeg failed: " + args.back());
}

std::vector<uint8_t> ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    raw += ".ref.s16";
    if (!fs::exists(raw)) {
        Ffmpeg({"-i", media.string(), "-f", "s16le", "-ar", "48000", "-ac", "2", raw.string()});
    }
    return ReadSamples(raw);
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
    fs::path in = input.empty() ? Source() : fs::path(input);
    std::lock_guard lock(mutex_);
    fs::path out = dir() / name;
    if (!fs::exists(out)) {
        std::vector<std::string> all = {"-i", in.string()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(out.string());
        Ffmpeg(all);
    }
    return out;
}

MediaServer::MediaServer(const fs::path& dir, bool tls) : tls_(tls) {
    std::vector<std::string> args = {(fs::path(DECODER_TEST_DIR) / "media_server.py").string(),
                                     dir.string()};
    if (tls) {
        const fs::path pem = dir / "media-server.pem";
        const vcjuke::testing::ShellResult made = vcjuke::testing::RunShell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -keyout '" +
                pem.string() + "' -out '" + pem.string() + ".crt' " + "&& cat '" + pem.string() +
                ".crt' >> '" + pem.string() + "'",
            true);
        if (made.status != 0) throw std::runtime_error("openssl: " + made.output);
        args.push_back(pem.string());
    }
    // The server's first line is its port.
    auto port = std::make_shared<std::promise<int>>();
    auto first = std::make_shared<std::once_flag>();
    vcjuke::ChildStartResult started = vcjuke::ChildProcess::Start({
        .program = "python3",
        .args = std::move(args),
        .stdout_output = vcjuke::ChildOutput::Lines([port, first](std::string_view line) {
            std::call_once(*first, [&] { port->set_value(std::atoi(std::string(line).c_str())); });
        }),
    });
    if (!started.process) throw std::runtime_error("media server: " + started.message);
    process_ = std::move(started.process);
    std::future<int> answer = port->get_future();
    if (answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        port_ = answer.get();
    if (port_ <= 0) throw std::runtime_error("media server did not start");
}

std::string MediaServer::Url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

CollectingConsumer::~CollectingConsumer() {
    if (source_) {
        source_->Out.Close();
        source_->In.Close();
    }
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ChanInfo> CollectingConsumer::NewStream(std::shared_ptr<AVDecoder> decoder,
                                                        const SourceAttributes& attributes) {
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
            pace = pace_;
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        std::optional<Block> block = source_->In.ReceiveFor(std::chrono::milliseconds(50));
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
                meta_.push_back({blocks_, data.Title.value_or("")});
                data.HasMeta = false;
            }
            ++blocks_;
            changed_.notify_all();
        }
        source_->Out.Send(std::move(taken));
    }
}

bool CollectingConsumer::WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

bool CollectingConsumer::WaitBlocks(std::size_t blocks, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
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

void CollectingConsumer::Pause(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
}

LogCapture::LogCapture() {
    auto shared = shared_;
    SetProcessLog([shared](std::string_view line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    SetProcessLog({});
}

std::vector<std::string> LogCapture::Lines() {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

bool LogCapture::Contains(const std::string& text) {
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace decoder::testing
