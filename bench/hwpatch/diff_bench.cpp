// Byte-diff throughput, peak memory and shipped size.
//
//   hwpatch_bench                               all sizes (1, 10, 100 MB)
//   hwpatch_bench --benchmark_filter='/1(/|$)'  only the 1 MB pair
//
// The pairs are built from the shared libraries on this machine (old) and a copy with scattered
// small edits, shifted blocks and insertions (new), as a new build of a program looks to a
// binary diff. Counters: bytes_per_second (of new data), peak_mb (peak resident memory of one
// operation run by hwpatch-tool, less the tool's own baseline), for ApplyDiff also the whole-file
// apply as users run it (tool_cpu_ms: CPU time of `hwpatch-tool apply-diff` reading and writing the
// files, tool_mb_per_s: new bytes per CPU second of it, tool_start_ms: the tool's start and end
// alone; the time column is the in-memory ApplyDiff only), and for Shipped: the sizes of our
// method-0 diff in an LZMA2 section (the form packed executables and ensemble patches ship) and of
// `xdelta3 -9 -e -s` and `zstd -19 --long=27 --patch-from` on the same pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hwpatch/byte_diff.h"
#include "hwpatch/lzma2_section.h"

namespace {

using hwpatch::bench::Bytes;
using hwpatch::bench::PairFiles;
using hwpatch::bench::readFile;
using hwpatch::bench::toolPeakMegabytes;
using hwpatch::bench::writeFile;
namespace fs = std::filesystem;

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

using hwpatch::bench::Pair;

const Pair& pair(int megabytes) {
    return hwpatch::bench::CachedPair(megabytes, [](int size) {
        Pair p;
        p.oldData = machineBytes(size_t(size) << 20);
        p.newData = editedCopy(p.oldData);
        return p;
    });
}

hwpatch::OutputBuffer createDiff(const Pair& p, int method) {
    hwpatch::InputCursor o(p.oldData.data(), p.oldData.size()),
        n(p.newData.data(), p.newData.size());
    hwpatch::OutputBuffer diff;
    if (!hwpatch::CreateDiff(o, n, diff, false, method)) std::abort();
    return diff;
}

void BM_CreateDiff(benchmark::State& state) {
    const Pair& p = pair(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(createDiff(p, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.newData.size()));
    const PairFiles files(p.oldData, p.newData);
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
    const PairFiles files(p.oldData, p.newData);
    writeFile(files.path("diff"), Bytes(diff.data(), diff.data() + diff.length()));
    const std::vector<std::string> tool{"apply-diff", files.path("old"), files.path("diff"),
                                        files.path("out")};
    state.counters["peak_mb"] = toolPeakMegabytes(tool);
    // The whole-file apply as users run it: best of three, new bytes per CPU second.
    auto bestCpu = [](const std::vector<std::string>& args) {
        double best = 0;
        for (int run = 0; run < 3; ++run) {
            const hwpatch::bench::ToolRun used = hwpatch::bench::runTool(args);
            if (used.ok && (best == 0 || used.cpuSeconds < best)) best = used.cpuSeconds;
        }
        return best;
    };
    const double best = bestCpu(tool);
    state.counters["tool_cpu_ms"] = best * 1e3;
    // The tool's start and end alone (a trivial command).
    state.counters["tool_start_ms"] = bestCpu({"crc", "/dev/null"}) * 1e3;
    state.counters["tool_mb_per_s"] = best > 0 ? double(p.newData.size()) / best / 1e6 : -1;
}

void BM_Shipped(benchmark::State& state) {
    const Pair& p = pair(static_cast<int>(state.range(0)));
    const PairFiles files(p.oldData, p.newData);
    uint64_t ours = 0;
    for (auto _ : state) {
        const hwpatch::OutputBuffer raw = createDiff(p, 0);
        hwpatch::OutputBuffer shipped;
        if (!hwpatch::EncodeLzma2Section(raw.data(), raw.length(), shipped)) std::abort();
        ours = shipped.length();
    }
    state.counters["new_bytes"] = double(p.newData.size());
    state.counters["hwpatch_bytes"] = double(ours);
    state.counters["xdelta3_bytes"] = hwpatch::bench::xdelta3Bytes(files);
    state.counters["zstd_bytes"] = hwpatch::bench::zstdBytes(files);
}

BENCHMARK(BM_CreateDiff)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApplyDiff)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shipped)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return hwpatch::bench::RunBenchmarks(argc, argv);
}
