/*
 * Splits the work between two processes joined by two pipes: the caller writes a request and
 * blocks on the reply, while the helper forks the program, waits for it and answers. One reply
 * follows each request, so the messages need no identifiers. ChildRun crosses the pipe as raw
 * bytes, which works because both ends are the same program image and the struct holds plain
 * values only. Closing the request pipe ends the helper's loop.
 */
#include "child_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace hwpatch::tool {
namespace {

// Requests to the helper: a length, then NUL-terminated words (the output path, the error
// path, the program, its arguments). Replies: one ChildRun.

bool writeAll(int fd, const void* data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool readAll(int fd, void* data, size_t size) {
    return read(fd, data, size) == static_cast<ssize_t>(size);
}

// In the forked child: points `fd` at `path` unless the path is empty.
bool redirect(const std::string& path, int fd) {
    if (path.empty()) return true;
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return file >= 0 && dup2(file, fd) >= 0;
}

ChildRun runChild(std::vector<std::string>& words) {
    std::vector<char*> argv;
    // Words 0 and 1 are the stream paths, so the program at index 2 becomes argv[0]. The pointers
    // aim into the words, which must stay unchanged until execvp.
    for (size_t i = 2; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers that fork copied from the parent.
        if (!redirect(words[0], 1) || !redirect(words[1], 2)) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ChildRun run;
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child, where getrusage would add up all children waited for
    // so far.
    if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.started = true;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKilobytes = usage.ru_maxrss;
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
    run.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return run;
}

// The helper's loop: one child per request, until the request pipe closes.
void serve(int in, int out) {
    uint32_t length = 0;
    // A closed pipe reads as 0 bytes instead of 4, which ends the loop.
    while (readAll(in, &length, sizeof(length))) {
        std::string message(length, '\0');
        if (!readAll(in, message.data(), length)) return;
        std::vector<std::string> words;
        // Empty words survive the split: "\0\0ls\0" gives "", "" and "ls", so the program is at
        // index 2 even without redirections.
        for (size_t start = 0, end; (end = message.find('\0', start)) != std::string::npos;
             start = end + 1)
            words.push_back(message.substr(start, end - start));
        const ChildRun run = words.size() > 2 ? runChild(words) : ChildRun{};
        if (!writeAll(out, &run, sizeof(run))) return;
    }
}

}  // namespace

ChildRunner::ChildRunner() {
    int requests[2], replies[2];
    if (pipe(requests) != 0) return;
    if (pipe(replies) != 0) {
        close(requests[0]);
        close(requests[1]);
        return;
    }
    helper_ = fork();
    if (helper_ == 0) {
        // The helper must drop its own copy of the write end, or the pipe would stay open and it
        // would never see the end of requests.
        close(requests[1]);
        close(replies[0]);
        serve(requests[0], replies[1]);
        _exit(0);
    }
    // Without these ends in the parent, a dead helper shows as end of file on the reply pipe
    // instead of a read that blocks forever.
    close(requests[0]);
    close(replies[1]);
    if (helper_ < 0) {
        close(requests[1]);
        close(replies[0]);
        return;
    }
    requestFd_ = requests[1];
    replyFd_ = replies[0];
}

ChildRunner::~ChildRunner() {
    if (!ok()) return;
    // Must come before waitpid: the helper leaves its loop only once the request pipe is closed.
    close(requestFd_);
    close(replyFd_);
    waitpid(helper_, nullptr, 0);
}

ChildRun ChildRunner::run(const std::string& program, const std::vector<std::string>& args,
                          const ChildStreams& streams) {
    if (!ok()) return ChildRun{};
    // NUL ends each word, so no path or argument may contain one.
    std::string message = streams.outputPath + '\0' + streams.errorPath + '\0' + program + '\0';
    for (const std::string& a : args) message += a + '\0';
    const uint32_t length = static_cast<uint32_t>(message.size());
    ChildRun run;
    if (!writeAll(requestFd_, &length, sizeof(length)) ||
        !writeAll(requestFd_, message.data(), length) || !readAll(replyFd_, &run, sizeof(run)))
        return ChildRun{};
    return run;
}

}  // namespace hwpatch::tool
