/*
 * Measures external programs and prepares the files they work on. Runs of the patch tool and of
 * other named programs go through one shared child runner, which has to be started before the
 * first of them, and their raw results become times, megabytes and exit codes. The two size
 * comparisons bypass that runner and use the shell, reading the old and new files that a PairFiles
 * object has put on disk.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "child_runner.h"

namespace hwpatch::bench {
namespace {

namespace fs = std::filesystem;

// Peak memory is measured on hwpatch-tool runs, started by a runner made before any test data
// exists; the peak of a trivial command is subtracted.
std::unique_ptr<tool::ChildRunner> toolRunner;

// Runs `program args...` with its standard output discarded.
tool::ChildRun runChild(const std::string& program, const std::vector<std::string>& args) {
    if (!toolRunner) return tool::ChildRun{};
    return toolRunner->run(program, args, {/*outputPath=*/"/dev/null", /*errorPath=*/""});
}

// -1 when the run failed.
long peakKilobytes(const std::vector<std::string>& args) {
    const tool::ChildRun run = runChild(HWPATCH_TOOL, args);
    // A run that started but exited with an error gives no peak, since it may have stopped before
    // its memory use was at its highest.
    return run.started && run.exitStatus == 0 ? run.peakKilobytes : -1;
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& args) {
    return runProgram(HWPATCH_TOOL, args);
}

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args) {
    const tool::ChildRun run = runChild(program, args);
    if (!run.started) return ToolRun{};
    return ToolRun{run.exitStatus == 0, run.cpuSeconds, run.wallSeconds, run.peakKilobytes / 1024.0,
                   run.exitStatus};
}

double toolPeakMegabytes(const std::vector<std::string>& args) {
    // The baseline is measured anew on each call, with the same tool on empty input. With a base
    // of 3072 KB and a use of 11264 KB the result is 8.0.
    const long base = peakKilobytes({"crc", "/dev/null"});
    const long used = peakKilobytes(args);
    return used < 0 || base < 0 ? -1 : double(used - base) / 1024.0;
}

const Pair& CachedPair(int megabytes, const std::function<Pair(int)>& make) {
    static std::map<int, Pair> cache;
    auto it = cache.find(megabytes);
    // The size alone is the key, so `make` is not called for a size already held, even if it would
    // build another pair. Later insertions leave returned references valid, as std::map does not
    // move its elements.
    if (it == cache.end()) it = cache.emplace(megabytes, make(megabytes)).first;
    return it->second;
}

void startToolRunner() {
    toolRunner = std::make_unique<tool::ChildRunner>();
    if (!toolRunner->ok()) std::abort();  // no figure could be measured
}

int RunBenchmarks(int argc, char** argv) {
    startToolRunner();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
}

uint64_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // An unreadable or missing file counts as 0 bytes, the same as an empty one.
    return ec ? 0 : size;
}

PairFiles::PairFiles(const Bytes& oldData, const Bytes& newData)
    : dir((fs::temp_directory_path() / ("hwpatch-bench-" + std::to_string(getpid()))).string()) {
    // The name depends only on the process id, so only one PairFiles may live at a time in a
    // process: a second would overwrite the files, and the first destructor would remove them for
    // both.
    fs::create_directories(dir);
    writeFile(dir + "/old", oldData);
    writeFile(dir + "/new", newData);
}

PairFiles::~PairFiles() {
    fs::remove_all(dir);
}

double xdelta3Bytes(const PairFiles& files) {
    const std::string q = "'" + files.dir + "/";
    const int x = std::system(
        ("xdelta3 -9 -e -f -s " + q + "old' " + q + "new' " + q + "x.vcdiff' 2>/dev/null").c_str());
    // A missing tool also ends here as -1, because the shell then exits with a nonzero status.
    return x == 0 ? double(fileSize(files.path("x.vcdiff"))) : -1;
}

double zstdBytes(const PairFiles& files) {
    const std::string q = "'" + files.dir + "/";
    // The window of 2^27 bytes (128 MiB) limits how far back matches can reach. The output lands
    // in the pair's directory and goes away with it.
    const int z = std::system(("zstd -q -f -19 --long=27 --patch-from=" + q + "old' " + q +
                               "new' -o " + q + "z.zst' 2>/dev/null")
                                  .c_str());
    return z == 0 ? double(fileSize(files.path("z.zst"))) : -1;
}

}  // namespace hwpatch::bench
