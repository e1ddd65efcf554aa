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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block_drain.h"
#include "decoder/av_decoder.h"

namespace {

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

// CPU seconds the process used, its ended threads included.
double CpuSeconds(pid_t pid) {
    const std::vector<std::string> f = StatFields(pid);
    if (f.size() < 13) return -1;
    return static_cast<double>(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Played {
    std::string file;
    std::shared_ptr<decoder::AVDecoder> decoder;
    std::unique_ptr<bench::BlockDrain> pace;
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
        p.decoder = decoder::AVDecoder::Create();
        p.decoder->Init();
        if (!p.decoder->Open(p.file, decoder::SourceKind::kLocalFile).ok()) {
            std::fprintf(stderr, "%s did not open\n", p.file.c_str());
            return 1;
        }
        p.worker = p.decoder->WorkerPid();
        p.pace = std::make_unique<bench::BlockDrain>(bench::BlockDrain::Pace::kRealTime);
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
