// Patches whose LZMA2 sections declare far more than the patch can use: refused before they are
// decoded, within twice the peak memory of applying a real patch to the same old file. Each
// apply runs as a child process (hwpatch-tool apply-patch) whose peak is read from wait4; the
// benchmark (bench/hwpatch, Oversized) records the times.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "executable_support.h"
#include "hwpatch/ensemble_patch.h"
#include "oversized_patches.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

struct ChildRun {
    int exitStatus = -1;
    std::string errors;  // standard error
    double peakMegabytes = 0;
};

// Runs hwpatch-tool in child processes started by a helper forked first: a process keeps the
// peak of the image it was started from across exec, and the helper's stays that of this test
// before it made anything. Messages: a length, then NUL-separated words (the standard error
// file, then the tool's arguments); replies: the exit status and the peak in KiB.
class ToolRunner {
public:
    ToolRunner() {
        int requests[2], replies[2];
        if (pipe(requests) != 0 || pipe(replies) != 0) return;
        helper_ = fork();
        if (helper_ == 0) {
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
    ~ToolRunner() {
        close(requestFd_);
        close(replyFd_);
        if (helper_ > 0) waitpid(helper_, nullptr, 0);
    }
    ToolRunner(const ToolRunner&) = delete;
    ToolRunner& operator=(const ToolRunner&) = delete;

    ChildRun run(const TempDir& dir, const std::vector<std::string>& args) {
        std::string message = dir.path("stderr") + '\0';
        for (const std::string& a : args) message += a + '\0';
        const uint32_t length = static_cast<uint32_t>(message.size());
        long reply[2] = {-1, 0};
        ChildRun result;
        if (write(requestFd_, &length, sizeof(length)) != sizeof(length) ||
            write(requestFd_, message.data(), length) != static_cast<ssize_t>(length) ||
            read(replyFd_, reply, sizeof(reply)) != sizeof(reply))
            return result;
        result.exitStatus = static_cast<int>(reply[0]);
        result.peakMegabytes = reply[1] / 1024.0;
        const Bytes errors = readFile(dir.path("stderr"));
        result.errors.assign(errors.begin(), errors.end());
        return result;
    }

private:
    static void serve(int in, int out) {
        uint32_t length = 0;
        while (read(in, &length, sizeof(length)) == sizeof(length)) {
            std::string message(length, '\0');
            if (read(in, message.data(), length) != static_cast<ssize_t>(length)) return;
            std::vector<std::string> words;
            for (size_t start = 0, end; (end = message.find('\0', start)) != std::string::npos;
                 start = end + 1)
                words.push_back(message.substr(start, end - start));
            std::vector<char*> argv{const_cast<char*>(HWPATCH_TOOL_PATH)};
            for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                const int errors = open(words[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (errors < 0 || dup2(errors, 2) < 0) _exit(127);
                execv(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            rusage usage{};
            long reply[2] = {-1, 0};
            if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
                reply[0] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                reply[1] = usage.ru_maxrss;
            }
            if (write(out, reply, sizeof(reply)) != sizeof(reply)) return;
        }
    }

    pid_t helper_ = -1;
    int requestFd_ = -1;
    int replyFd_ = -1;
};

// The real pair most like a Windows program, or a built one when the cache is empty.
RealPair referencePair() {
    for (const RealPair& pair : RealPairs())
        if (pair.kind == EXE_WIN_32_X64) return pair;
    return {"built-pe64", BuiltExecutable("pe64", 1), BuiltExecutable("pe64", 2), EXE_WIN_32_X64};
}

TEST(OversizedSections, AreRefusedBeforeDecodingWithinTwiceARealApplysMemory) {
    ToolRunner tool;  // first, before this process holds anything
    const RealPair pair = referencePair();
    SCOPED_TRACE(pair.name);
    const Bytes old = readFile(pair.oldPath);
    using Writer = bool (*)(const uint8_t*, uint64_t, uint64_t, OutputBuffer&);
    const struct {
        const char* what;
        Writer write;
        uint64_t size;
    } cases[] = {
        {"three sections of 1 GiB", tool::WriteOversizedSectionsPatch, 1ull << 30},
        {"three sections of 256 MiB", tool::WriteOversizedSectionsPatch, 256ull << 20},
        {"a body of 1 GiB", tool::WriteOversizedBodyPatch, 1ull << 30},
    };
    TempDir dir;
    for (size_t i = 0; i < std::size(cases); ++i) {
        OutputBuffer patch;
        ASSERT_TRUE(cases[i].write(old.data(), old.size(), cases[i].size, patch));
        EXPECT_LT(patch.length() * 4096, cases[i].size);  // each byte declares 4 KiB or more
        writeFile(dir.path("crafted" + std::to_string(i)), bytesOf(patch));
    }
    const ChildRun made =
        tool.run(dir, {"make-patch", pair.oldPath, pair.newPath, dir.path("real")});
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
    const ChildRun real =
        tool.run(dir, {"apply-patch", pair.oldPath, dir.path("real"), dir.path("out")});
    ASSERT_EQ(real.exitStatus, 0) << real.errors;
    ASSERT_EQ(readFile(dir.path("out")), readFile(pair.newPath));
    ASSERT_GT(real.peakMegabytes, 0);
    std::printf("%-28s peak %6.1f MB\n", "real patch", real.peakMegabytes);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        writeFile(dir.path("out"), bytesOf("keep"));
        const ChildRun crafted =
            tool.run(dir, {"apply-patch", pair.oldPath, dir.path("crafted" + std::to_string(i)),
                           dir.path("out")});
        std::printf("%-28s peak %6.1f MB\n", cases[i].what, crafted.peakMegabytes);
        EXPECT_EQ(crafted.exitStatus, 1);
        EXPECT_NE(crafted.errors.find("patch status 7 "), std::string::npos) << crafted.errors;
        EXPECT_EQ(readFile(dir.path("out")), bytesOf("keep"));
        EXPECT_LE(crafted.peakMegabytes, 2 * real.peakMegabytes);
    }
}

}  // namespace
}  // namespace hwpatch::test
