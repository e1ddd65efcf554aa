#pragma once

// ChildProcess: a started program (RAII: a child still running when its
// handle is destroyed is killed and reaped).
//
// Start never uses a shell: the program gets exactly the given argument
// vector. In the child, standard input is /dev/null (or a descriptor the
// caller names), every descriptor from 3
// up is closed, the signal mask is empty and every signal has its default
// disposition, whatever the calling thread had. Standard output and standard
// error are each inherited, discarded, or read line by line into a callback;
// standard error can also share standard output's destination.
//
// Children die with this process: unless asked otherwise, the kernel sends a
// child SIGKILL when this process ends, however it ends (kill -9 and crashes
// included), so no child is left holding ports or screens for the next start.
// Every child is forked on one internal thread that lives as long as the
// process (the kernel ties that signal to the forking thread). Grandchildren
// are not covered: a child that starts programs of its own ends them itself.
//
// Signals never reach a stranger: the handle reaps its child only while holding
// the lock that Signal takes, and a reaped child is never signalled again, so a
// pid the system has handed to another process is never used. This holds as
// long as nothing else in the process reaps children it did not start
// (waitpid(-1, ...)) or sets SIGCHLD to SIG_IGN.
//
// Output callbacks run on the handle's reader thread, one line at a time (the
// line end removed; a line longer than 64 KiB is delivered in pieces; a last
// line without its end is delivered when the stream ends). A line ends at a
// line feed unless the output names another delimiter. After the
// child has ended, Wait gives the reader a short grace period to drain what the
// child wrote, then stops it; output of grandchildren that keep the pipe open
// past that is dropped.
//
// All methods are thread-safe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vcjuke {

struct ChildOutput {
    // kWithStdout (standard error only): into standard output's destination,
    // in the order written.
    enum class Mode { kInherit, kDiscard, kLines, kWithStdout };
    Mode mode = Mode::kInherit;
    std::function<void(std::string_view line)> on_line;  // for kLines
    char delimiter = '\n';                               // for kLines

    static ChildOutput Inherit() { return {}; }
    static ChildOutput Discard() { return {Mode::kDiscard, nullptr}; }
    static ChildOutput Lines(std::function<void(std::string_view line)> on_line,
                             char delimiter = '\n') {
        return {Mode::kLines, std::move(on_line), delimiter};
    }
    static ChildOutput WithStdout() { return {Mode::kWithStdout, nullptr}; }
};

struct ChildProcessOptions {
    // A path, or a bare name looked up in the search path (PATH).
    std::string program;
    // argv[1], argv[2], ...; argv[0] is `program` unless `argument_zero` is set.
    std::vector<std::string> args;
    // The name the program sees as argv[0] when it differs from the file run.
    std::string argument_zero;
    // "NAME=value" entries; nullopt passes on this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Empty: this process's working directory. A relative `program` path is
    // taken relative to the new directory.
    std::string working_directory;
    // Standard input: -1 is /dev/null; else this descriptor (still the
    // caller's, who closes it), e.g. one end of a socket pair.
    int stdin_fd = -1;
    ChildOutput stdout_output;
    ChildOutput stderr_output;
    // Start the child as the leader of a process group of its own, so that
    // SignalGroup reaches the programs it starts in turn.
    bool new_process_group = false;
    // False only for a program that must outlive this process (a restart).
    bool dies_with_parent = true;
};

struct ChildExit {
    bool exited = false;  // ended by exit; `code` holds the status
    int code = 0;
    int signal = 0;  // ended by this signal when not `exited`
    bool Success() const { return exited && code == 0; }
};

class ChildProcess;

struct ChildStartResult {
    std::unique_ptr<ChildProcess> process;  // null on failure
    int error = 0;                          // errno of the failure
    std::string message;                    // "<program>: <strerror>"
};

class ChildProcess {
public:
    // Starts the program; fails (errno-style) when it cannot be executed, the
    // working directory is missing, or no pipe or thread can be made.
    static ChildStartResult Start(const ChildProcessOptions& options);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends `signal` to the child (or, for SignalGroup, to its process group).
    // False, and nothing is sent, once the child has been reaped.
    bool Signal(int signal);
    bool SignalGroup(int signal);
    bool Kill();  // SIGKILL

    // True until the child has ended (whether or not it has been reaped).
    bool Running();

    // Blocks until the child has ended, reaps it and finishes its output.
    // Later calls return the same result at once.
    ChildExit Wait();

    // As Wait without blocking: nullopt while the child runs (or while
    // another thread is in Wait).
    std::optional<ChildExit> TryWait();

    // As Wait, giving up after `timeout`: nullopt when the child still runs
    // then (or another thread was in Wait all that time).
    std::optional<ChildExit> WaitFor(std::chrono::milliseconds timeout);

private:
    struct Output;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildExit ReapLocked();  // with wait_mutex_ held, after the child has ended
    void StartReader(std::vector<std::unique_ptr<Output>> outputs, int wake_fd);
    void ReadOutputs(std::vector<std::unique_ptr<Output>> outputs);
    void FinishOutput();

    const pid_t pid_;

    // Lock order: wait_mutex_ before state_mutex_.
    std::timed_mutex wait_mutex_;  // one thread at a time reaps
    std::mutex state_mutex_;       // guards reaped_/exit_ against Signal
    bool reaped_ = false;
    ChildExit exit_;

    std::thread reader_;
    int wake_fd_ = -1;  // eventfd that stops the reader
    std::mutex reader_mutex_;
    std::condition_variable reader_done_cv_;
    bool reader_done_ = false;
};

// A program run to its end with its output collected.
struct CapturedRun {
    std::optional<ChildExit> exit;  // none when it could not be started
    bool timed_out = false;         // killed after the time-out
    std::string start_error;        // ChildStartResult::message when not started
    // Standard output and error together, each line followed by a line feed,
    // in the order the reader saw them.
    std::string output;
};

// Starts `options` with both output streams collected (their modes in
// `options` are replaced) and waits for the end; a child still running after
// `timeout` is killed (SIGKILL) and reaped.
CapturedRun RunCaptured(ChildProcessOptions options, std::chrono::milliseconds timeout);

}  // namespace vcjuke
