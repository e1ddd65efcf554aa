// Runs programs as child processes and reports what each used, for the tests and benchmarks
// that measure hwpatch-tool.
#pragma once

#include <string>
#include <vector>

namespace hwpatch::tool {

// What one child run used. A child that was started but did not exit (a signal ended it) has
// exitStatus -1; a program that could not be executed exits with 127.
struct ChildRun {
    bool started = false;  // false: nothing ran and the other fields are meaningless
    int exitStatus = -1;
    long peakKilobytes = 0;  // peak resident memory (ru_maxrss of wait4)
    double cpuSeconds = 0;   // user and system time
    double wallSeconds = 0;  // from fork to the end of the wait
};

// Where a child's standard output and error go: an empty path keeps the parent's stream, any
// other is opened for writing (created, truncated) before the program starts.
struct ChildStreams {
    std::string outputPath;
    std::string errorPath;
};

// A process keeps the peak memory of the image it was forked from across exec, so a child of
// a big process reports at least that peak. ChildRunner therefore forks a small helper at
// construction, while the process is still small, and the helper forks every child.
//
// Create it first (in main or at the top of the test), before threads start and before the
// process holds much memory: fork copies only the calling thread. Runs are serial (one request
// in flight; not thread-safe). Failures are values: a runner whose helper could not be started
// is !ok(), and its runs, like any whose child could not be forked, come back !started. The
// destructor ends the helper and waits for it.
class ChildRunner {
public:
    ChildRunner();
    ~ChildRunner();
    ChildRunner(const ChildRunner&) = delete;
    ChildRunner& operator=(const ChildRunner&) = delete;

    bool ok() const { return helper_ > 0; }

    // Runs `program args...` (a path, or a name looked up in PATH) to its end.
    ChildRun run(const std::string& program, const std::vector<std::string>& args,
                 const ChildStreams& streams = {});

private:
    int helper_ = -1;
    int requestFd_ = -1;
    int replyFd_ = -1;
};

}  // namespace hwpatch::tool
