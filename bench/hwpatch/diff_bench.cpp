// Byte-diff throughput, peak memory and shipped size.
//
//   hwpatch_bench                               all sizes (1, 10, 100 MB)
//   hwpatch_bench --benchmark_filter='/1(/|$)'  only the 1 MB pair
//
// The pairs are built from the shared libraries on this machine (old) and a copy with scattered
// small edits, shifted blocks and insertions (new), as a new build of a program looks to a
// binary diff. Counters: bytes_per_second (of new data), peak_mb (peak resident memory of one
// operation run by hwpatch-tool, less the tool's own baseline), and for Shipped: the sizes of our
// method-0 diff in an LZMA2 section (the form packed executables and ensemble patches ship) and of
// `xdelta3 -9 -e -s` and `zstd -19 --long=27 --patch-from` on the same pair.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hwpatch/byte_diff.h"
#include "hwpatch/lzma2_section.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
}

Bytes machineBytes(size_t size) {
    std::vector<std::string> files;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.is_regular_file(ec) && entry.file_size(ec) > 4096)
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    Bytes out;
    out.reserve(size);
    for (const std::string& f : files) {
        const Bytes data = readFile(f);
        out.insert(out.end(), data.begin(),
                   data.begin() + std::min(data.size(), size - out.size()));
        if (out.size() >= size) break;
    }
    std::mt19937_64 rng(1);
    while (out.size() < size) out.push_back(static_cast<uint8_t>(rng()));
    return out;
}

// A "rebuilt" version: every 4 KiB on average a few bytes change (addresses, constants), every
// 256 KiB a block of up to 2 KiB is inserted or dropped.
Bytes editedCopy(const Bytes& old) {
    std::mt19937_64 rng(2);
    Bytes out;
    out.reserve(old.size() + old.size() / 64);
    size_t i = 0;
    while (i < old.size()) {
        const size_t run = std::min(old.size() - i, size_t(1 + rng() % 8192));
        out.insert(out.end(), old.begin() + i, old.begin() + i + run);
        i += run;
        for (int k = 0; k < 4 && !out.empty(); ++k)
            out[out.size() - 1 - rng() % std::min<size_t>(out.size(), 64)] += 1;
        if (rng() % 64 == 0) {
            if (rng() % 2) {
                for (size_t k = rng() % 2048; k; --k) out.push_back(static_cast<uint8_t>(rng()));
            } else {
                i += std::min(old.size() - i, size_t(rng() % 2048));
            }
        }
    }
    return out;
}

struct Pair {
    Bytes oldData, newData;
};

const Pair& pair(int megabytes) {
    static std::map<int, Pair> cache;
    auto it = cache.find(megabytes);
    if (it == cache.end()) {
        Pair p;
        p.oldData = machineBytes(size_t(megabytes) << 20);
        p.newData = editedCopy(p.oldData);
        it = cache.emplace(megabytes, std::move(p)).first;
    }
    return it->second;
}

hwpatch::OutputBuffer createDiff(const Pair& p, int method) {
    hwpatch::InputCursor o(p.oldData.data(), p.oldData.size()),
        n(p.newData.data(), p.newData.size());
    hwpatch::OutputBuffer diff;
    if (!hwpatch::CreateDiff(o, n, diff, false, method)) std::abort();
    return diff;
}

// Peak memory is measured on hwpatch-tool runs. A process keeps the peak of the image it was
// forked from across exec, so the runs are started by a helper forked before any test data
// exists; the peak of a trivial command is subtracted.
class ToolRunner {
public:
    void start() {
        int requests[2], replies[2];
        if (pipe(requests) != 0 || pipe(replies) != 0) std::abort();
        if (fork() == 0) {
            close(requests[1]);
            close(replies[0]);
            serve(requests[0], replies[1]);
            _exit(0);
        }
        close(requests[0]);
        close(replies[1]);
        requestFd_ = requests[1];
        replyFd_ = replies[0];
    }

    // Peak resident kilobytes of `hwpatch-tool args...`, or -1 when it failed.
    long peakKilobytes(const std::vector<std::string>& args) {
        std::string message;
        for (const std::string& a : args) message += a + '\0';
        const uint32_t length = static_cast<uint32_t>(message.size());
        long reply = -1;
        if (write(requestFd_, &length, sizeof(length)) != sizeof(length) ||
            write(requestFd_, message.data(), length) != static_cast<ssize_t>(length) ||
            read(replyFd_, &reply, sizeof(reply)) != sizeof(reply))
            return -1;
        return reply;
    }

private:
    static void serve(int in, int out) {
        uint32_t length = 0;
        while (read(in, &length, sizeof(length)) == sizeof(length)) {
            std::string message(length, '\0');
            if (read(in, message.data(), length) != static_cast<ssize_t>(length)) return;
            std::vector<std::string> args{HWPATCH_TOOL};
            for (size_t start = 0, end; (end = message.find('\0', start)) != std::string::npos;
                 start = end + 1)
                args.push_back(message.substr(start, end - start));
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                if (!freopen("/dev/null", "w", stdout)) _exit(127);
                execv(HWPATCH_TOOL, argv.data());
                _exit(127);
            }
            int status = 0;
            struct rusage usage {};
            wait4(pid, &status, 0, &usage);
            const long reply = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
            if (write(out, &reply, sizeof(reply)) != sizeof(reply)) return;
        }
    }

    int requestFd_ = -1;
    int replyFd_ = -1;
};

ToolRunner toolRunner;

double toolPeakMegabytes(const std::vector<std::string>& args) {
    const long base = toolRunner.peakKilobytes({"crc", "/dev/null"});
    const long used = toolRunner.peakKilobytes(args);
    return used < 0 || base < 0 ? -1 : double(used - base) / 1024.0;
}

// The pair as files in a fresh directory, removed with the object.
struct PairFiles {
    explicit PairFiles(const Pair& p)
        : dir((fs::temp_directory_path() / ("hwpatch-bench-" + std::to_string(getpid())))
                  .string()) {
        fs::create_directories(dir);
        writeFile(dir + "/old", p.oldData);
        writeFile(dir + "/new", p.newData);
    }
    ~PairFiles() { fs::remove_all(dir); }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

void BM_CreateDiff(benchmark::State& state) {
    const Pair& p = pair(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(createDiff(p, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.newData.size()));
    const PairFiles files(p);
    state.counters["peak_mb"] =
        toolPeakMegabytes({"diff", files.path("old"), files.path("new"), files.path("diff")});
}

void BM_ApplyDiff(benchmark::State& state) {
    const Pair& p = pair(static_cast<int>(state.range(0)));
    const hwpatch::OutputBuffer diff = createDiff(p, 0);
    auto apply = [&] {
        hwpatch::InputCursor old(p.oldData.data(), p.oldData.size()), d(diff.data(), diff.length());
        hwpatch::OutputBuffer out;
        if (!hwpatch::ApplyDiff(old, d, out, false) || out.length() != p.newData.size())
            std::abort();
        return out;
    };
    for (auto _ : state) benchmark::DoNotOptimize(apply());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.newData.size()));
    const PairFiles files(p);
    writeFile(files.path("diff"), Bytes(diff.data(), diff.data() + diff.length()));
    state.counters["peak_mb"] =
        toolPeakMegabytes({"apply-diff", files.path("old"), files.path("diff"), files.path("out")});
}

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void BM_Shipped(benchmark::State& state) {
    const Pair& p = pair(static_cast<int>(state.range(0)));
    const PairFiles files(p);
    const std::string& dir = files.dir;
    uint64_t ours = 0;
    for (auto _ : state) {
        const hwpatch::OutputBuffer raw = createDiff(p, 0);
        hwpatch::OutputBuffer shipped;
        if (!hwpatch::EncodeLzma2Section(raw.data(), raw.length(), shipped)) std::abort();
        ours = shipped.length();
    }
    const std::string q = "'" + dir + "/";
    const int x = std::system(
        ("xdelta3 -9 -e -f -s " + q + "old' " + q + "new' " + q + "x.vcdiff' 2>/dev/null").c_str());
    const int z = std::system(("zstd -q -f -19 --long=27 --patch-from=" + q + "old' " + q +
                               "new' -o " + q + "z.zst' 2>/dev/null")
                                  .c_str());
    state.counters["new_bytes"] = double(p.newData.size());
    state.counters["hwpatch_bytes"] = double(ours);
    state.counters["xdelta3_bytes"] = x == 0 ? double(fileSize(dir + "/x.vcdiff")) : -1;
    state.counters["zstd_bytes"] = z == 0 ? double(fileSize(dir + "/z.zst")) : -1;
}

BENCHMARK(BM_CreateDiff)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApplyDiff)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shipped)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    toolRunner.start();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
