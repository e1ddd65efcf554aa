// Ensemble patches: ApplyPatchFiles throughput and peak memory on large ELF64 pairs, and the
// shipped size beside other deltas on real releases.
//
//   hwpatch_ensemble_bench --benchmark_filter=Apply      10 and 100 MB synthetic ELF64 pairs
//   hwpatch_ensemble_bench --benchmark_filter=Shipped    real releases (from the test cache)
//   hwpatch_ensemble_bench --benchmark_filter=Large      a 143 MB real pair beside xdelta3, zstd
//   hwpatch_ensemble_bench --benchmark_filter=Oversized  crafted patches beside a real one
//
// The synthetic pairs are ELF64 x86-64 executables whose code is random bytes with calls between
// functions; the new version inserts a function every 500 and changes every 97th, so calls
// across the insertions change their displacements (what a rebuilt program looks like).
// Counters: bytes_per_second (of the new file, ApplyPatchStreams in memory), peak_mb (peak
// resident memory of `hwpatch-tool apply-patch`), patch_bytes. Shipped: the ensemble patch, the
// method-0 byte diff in one LZMA2 section, `xdelta3 -9` and `zstd -19 --long=27 --patch-from`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ensemble_writer.h"
#include "hwpatch/byte_diff.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"
#include "oversized_patches.h"

namespace {

using hwpatch::bench::Bytes;
using hwpatch::bench::PairFiles;

struct Function {
    uint32_t size;
    uint64_t seed;
    std::vector<std::pair<uint32_t, uint32_t>> calls;  // (offset, callee index)
};

constexpr uint64_t kTextOffset = 0x1000;
constexpr uint64_t kBase = 0x400000;

void put(Bytes& b, size_t at, uint64_t value, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

Bytes buildElf(const std::vector<Function>& functions) {
    std::vector<uint64_t> starts;
    uint64_t text = 0;
    for (const Function& f : functions) {
        starts.push_back(text);
        text += (f.size + 15) & ~15u;
    }
    const char names[] = "\0.text\0.shstrtab";
    const uint64_t strings = kTextOffset + text;
    const uint64_t table = (strings + sizeof(names) + 7) & ~7ull;
    Bytes b(table + 3 * 64, 0);
    std::memcpy(b.data(),
                "\x7F"
                "ELF\x02\x01\x01",
                7);
    put(b, 16, 2, 2), put(b, 18, 62, 2), put(b, 20, 1, 4), put(b, 24, kBase + kTextOffset, 8);
    put(b, 32, 64, 8), put(b, 40, table, 8), put(b, 52, 64, 2), put(b, 54, 56, 2);
    put(b, 56, 1, 2), put(b, 58, 64, 2), put(b, 60, 3, 2), put(b, 62, 2, 2);
    put(b, 64, 1, 4), put(b, 68, 5, 4), put(b, 80, kBase, 8), put(b, 88, kBase, 8);
    put(b, 96, b.size(), 8), put(b, 104, b.size(), 8), put(b, 112, 0x1000, 8);
    for (size_t i = 0; i < functions.size(); ++i) {
        const Function& f = functions[i];
        std::mt19937_64 rng(f.seed);
        uint8_t* body = b.data() + kTextOffset + starts[i];
        for (uint32_t k = 0; k < f.size; ++k) body[k] = static_cast<uint8_t>(rng() % 200 + 16);
        for (const auto& [offset, callee] : f.calls) {
            const uint64_t site = starts[i] + offset;
            body[offset] = 0xE8;
            put(b, kTextOffset + site + 1, starts[callee] - (site + 5), 4);
        }
    }
    std::memcpy(b.data() + strings, names, sizeof(names));
    const size_t s1 = table + 64, s2 = table + 128;
    put(b, s1, 1, 4), put(b, s1 + 4, 1, 4), put(b, s1 + 8, 6, 8),
        put(b, s1 + 16, kBase + kTextOffset, 8);
    put(b, s1 + 24, kTextOffset, 8), put(b, s1 + 32, text, 8);
    put(b, s2, 7, 4), put(b, s2 + 4, 3, 4), put(b, s2 + 24, strings, 8),
        put(b, s2 + 32, sizeof(names), 8);
    return b;
}

using hwpatch::bench::Pair;

Pair makeSyntheticPair(int megabytes) {
    std::mt19937_64 rng(9);
    std::vector<Function> functions;
    for (uint64_t total = 0; total < (uint64_t(megabytes) << 20);) {
        Function f{static_cast<uint32_t>(64 + rng() % 4000), rng(), {}};
        total += f.size;
        functions.push_back(std::move(f));
    }
    for (Function& f : functions)
        for (uint32_t at = 8; at + 5 < f.size; at += 24 + rng() % 64)
            f.calls.push_back({at, static_cast<uint32_t>(rng() % functions.size())});
    std::vector<Function> newer;
    std::vector<uint32_t> moved(functions.size());
    for (size_t i = 0; i < functions.size(); ++i) {
        if (i % 500 == 250) newer.push_back({static_cast<uint32_t>(64 + rng() % 4000), rng(), {}});
        moved[i] = static_cast<uint32_t>(newer.size());
        newer.push_back(functions[i]);
        if (i % 97 == 0) newer.back().seed ^= 1;
    }
    for (Function& f : newer)
        for (auto& call : f.calls) call.second = moved[call.second];
    return Pair{buildElf(functions), buildElf(newer)};
}

const Pair& syntheticPair(int megabytes) {
    return hwpatch::bench::CachedPair(megabytes, makeSyntheticPair);
}

Bytes ensemblePatch(const Bytes& oldData, const Bytes& newData, bool pickSmallest) {
    hwpatch::tool::EnsembleOptions options;
    options.pickSmallest = pickSmallest;
    options.alignLabels = pickSmallest;
    hwpatch::OutputBuffer patch;
    std::string error;
    if (!hwpatch::tool::WriteEnsemblePatch(oldData.data(), oldData.size(), newData.data(),
                                           newData.size(), options, patch, nullptr, error))
        std::abort();
    return Bytes(patch.data(), patch.data() + patch.length());
}

void BM_ApplyPatch(benchmark::State& state) {
    const Pair& p = syntheticPair(static_cast<int>(state.range(0)));
    const Bytes patch = ensemblePatch(p.oldData, p.newData, false);
    for (auto _ : state) {
        hwpatch::OutputBuffer out;
        if (hwpatch::ApplyPatchStreams(hwpatch::InputCursor(p.oldData.data(), p.oldData.size()),
                                       hwpatch::InputCursor(patch.data(), patch.size()),
                                       out) != hwpatch::PATCH_OK ||
            out.length() != p.newData.size())
            std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.newData.size()));
    const PairFiles files(p.oldData, p.newData);
    hwpatch::bench::writeFile(files.path("patch"), patch);
    state.counters["patch_bytes"] = double(patch.size());
    state.counters["peak_mb"] = hwpatch::bench::toolPeakMegabytes(
        {"apply-patch", files.path("old"), files.path("patch"), files.path("out")});
}

struct RealPair {
    const char* platform;
};
const RealPair kReal[] = {
    {"linux-x64-glibc"}, {"linux-arm-glibc"}, {"win32-ia32"}, {"win32-x64"}, {"darwin-x64"}};

// The cache of real executables that the fetch scripts fill.
std::string realExecutable(const std::string& name) {
    if (const char* set = std::getenv("HWPATCH_REAL_EXECUTABLES"))
        return std::string(set) + "/" + name;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"))
        return std::string(cache) + "/hwpatch-executables/" + name;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.cache/hwpatch-executables/" + name;
}

void BM_Shipped(benchmark::State& state) {
    const std::string base =
        realExecutable(std::string("parcel-watcher-") + kReal[state.range(0)].platform + "-");
    const Bytes oldData = hwpatch::bench::readFile(base + "2.4.1.node");
    const Bytes newData = hwpatch::bench::readFile(base + "2.5.0.node");
    if (oldData.empty() || newData.empty()) {
        state.SkipWithError("real executables not in the cache (scripts/install-deps.sh)");
        return;
    }
    state.SetLabel(kReal[state.range(0)].platform);
    Bytes patch;
    for (auto _ : state) patch = ensemblePatch(oldData, newData, true);
    hwpatch::OutputBuffer diff, plain;
    hwpatch::InputCursor o(oldData.data(), oldData.size()), n(newData.data(), newData.size());
    if (!hwpatch::CreateDiff(o, n, diff, false, 0) ||
        !hwpatch::EncodeLzma2Section(diff.data(), diff.length(), plain))
        std::abort();
    const PairFiles files(oldData, newData);
    state.counters["new_bytes"] = double(newData.size());
    state.counters["ensemble_bytes"] = double(patch.size());
    state.counters["plain_lzma2_bytes"] = double(plain.length());
    state.counters["xdelta3_bytes"] = hwpatch::bench::xdelta3Bytes(files);
    state.counters["zstd_bytes"] = hwpatch::bench::zstdBytes(files);
}

// A large real pair: the @next/swc-linux-x64-gnu native module of 15.5.0 and 15.5.1 (about
// 143 MB each; fetch_large_pair.sh). The patch keeps its element; applying it is timed and
// measured beside decoding the same pair with `xdelta3 -d` and `zstd -d --patch-from`, each a
// process of its own. Counters: *_s wall seconds, *_peak_mb peak resident memory (whole process,
// the old file's mapped or read pages included), *_bytes delta sizes.
void BM_LargeRealPair(benchmark::State& state) {
    const Bytes oldData =
        hwpatch::bench::readFile(realExecutable("next-swc-linux-x64-gnu-15.5.0.node"));
    const Bytes newData =
        hwpatch::bench::readFile(realExecutable("next-swc-linux-x64-gnu-15.5.1.node"));
    if (oldData.empty() || newData.empty()) {
        state.SkipWithError("large pair not in the cache (bench/hwpatch/fetch_large_pair.sh)");
        return;
    }
    const PairFiles files(oldData, newData);
    const std::string oldPath = files.path("old"), newPath = files.path("new");
    const auto made = hwpatch::bench::runTool(
        {"make-patch", oldPath, newPath, files.path("patch"), "--keep-elements"});
    const auto xdelta3 = hwpatch::bench::runProgram(
        "xdelta3", {"-9", "-e", "-f", "-s", oldPath, newPath, files.path("x.vcdiff")});
    const auto zstd = hwpatch::bench::runProgram(
        "zstd", {"-q", "-f", "-19", "--long=28", "--patch-from=" + oldPath, newPath, "-o",
                 files.path("z.zst")});
    if (!made.ok || !xdelta3.ok || !zstd.ok) {
        state.SkipWithError("a delta could not be made");
        return;
    }
    hwpatch::bench::ToolRun applied;
    for (auto _ : state)
        applied = hwpatch::bench::runTool(
            {"apply-patch", oldPath, files.path("patch"), files.path("out")});
    const auto xdelta3Decoded = hwpatch::bench::runProgram(
        "xdelta3", {"-d", "-f", "-s", oldPath, files.path("x.vcdiff"), files.path("x.out")});
    const auto zstdDecoded = hwpatch::bench::runProgram(
        "zstd", {"-q", "-d", "-f", "--long=28", "--patch-from=" + oldPath, files.path("z.zst"),
                 "-o", files.path("z.out")});
    for (const char* out : {"out", "x.out", "z.out"})
        if (hwpatch::bench::readFile(files.path(out)) != newData) {
            state.SkipWithError((std::string(out) + " differs from the new file").c_str());
            return;
        }
    state.counters["new_bytes"] = double(newData.size());
    state.counters["make_s"] = made.wallSeconds;
    state.counters["apply_s"] = applied.wallSeconds;
    state.counters["apply_peak_mb"] = applied.peakMegabytes;
    state.counters["ensemble_bytes"] = double(hwpatch::bench::fileSize(files.path("patch")));
    state.counters["xdelta3_d_s"] = xdelta3Decoded.wallSeconds;
    state.counters["xdelta3_d_peak_mb"] = xdelta3Decoded.peakMegabytes;
    state.counters["xdelta3_bytes"] = double(hwpatch::bench::fileSize(files.path("x.vcdiff")));
    state.counters["zstd_d_s"] = zstdDecoded.wallSeconds;
    state.counters["zstd_d_peak_mb"] = zstdDecoded.peakMegabytes;
    state.counters["zstd_bytes"] = double(hwpatch::bench::fileSize(files.path("z.zst")));
}

// Patches whose sections declare far more than they can use (oversized_patches.h), applied to
// the old file of a real pair beside that pair's own patch: the esbuild.exe of @esbuild/win32-x64
// 0.27.3 and 0.27.4 (fetch_esbuild_pair.sh), else the PE32+ module of @parcel/watcher. Each
// apply is `hwpatch-tool apply-patch` in a process of its own. Counters: real_s and
// real_peak_mb for the real patch; for each crafted patch its *_s, *_peak_mb and *_bytes, and
// the ratios *_time_ratio and *_peak_ratio to the real apply; real_bytes.
void BM_OversizedPatches(benchmark::State& state) {
    std::string oldPath = realExecutable("esbuild-win32-x64-0.27.3.exe");
    std::string newPath = realExecutable("esbuild-win32-x64-0.27.4.exe");
    state.SetLabel("esbuild.exe 0.27.3 -> 0.27.4");
    if (hwpatch::bench::fileSize(oldPath) == 0 || hwpatch::bench::fileSize(newPath) == 0) {
        oldPath = realExecutable("parcel-watcher-win32-x64-2.4.1.node");
        newPath = realExecutable("parcel-watcher-win32-x64-2.5.0.node");
        state.SetLabel("parcel-watcher win32-x64 2.4.1 -> 2.5.0");
    }
    const Bytes oldData = hwpatch::bench::readFile(oldPath);
    const Bytes newData = hwpatch::bench::readFile(newPath);
    if (oldData.empty() || newData.empty()) {
        state.SkipWithError("real executables not in the cache (scripts/install-deps.sh)");
        return;
    }
    const PairFiles files(oldData, newData);
    if (!hwpatch::bench::runTool(
             {"make-patch", files.path("old"), files.path("new"), files.path("real")})
             .ok) {
        state.SkipWithError("the real patch could not be made");
        return;
    }
    using Writer = bool (*)(const uint8_t*, uint64_t, uint64_t, hwpatch::OutputBuffer&);
    const struct {
        const char* name;
        Writer write;
        uint64_t size;
    } crafted[] = {
        {"sections_3x1g", hwpatch::tool::WriteOversizedSectionsPatch, 1ull << 30},
        {"sections_3x256m", hwpatch::tool::WriteOversizedSectionsPatch, 256ull << 20},
        {"body_1g", hwpatch::tool::WriteOversizedBodyPatch, 1ull << 30},
    };
    for (const auto& c : crafted) {
        hwpatch::OutputBuffer patch;
        if (!c.write(oldData.data(), oldData.size(), c.size, patch)) std::abort();
        hwpatch::bench::writeFile(files.path(c.name),
                                  Bytes(patch.data(), patch.data() + patch.length()));
        state.counters[std::string(c.name) + "_bytes"] = double(patch.length());
    }
    hwpatch::bench::ToolRun real;
    for (auto _ : state)
        real = hwpatch::bench::runTool(
            {"apply-patch", files.path("old"), files.path("real"), files.path("out")});
    if (!real.ok || hwpatch::bench::readFile(files.path("out")) != newData) {
        state.SkipWithError("the real patch did not apply");
        return;
    }
    state.counters["real_bytes"] = double(hwpatch::bench::fileSize(files.path("real")));
    state.counters["real_s"] = real.wallSeconds;
    state.counters["real_peak_mb"] = real.peakMegabytes;
    for (const auto& c : crafted) {
        const hwpatch::bench::ToolRun run = hwpatch::bench::runTool(
            {"apply-patch", files.path("old"), files.path(c.name), files.path("out")});
        if (run.exitStatus != 1) {  // 0: applied; other: not a refusal
            state.SkipWithError((std::string(c.name) + " was not refused").c_str());
            return;
        }
        const std::string name = c.name;
        state.counters[name + "_s"] = run.wallSeconds;
        state.counters[name + "_peak_mb"] = run.peakMegabytes;
        state.counters[name + "_time_ratio"] = run.wallSeconds / real.wallSeconds;
        state.counters[name + "_peak_ratio"] = run.peakMegabytes / real.peakMegabytes;
    }
}

BENCHMARK(BM_ApplyPatch)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shipped)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargeRealPair)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OversizedPatches)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return hwpatch::bench::RunBenchmarks(argc, argv);
}
