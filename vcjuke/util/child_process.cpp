#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/guarded_thread.h"
#include "util/fd.h"

extern char** environ;

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

// How long Wait lets the reader drain a pipe after the child has ended.
constexpr auto kOutputGrace = 500ms;
constexpr size_t kMaxLine = 64 * 1024;

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

ChildExit DecodeStatus(int status) {
    ChildExit exit;
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

ChildStartResult Failure(const std::string& program, int error) {
    ChildStartResult result;
    result.error = error;
    result.message = program + ": " + std::strerror(error);
    return result;
}

// Has the child ended? Does not reap it.
bool HasEnded(pid_t pid, bool block) {
    siginfo_t info{};
    for (;;) {
        const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) break;
        if (errno == EINTR) continue;
        return true;  // ECHILD: nothing left to wait for
    }
    return info.si_pid == pid;
}

}  // namespace

struct ChildProcess::Output {
    Fd fd;
    std::function<void(std::string_view)> on_line;
    char delimiter = '\n';
    std::string pending;

    void Deliver(bool flush) {
        size_t start = 0;
        for (;;) {
            const size_t end = pending.find(delimiter, start);
            if (end == std::string::npos) break;
            on_line(std::string_view(pending).substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        while (pending.size() >= kMaxLine) {
            on_line(std::string_view(pending).substr(0, kMaxLine));
            pending.erase(0, kMaxLine);
        }
        if (flush && !pending.empty()) {
            on_line(pending);
            pending.clear();
        }
    }
};

ChildStartResult ChildProcess::Start(const ChildProcessOptions& options) {
    const std::string& program = options.program;
    if (program.empty()) return Failure("(no program)", ENOENT);

    FileActions actions;
    SpawnAttributes attributes;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<Fd> child_ends;  // write ends, closed here once the child has them
    const std::pair<const ChildOutput*, int> streams[] = {{&options.stdout_output, STDOUT_FILENO},
                                                          {&options.stderr_output, STDERR_FILENO}};
    for (const auto& [output, target] : streams) {
        switch (output->mode) {
            case ChildOutput::Mode::kInherit:
                break;
            case ChildOutput::Mode::kDiscard:
                posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
                break;
            case ChildOutput::Mode::kLines: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) return Failure(program, errno);
                auto reader = std::make_unique<Output>();
                reader->fd = Fd(fds[0]);
                reader->on_line = output->on_line ? output->on_line : [](std::string_view) {};
                reader->delimiter = output->delimiter;
                outputs.push_back(std::move(reader));
                child_ends.emplace_back(fds[1]);
                posix_spawn_file_actions_adddup2(actions.get(), fds[1], target);
                break;
            }
        }
    }
    if (!options.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &empty);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> argv;
    const std::string& zero = options.argument_zero.empty() ? program : options.argument_zero;
    argv.push_back(const_cast<char*>(zero.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    char** env = options.environment ? envp.data() : environ;

    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!outputs.empty() && wake.get() < 0) return Failure(program, errno);

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                           argv.data(), env)
                          : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                          argv.data(), env);
    if (rc != 0) return Failure(program, rc);
    child_ends.clear();

    std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
    if (!outputs.empty()) {
        try {
            child->StartReader(std::move(outputs), wake.Release());
        } catch (const std::system_error& e) {
            // The destructor kills and reaps the child.
            return Failure(program, e.code().value());
        }
    }
    ChildStartResult result;
    result.process = std::move(child);
    return result;
}

void ChildProcess::StartReader(std::vector<std::unique_ptr<Output>> outputs, int wake_fd) {
    wake_fd_ = wake_fd;
    reader_ = GuardedThread("Child output reader", [this, outputs = std::move(outputs)]() mutable {
        ReadOutputs(std::move(outputs));
    });
}

void ChildProcess::ReadOutputs(std::vector<std::unique_ptr<Output>> outputs) {
    char buffer[16384];
    bool stop = false;
    while (!outputs.empty() && !stop) {
        std::vector<pollfd> polls;
        for (const auto& output : outputs) polls.push_back({output->fd.get(), POLLIN, 0});
        polls.push_back({wake_fd_, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        stop = polls.back().revents != 0;
        for (size_t i = outputs.size(); i-- > 0;) {
            if (polls[i].revents == 0) continue;
            const ssize_t n = ::read(outputs[i]->fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                outputs[i]->pending.append(buffer, static_cast<size_t>(n));
                outputs[i]->Deliver(/*flush=*/false);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                outputs[i]->Deliver(/*flush=*/true);
                outputs.erase(outputs.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (auto& output : outputs) output->Deliver(/*flush=*/true);
    {
        std::lock_guard lock(reader_mutex_);
        reader_done_ = true;
    }
    reader_done_cv_.notify_all();
}

void ChildProcess::FinishOutput() {
    if (!reader_.joinable()) return;
    {
        std::unique_lock lock(reader_mutex_);
        reader_done_cv_.wait_for(lock, kOutputGrace, [&] { return reader_done_; });
    }
    const uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    reader_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
}

ChildExit ChildProcess::ReapLocked() {
    {
        std::lock_guard state(state_mutex_);
        if (!reaped_) {
            int status = 0;
            pid_t reaped;
            while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            // Someone else reaped it (see the header): the outcome is unknown.
            exit_ = reaped == pid_ ? DecodeStatus(status) : ChildExit{};
            reaped_ = true;
        }
    }
    FinishOutput();
    return exit_;
}

ChildExit ChildProcess::Wait() {
    std::lock_guard wait(wait_mutex_);
    if (!reaped_) HasEnded(pid_, /*block=*/true);
    return ReapLocked();
}

std::optional<ChildExit> ChildProcess::TryWait() {
    std::unique_lock wait(wait_mutex_, std::try_to_lock);
    if (!wait.owns_lock()) return std::nullopt;
    if (!reaped_ && !HasEnded(pid_, /*block=*/false)) return std::nullopt;
    return ReapLocked();
}

std::optional<ChildExit> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock wait(wait_mutex_, std::defer_lock);
    if (!wait.try_lock_until(deadline)) return std::nullopt;
    if (reaped_) return ReapLocked();
    // Unreaped, so the pid is still this child's: its pidfd becomes readable
    // when it ends. Without pidfds (old kernels) the end is polled.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        if (HasEnded(pid_, /*block=*/false)) return ReapLocked();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd.get() >= 0) {
            pollfd ready{pidfd.get(), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

bool ChildProcess::Running() {
    std::lock_guard state(state_mutex_);
    return !reaped_ && !HasEnded(pid_, /*block=*/false);
}

bool ChildProcess::Signal(int signal) {
    std::lock_guard state(state_mutex_);
    if (reaped_) return false;
    return ::kill(pid_, signal) == 0;
}

bool ChildProcess::Kill() {
    return Signal(SIGKILL);
}

bool ChildProcess::SignalGroup(int signal) {
    std::lock_guard state(state_mutex_);
    if (reaped_) return false;
    // While the leader is unreaped its pid, and so the group id, cannot be
    // reused. Fails harmlessly when the child has no group of its own.
    return ::kill(-pid_, signal) == 0;
}

ChildProcess::~ChildProcess() {
    Signal(SIGKILL);
    Wait();
}

CapturedRun RunCaptured(ChildProcessOptions options, std::chrono::milliseconds timeout) {
    // Lines arrive on the child's one reader thread and are read here only
    // after Wait has stopped it.
    auto output = std::make_shared<std::string>();
    auto collect = ChildOutput::Lines([output](std::string_view line) {
        output->append(line);
        output->push_back('\n');
    });
    options.stdout_output = collect;
    options.stderr_output = collect;
    CapturedRun run;
    ChildStartResult started = ChildProcess::Start(options);
    if (!started.process) {
        run.start_error = started.message;
        return run;
    }
    run.exit = started.process->WaitFor(timeout);
    if (!run.exit) {
        run.timed_out = true;
        started.process->Kill();
        run.exit = started.process->Wait();
    }
    run.output = std::move(*output);
    return run;
}

}  // namespace vcjuke
