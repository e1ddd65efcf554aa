// Shared pieces of the patch-engine benchmarks: files, peak memory of hwpatch-tool runs and the
// sizes other delta tools reach on a pair.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hwpatch::bench {

using Bytes = std::vector<uint8_t>;

struct Pair {
    Bytes oldData, newData;
};
// The pair of that size, made once by `make` and kept for the process.
const Pair& CachedPair(int megabytes, const std::function<Pair(int)>& make);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
uint64_t fileSize(const std::string& path);

// The benchmarks' main: starts the tool runner, then runs the registered benchmarks.
int RunBenchmarks(int argc, char** argv);

// Starts the helper process that runs hwpatch-tool; call first in main, before any test data
// exists (a process keeps the peak of the image it was forked from across exec).
void startToolRunner();
// Peak resident megabytes of `hwpatch-tool args...` less the tool's baseline, or -1.
double toolPeakMegabytes(const std::vector<std::string>& args);

// CPU time (user and system), elapsed time and peak memory of one `hwpatch-tool args...` run,
// process start and file reading and writing included; the figures are there also for a run
// that failed (ok false, exitStatus not 0), but not for one that could not be started.
struct ToolRun {
    bool ok = false;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double peakMegabytes = 0;  // peak resident memory, the tool's baseline not subtracted
    int exitStatus = -1;
};
ToolRun runTool(const std::vector<std::string>& args);
// The same for any program (a path, or a name looked up in PATH), such as another delta tool.
ToolRun runProgram(const std::string& program, const std::vector<std::string>& args);

// An old/new pair as files in a fresh directory, removed with the object.
struct PairFiles {
    PairFiles(const Bytes& oldData, const Bytes& newData);
    ~PairFiles();
    PairFiles(const PairFiles&) = delete;
    PairFiles& operator=(const PairFiles&) = delete;
    std::string path(const char* name) const { return dir + "/" + name; }
    std::string dir;
};

// Sizes of `xdelta3 -9 -e -s` and `zstd -19 --long=27 --patch-from` for the pair (-1: failed).
double xdelta3Bytes(const PairFiles& files);
double zstdBytes(const PairFiles& files);

}  // namespace hwpatch::bench
