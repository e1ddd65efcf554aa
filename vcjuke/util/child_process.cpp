#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include "util/guarded_thread.h"
#include "util/fd.h"
#include "util/open_file_limit.h"

extern char** environ;

namespace vcjuke {
namespace {

using namespace std::chrono_literals;

// How long Wait lets the reader drain a pipe after the child has ended.
constexpr auto kOutputGrace = 500ms;
constexpr size_t kMaxLine = 64 * 1024;

// Everything the forked child needs, prepared before the fork: between fork and exec the child of a
// threaded process may only make async-signal-safe calls (another thread may have held the
// allocator's lock at the fork).
struct ExecPlan {
    static constexpr int kNullDevice = -1;
    // Per standard descriptor: itself (inherited), kNullDevice, or a descriptor to put there.
    int streams[3] = {kNullDevice, kNullDevice, kNullDevice};
    int input = kNullDevice;  // standard input: /dev/null or this descriptor
    const char* working_directory = nullptr;
    bool new_process_group = false;
    bool dies_with_parent = true;
    std::optional<rlimit> file_limit;  // set: the program gets this limit
    std::vector<const char*> candidates;  // paths to try in turn; null-terminated
    std::vector<char*> argv;              // null-terminated
    char** envp = nullptr;
};

struct ForkResult {
    pid_t pid = -1;
    int error = 0;  // errno of the failure to start; 0 once the program runs
};

// Ends a forked child that cannot run its program, telling the parent why.
[[noreturn]] void FailChild(int error_fd, int error) {
    (void)!::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

// The child side: never returns. A failure is written as an errno value to `error_fd` (closed on
// exec, so the parent reads nothing once the program runs).
[[noreturn]] void ExecChild(const ExecPlan& plan, pid_t parent, int error_fd) {
    const auto fail = [error_fd](int error) { FailChild(error_fd, error); };
    if (plan.dies_with_parent) {
        // The kernel kills the child when the parent goes, even by SIGKILL; a parent that went
        // before the request was made is seen by the check after it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    // The limit this process found, not the one it raised for its clients.
    if (plan.file_limit) ::setrlimit(RLIMIT_NOFILE, &*plan.file_limit);

    const int streams[3] = {plan.input, plan.streams[1], plan.streams[2]};
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const int source = streams[target];
        if (source == target) continue;  // inherited
        const int fd = source == ExecPlan::kNullDevice
                           ? ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY)
                           : source;
        // dup2 onto itself would keep close-on-exec.
        if (fd < 0 || (fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target)) < 0)
            fail(errno);
    }
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail(errno);
    // Nothing of this process reaches the program but the three standard descriptors; the
    // error pipe closes itself on exec.
    const unsigned keep = static_cast<unsigned>(error_fd);
    if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) || ::close_range(keep + 1, ~0U, 0) != 0)
        fail(errno);

    // As execvp: the first candidate that runs; a permission failure beats "not found".
    int error = ENOENT;
    bool denied = false;
    for (const char* const* candidate = plan.candidates.data(); *candidate != nullptr;
         ++candidate) {
        ::execve(*candidate, plan.argv.data(), plan.envp);
        error = errno;
        if (error == EACCES) denied = true;
        if (error != EACCES && error != ENOENT && error != ENOTDIR) break;
    }
    FailChild(error_fd, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
}

// Every child is forked on this one thread, which lives as long as the process: the kernel
// sends the parent-death signal when the forking *thread* ends, so a child forked on a
// connection or job thread would die with that thread.
class ForkThread {
public:
    // Forks and execs per `plan`; returns once the program runs or has failed to start.
    static ForkResult Run(const ExecPlan& plan) {
        ForkThread* thread = nullptr;
        try {
            thread = &Instance();
        } catch (const std::system_error& e) {
            return {-1, e.code().value()};
        }
        return thread->Submit(plan);
    }

private:
    struct Job {
        const ExecPlan* plan;
        ForkResult result;
        bool done = false;
    };

    static ForkThread& Instance() {
        // Never destroyed: the thread must outlive every other thread that starts children.
        static ForkThread* const instance = new ForkThread();
        return *instance;
    }

    ForkThread() : thread_([this] { Serve(); }) { thread_.detach(); }

    ForkResult Submit(const ExecPlan& plan) {
        Job job{&plan, {}};
        std::unique_lock lock(mutex_);
        jobs_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.done; });
        return job.result;
    }

    void Serve() {
        // Signals meant for the process go to the threads that handle them, never here.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            job->result = ForkAndExec(*job->plan);
            lock.lock();
            job->done = true;
            done_.notify_all();
        }
    }

    static ForkResult ForkAndExec(const ExecPlan& plan) {
        int error_pipe[2];
        if (::pipe2(error_pipe, O_CLOEXEC) != 0) return {-1, errno};
        Fd error_read(error_pipe[0]);
        Fd error_write(error_pipe[1]);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return {-1, errno};
        if (pid == 0) ExecChild(plan, parent, error_write.get());
        error_write.Reset();
        int error = 0;
        ssize_t n;
        while ((n = ::read(error_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof error)) return {pid, 0};  // the program runs
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {-1, error};
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::thread thread_;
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

    ExecPlan plan;
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<Fd> child_ends;  // write ends, closed here once the child has them
    const std::pair<const ChildOutput*, int> streams[] = {{&options.stdout_output, STDOUT_FILENO},
                                                          {&options.stderr_output, STDERR_FILENO}};
    for (const auto& [output, target] : streams) {
        switch (output->mode) {
            case ChildOutput::Mode::kInherit:
                plan.streams[target] = target;
                break;
            case ChildOutput::Mode::kDiscard:
                plan.streams[target] = ExecPlan::kNullDevice;
                break;
            case ChildOutput::Mode::kWithStdout:
                // Standard output is set up first; standard error copies it.
                plan.streams[target] =
                    target == STDERR_FILENO ? plan.streams[STDOUT_FILENO] : target;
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
                plan.streams[target] = fds[1];
                break;
            }
        }
    }
    if (!options.working_directory.empty())
        plan.working_directory = options.working_directory.c_str();
    plan.new_process_group = options.new_process_group;
    if (options.stdin_fd >= 0) plan.input = options.stdin_fd;
    plan.dies_with_parent = options.dies_with_parent;
    plan.file_limit = OpenFileLimitForChildren();

    // As posix_spawnp: a bare name is looked up in this process's PATH.
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else {
        const char* path = std::getenv("PATH");
        const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
        size_t begin = 0;
        for (;;) {
            const size_t colon = dirs.find(':', begin);
            const std::string_view dir = dirs.substr(begin, colon - begin);
            candidates.push_back(std::string(dir.empty() ? "." : dir) + "/" + program);
            if (colon == std::string_view::npos) break;
            begin = colon + 1;
        }
    }
    for (const auto& candidate : candidates) plan.candidates.push_back(candidate.c_str());
    plan.candidates.push_back(nullptr);

    const std::string& zero = options.argument_zero.empty() ? program : options.argument_zero;
    plan.argv.push_back(const_cast<char*>(zero.c_str()));
    for (const auto& arg : options.args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    plan.envp = options.environment ? envp.data() : environ;

    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!outputs.empty() && wake.get() < 0) return Failure(program, errno);

    const ForkResult forked = ForkThread::Run(plan);
    if (forked.error != 0) return Failure(program, forked.error);
    child_ends.clear();

    std::unique_ptr<ChildProcess> child(new ChildProcess(forked.pid));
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
