#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace hwpatch::bench {
namespace {

namespace fs = std::filesystem;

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

    // What one run of `hwpatch-tool args...` used; exitStatus is -1 when it did not exit.
    struct Usage {
        long peakKilobytes = -1;
        double cpuSeconds = 0;
        double wallSeconds = 0;
        int exitStatus = -1;
    };
    // Runs `program args...` (a path, or a name looked up in PATH).
    Usage run(const std::string& program, const std::vector<std::string>& args) {
        std::string message = program + '\0';
        for (const std::string& a : args) message += a + '\0';
        const uint32_t length = static_cast<uint32_t>(message.size());
        Usage reply;
        if (write(requestFd_, &length, sizeof(length)) != sizeof(length) ||
            write(requestFd_, message.data(), length) != static_cast<ssize_t>(length) ||
            read(replyFd_, &reply, sizeof(reply)) != sizeof(reply))
            return Usage{};
        return reply;
    }
    // -1 when the run failed.
    long peakKilobytes(const std::vector<std::string>& args) {
        const Usage usage = run(HWPATCH_TOOL, args);
        return usage.exitStatus == 0 ? usage.peakKilobytes : -1;
    }

private:
    static void serve(int in, int out) {
        uint32_t length = 0;
        while (read(in, &length, sizeof(length)) == sizeof(length)) {
            std::string message(length, '\0');
            if (read(in, message.data(), length) != static_cast<ssize_t>(length)) return;
            std::vector<std::string> args;
            for (size_t start = 0, end; (end = message.find('\0', start)) != std::string::npos;
                 start = end + 1)
                args.push_back(message.substr(start, end - start));
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const auto started = std::chrono::steady_clock::now();
            const pid_t pid = fork();
            if (pid == 0) {
                if (!freopen("/dev/null", "w", stdout)) _exit(127);
                execvp(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            struct rusage usage {};
            wait4(pid, &status, 0, &usage);
            Usage reply;
            reply.wallSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            reply.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                               usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
            reply.peakKilobytes = usage.ru_maxrss;
            reply.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (write(out, &reply, sizeof(reply)) != sizeof(reply)) return;
        }
    }

    int requestFd_ = -1;
    int replyFd_ = -1;
};

ToolRunner toolRunner;

}  // namespace

ToolRun runTool(const std::vector<std::string>& args) {
    return runProgram(HWPATCH_TOOL, args);
}

ToolRun runProgram(const std::string& program, const std::vector<std::string>& args) {
    const ToolRunner::Usage usage = toolRunner.run(program, args);
    if (usage.peakKilobytes < 0) return ToolRun{};
    return ToolRun{usage.exitStatus == 0, usage.cpuSeconds, usage.wallSeconds,
                   usage.peakKilobytes / 1024.0, usage.exitStatus};
}

double toolPeakMegabytes(const std::vector<std::string>& args) {
    const long base = toolRunner.peakKilobytes({"crc", "/dev/null"});
    const long used = toolRunner.peakKilobytes(args);
    return used < 0 || base < 0 ? -1 : double(used - base) / 1024.0;
}

const Pair& CachedPair(int megabytes, const std::function<Pair(int)>& make) {
    static std::map<int, Pair> cache;
    auto it = cache.find(megabytes);
    if (it == cache.end()) it = cache.emplace(megabytes, make(megabytes)).first;
    return it->second;
}

void startToolRunner() {
    toolRunner.start();
}

int RunBenchmarks(int argc, char** argv) {
    startToolRunner();
    benchmark::Initialize(&argc, argv);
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
    return ec ? 0 : size;
}

PairFiles::PairFiles(const Bytes& oldData, const Bytes& newData)
    : dir((fs::temp_directory_path() / ("hwpatch-bench-" + std::to_string(getpid()))).string()) {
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
    return x == 0 ? double(fileSize(files.path("x.vcdiff"))) : -1;
}

double zstdBytes(const PairFiles& files) {
    const std::string q = "'" + files.dir + "/";
    const int z = std::system(("zstd -q -f -19 --long=27 --patch-from=" + q + "old' " + q +
                               "new' -o " + q + "z.zst' 2>/dev/null")
                                  .c_str());
    return z == 0 ? double(fileSize(files.path("z.zst"))) : -1;
}

}  // namespace hwpatch::bench
