// Decode and resample a 60 s MP3 (44.1 kHz stereo, 128 kbit/s) to 48 kHz
// stereo s16, as a multiple of real time per core, beside the ffmpeg CLI
// doing the same conversion of the same file. The MP3 is made by the ffmpeg
// CLI at first run into a temporary directory. Also what a source's worker
// costs to start: a URL source's open to its first samples, and 256 local
// sources opened, decoded a frame and ended (each ends its worker).
//
// Run: decoder_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "decoder/av_decoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kAudioSeconds = 60.0;  // length of File()

int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test files, made once per run and removed at exit.
class Mp3File {
public:
    explicit Mp3File(const std::string& seconds) {
        std::string pattern = (fs::temp_directory_path() / "decoder-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        path_ = dir_ / "music.mp3";
        int rc = Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                      "aevalsrc=exprs='0.3*sin(440*2*PI*t)*sin(3*t)+0.1*(random(0)-0.5)|"
                      "0.3*sin(554*2*PI*t)*cos(2*t)+0.1*(random(1)-0.5)':s=44100:d=" +
                          seconds,
                      "-c:a", "libmp3lame", "-b:a", "128k", path_.string()});
        if (rc != 0) throw std::runtime_error("ffmpeg could not make the test file");
    }
    ~Mp3File() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_;
    fs::path path_;
};

const Mp3File& File() {
    static Mp3File file("60");
    return file;
}

// A tenth of a second: what the CLI costs besides the conversion itself.
const Mp3File& TinyFile() {
    static Mp3File file("0.1");
    return file;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

void Report(benchmark::State& state, double cpuSeconds) {
    state.counters["x_realtime"] = kAudioSeconds * state.iterations() / cpuSeconds;
    state.counters["core_percent_per_stream"] =
        100.0 * cpuSeconds / (kAudioSeconds * state.iterations());
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Times `decode` on a freshly opened decoder of the test file per iteration,
// counting the process's CPU time (decode threads included) less what
// `decode` returns: CPU seconds spent on work that is not decoding.
template <class Decode>
void TimeDecodes(benchmark::State& state, Decode decode) {
    const std::string path = File().path().string();
    double cpu = 0;
    for (auto _ : state) {
        double start = ProcessCpuSeconds();
        auto dec = decoder::AVDecoder::Create();
        dec->Init();
        if (!dec->Open(path, decoder::SourceKind::kLocalFile).ok()) {
            state.SkipWithError("open failed");
            return;
        }
        const double excluded = decode(*dec);
        double used = ProcessCpuSeconds() - start - excluded;
        cpu += used;
        state.SetIterationTime(used);
    }
    Report(state, cpu);
}

// Our path without threads: open, then pull every frame through GetSamples.
void BM_DecodeResample(benchmark::State& state) {
    TimeDecodes(state, [](decoder::AVDecoder& dec) {
        std::size_t samples = 0;
        for (;;) {
            decoder::AVDecoder::Samples s = dec.GetSamples();
            if (!s.error.empty()) break;
            samples += s.samples.size();
        }
        dec.Free();
        benchmark::DoNotOptimize(samples);
        return 0.0;
    });
}
BENCHMARK(BM_DecodeResample)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The playback path: the decode thread cuts 10 ms blocks and passes them
// through the block queues to a consumer that treats them as the mixer does:
// every tick it takes the blocks of 100 ms that are ready, without waiting,
// and hands them back in one batch. Its ticks come every 100 µs rather than
// every 100 ms, so the decoder runs as fast as it can yet wakes, as in the
// bot, once per tick when it is ahead. The consumer's thread (the mixer's
// share) is not counted: the figure is the decode thread's CPU.
class MixerPaced : public decoder::AudioConsumer {
public:
    static constexpr int kBlocksPerTick = 10;

    std::shared_ptr<decoder::ChanInfo> NewStream(std::shared_ptr<decoder::AVDecoder> d,
                                                 const decoder::SourceAttributes& a) override {
        source_ = std::make_shared<decoder::ChanInfo>(std::move(d), a);
        return source_;
    }
    std::size_t DrainAll() {
        std::size_t blocks = 0;
        std::vector<decoder::Block> used;
        used.reserve(kBlocksPerTick);
        for (bool open = true; open;) {
            for (int i = 0; i < kBlocksPerTick; ++i) {
                auto polled = source_->In.TryReceive();
                if (!polled.value) {
                    open = polled.status != vcjuke::ReceiveStatus::kClosed;
                    break;
                }
                if (*polled.value) used.push_back(std::move(*polled.value));
            }
            blocks += used.size();
            source_->Out.SendAll(used);
            used.clear();
            if (open) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return blocks;
    }

private:
    std::shared_ptr<decoder::ChanInfo> source_;
};

void BM_StreamBlocks(benchmark::State& state) {
    TimeDecodes(state, [](decoder::AVDecoder& dec) {
        MixerPaced consumer;
        dec.Stream(consumer, {});
        const double start = ThreadCpuSeconds();
        benchmark::DoNotOptimize(consumer.DrainAll());
        return ThreadCpuSeconds() - start;
    });
}
BENCHMARK(BM_StreamBlocks)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same conversion by the ffmpeg CLI, counted as the child's CPU time
// (process start included; BM_FfmpegCliStartOnly shows that share).
void FfmpegCli(benchmark::State& state, const std::string& path, bool report) {
    double cpu = 0;
    for (auto _ : state) {
        double start = ChildrenCpuSeconds();
        int rc = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ar",
                      "48000", "-ac", "2", "-y", "/dev/null"});
        if (rc != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        double used = ChildrenCpuSeconds() - start;
        cpu += used;
        state.SetIterationTime(used);
    }
    if (report) Report(state, cpu);
}

void BM_FfmpegCli(benchmark::State& state) {
    FfmpegCli(state, File().path().string(), true);
}
BENCHMARK(BM_FfmpegCli)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FfmpegCliStartOnly(benchmark::State& state) {
    FfmpegCli(state, TinyFile().path().string(), false);
}
BENCHMARK(BM_FfmpegCliStartOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Serves File() over HTTP/1.0 on 127.0.0.1 to every request, one thread
// per connection, until the process ends.
class FileServer {
public:
    static FileServer& Get() {
        static FileServer* const server = new FileServer();
        return *server;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/music.mp3"; }

private:
    FileServer() {
        std::ifstream in(File().path(), std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), {});
        answer_ = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no server socket");
        }
        port_ = ntohs(address.sin_port);
        std::thread([this] {
            for (;;) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                std::thread([this, client] { Answer(client); }).detach();
            }
        }).detach();
    }
    void Answer(int client) {
        char request[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, request, sizeof request, 0);
            if (n <= 0) break;
            head.append(request, static_cast<std::size_t>(n));
        }
        for (std::size_t sent = 0; sent < answer_.size();) {
            const ssize_t n =
                ::send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
};

// A URL source's start as playing one starts it: open (a new worker, its
// fetch proxy, the request through it) to the first samples.
void BM_WorkerStartUrl(benchmark::State& state) {
    vcjuke::MutableConfig().FetchAllowedNetworks = {"127.0.0.1/32"};
    const std::string url = FileServer::Get().Url();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto dec = decoder::AVDecoder::Create();
        dec->Init();
        if (!dec->Open(url, decoder::SourceKind::kUrl).ok() || !dec->GetSamples().error.empty()) {
            state.SkipWithError("the URL did not play");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        dec->Free();
    }
}
BENCHMARK(BM_WorkerStartUrl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// 256 local sources one after another, each opened, decoded a frame and
// freed, which kills its worker: the wall time of all 256.
void BM_WorkerKills256(benchmark::State& state) {
    const std::string path = File().path().string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 256; ++i) {
            auto dec = decoder::AVDecoder::Create();
            dec->Init();
            if (!dec->Open(path, decoder::SourceKind::kLocalFile).ok() ||
                !dec->GetSamples().error.empty()) {
                state.SkipWithError("the file did not play");
                return;
            }
            dec->Free();
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_WorkerKills256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
