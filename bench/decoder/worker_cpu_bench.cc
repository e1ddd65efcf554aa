// What a decoder worker costs while its source plays in real time: every
// file given plays at once, each drained one 10 ms block per 10 ms as the
// mixer drains it, and each worker's CPU time (utime + stime of
// /proc/<pid>/stat, all its threads) is read after the warm-up and at the
// end of the window. Opening is not counted.
//
// Run: worker_cpu_bench FILE... [--window=SECONDS (60)] [--warmup=SECONDS (3)]
// Output: per file "<file> audio <s> s worker-cpu <ms> ms per second of
// audio (<percent>% of a core)".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decoder/av_decoder.h"
#include "decoder/chan_info.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fields of /proc/<pid>/stat after the command name; empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The live decoder workers of this process (children of its decoder host).
std::set<pid_t> Workers() {
    std::set<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (Comm(pid) != "decoder-worker") continue;
        const std::vector<std::string> fields = StatFields(pid);
        if (fields.size() < 2 || fields[0] == "Z") continue;
        const pid_t host = std::atoi(fields[1].c_str());
        const std::vector<std::string> hostFields = StatFields(host);
        if (Comm(host) == "decoder-host" && hostFields.size() > 1 &&
            std::atoi(hostFields[1].c_str()) == ::getpid()) {
            out.insert(pid);
        }
    }
    return out;
}

// CPU seconds the process used, its ended threads included.
double CpuSeconds(pid_t pid) {
    const std::vector<std::string> f = StatFields(pid);
    if (f.size() < 13) return -1;
    return static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes one block per 10 ms, paced by the clock, and gives it back.
class Pace : public decoder::AudioConsumer {
public:
    ~Pace() override { Close(); }
    std::shared_ptr<decoder::ChanInfo> NewStream(std::shared_ptr<decoder::AVDecoder> d,
                                                 const decoder::SourceAttributes& a) override {
        source_ = std::make_shared<decoder::ChanInfo>(std::move(d), a);
        thread_ = std::thread([this] {
            auto next = Clock::now();
            while (!done_) {
                auto got = source_->In.TryReceive();
                if (got.status == vcjuke::ReceiveStatus::kClosed) break;
                if (got.status == vcjuke::ReceiveStatus::kValue) {
                    ++blocks_;
                    source_->Out.TrySend(std::move(*got.value));
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        return source_;
    }
    long Blocks() const { return blocks_.load(); }
    void Close() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (source_) {
            source_->Out.Close();
            source_->In.Close();
        }
    }

private:
    std::shared_ptr<decoder::ChanInfo> source_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<long> blocks_{0};
};

struct Played {
    std::string file;
    std::shared_ptr<decoder::AVDecoder> decoder;
    std::unique_ptr<Pace> pace;
    pid_t worker = -1;
    double cpuBefore = 0;
    long blocksBefore = 0;
};

}  // namespace

int main(int argc, char** argv) {
    double window = 60;
    double warmup = 3;
    std::vector<Played> played;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--window=")) {
            window = std::atof(arg.c_str() + 9);
        } else if (arg.starts_with("--warmup=")) {
            warmup = std::atof(arg.c_str() + 9);
        } else {
            played.emplace_back().file = arg;
        }
    }
    if (played.empty()) {
        std::fprintf(stderr, "usage: %s FILE... [--window=S] [--warmup=S]\n", argv[0]);
        return 2;
    }
    for (Played& p : played) {
        const std::set<pid_t> before = Workers();
        p.decoder = decoder::AVDecoder::Create();
        p.decoder->Init();
        if (!p.decoder->Open(p.file, decoder::SourceKind::kLocalFile).ok()) {
            std::fprintf(stderr, "%s did not open\n", p.file.c_str());
            return 1;
        }
        for (const pid_t pid : Workers()) {
            if (!before.contains(pid)) p.worker = pid;
        }
        p.pace = std::make_unique<Pace>();
        if (p.worker < 0 || !p.decoder->Stream(*p.pace, {}).error.empty()) return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    for (Played& p : played) {
        p.cpuBefore = CpuSeconds(p.worker);
        p.blocksBefore = p.pace->Blocks();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    for (Played& p : played) {
        const double cpu = CpuSeconds(p.worker) - p.cpuBefore;
        const double audio = static_cast<double>(p.pace->Blocks() - p.blocksBefore) / 100;
        if (cpu < 0 || audio <= 0) {
            std::printf("%s ended before the window's end\n", p.file.c_str());
            continue;
        }
        std::printf("%s audio %.1f s worker-cpu %.2f ms per second of audio (%.3f%% of a core)\n",
                    p.file.c_str(), audio, 1000 * cpu / audio, 100 * cpu / audio);
    }
    for (Played& p : played) {
        p.decoder->Stop();
        p.pace->Close();
    }
    return 0;
}
