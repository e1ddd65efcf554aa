#include "decoder/worker_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decoder/decoder_worker.h"
#include "decoder/fd_passing.h"
#include "decoder/ffmpeg_setup.h"
#include "decoder/process_log.h"
#include "decoder/sample_region.h"
#include "decoder/worker_namespaces.h"
#include "decoder/worker_output.h"
#include "decoder/worker_protocol.h"
#include "decoder/worker_sandbox.h"
#include "util/child_process.h"

namespace decoder {
namespace {

constexpr int kHostWaitMs = 5000;  // for the host to answer a start

int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sends `data` with `fds` attached.
bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds, int count) {
    iovec iov{const_cast<void*>(data), size};
    FdControl control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    AttachFds(&msg, &control, {fds, static_cast<std::size_t>(count)});
    ssize_t n;
    while ((n = ::sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(size);
}

// ReceiveWithFds, again when a signal broke it off; 0 when the peer is gone.
ssize_t ReceiveRetrying(int socket, void* data, std::size_t size, std::vector<vcjuke::Fd>* fds) {
    ssize_t n;
    while ((n = ReceiveWithFds(socket, data, size, 0, fds)) < 0 && errno == EINTR) {
    }
    return n;
}

// --- The host process ---------------------------------------------------------

// In a new worker: never returns.
[[noreturn]] void RunWorker(pid_t host, int socket, int output_fd, int samples_fd) {
    ::close(STDIN_FILENO);  // the host's control socket
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host) ::_exit(1);
    ::prctl(PR_SET_NAME, "decoder-worker");
    // Its own pipe, whose lines the bot logs as this worker's: never the
    // bot's standard error, which the worker could cut, silence or change.
    ::dup2(output_fd, STDERR_FILENO);
    ::close(output_fd);
    std::unique_ptr<SampleRegion> samples = SampleRegion::MapWritable(samples_fd);
    ::close(samples_fd);
    if (!samples) ::_exit(1);
    LimitWorkerMemory();  // reads /proc/self/status: before the namespaces
    // Its own network (only its proxy's listener) and an empty file system
    // view; needs /proc and the calls the sandbox refuses.
    std::optional<WorkerNetwork> network = EnterWorkerNamespaces();
    // Before any request: from here on a hostile input can reach nothing
    // the bot holds. A worker that cannot be confined never decodes.
    bool landlocked = false;
    if (!network || !EnterWorkerSandbox(&landlocked)) {
        static constexpr char kRefused[] = "the sandbox could not be set up\n";
        ::write(STDERR_FILENO, kRefused, sizeof kRefused - 1);
        ::_exit(1);
    }
    ServeWorker(socket, *samples, std::move(*network), landlocked);
    ::_exit(0);
}

// Requests on standard input: one byte with the worker's socket, the write
// end of its output pipe and the sample region attached. Answer: the worker's pid (-1: not
// started) with a pidfd of it attached.
[[noreturn]] void RunHost() {
    ::prctl(PR_SET_NAME, "decoder-host");
    ::signal(SIGPIPE, SIG_IGN);
    Init();
    PrepareCommonDecoders();
    const pid_t self = ::getpid();
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 1000);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0) ::_exit(1);
        char byte;
        std::vector<vcjuke::Fd> fds;
        if (ReceiveRetrying(STDIN_FILENO, &byte, 1, &fds) <= 0) ::_exit(0);  // the bot is gone
        int32_t pid = -1;
        vcjuke::Fd pidfd;
        if (fds.size() == 3) {
            const pid_t child = ::fork();
            if (child == 0) RunWorker(self, fds[0].get(), fds[1].get(), fds[2].get());
            if (child > 0) {
                pid = child;
                // Not yet reaped here, so this is the worker itself.
                pidfd = vcjuke::Fd(PidfdOpen(child));
            }
        }
        fds.clear();
        const int attached = pidfd.get();
        SendWithFds(STDIN_FILENO, &pid, sizeof pid, &attached, pidfd.valid() ? 1 : 0);
    }
}

// Catches the host's start before anything of main runs.
__attribute__((constructor(101))) void RunHostWhenAsked() {
    const char* marker = std::getenv(kHostVariable);
    if (marker == nullptr || std::strcmp(marker, "1") != 0) return;
    ::unsetenv(kHostVariable);
    RunHost();
}

// --- The bot's side -----------------------------------------------------------

// What the host, and so every worker, gets of the bot's environment:
// nothing decoding needs (FFmpeg would even take a proxy from it), but a
// library the administrator preloads into the bot, which is part of the
// program.
std::vector<std::string> HostEnvironment() {
    std::vector<std::string> environment{std::string(kHostVariable) + "=1"};
    if (const char* preload = std::getenv("LD_PRELOAD")) {
        environment.push_back(std::string("LD_PRELOAD=") + preload);
    }
    return environment;
}

// The worker's hello (worker_protocol.h): its listener, which must be a
// listening TCP socket. Logs once when workers run without their
// namespaces, and once when without Landlock.
vcjuke::Fd ReceiveHello(int socket) {
    std::string body;
    vcjuke::Fd listener;
    if (worker::Receive(
            socket, &body, worker::kHelloBytes,
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kHostWaitMs),
            [] { return false; }, nullptr, &listener) != worker::Received::kMessage ||
        body.size() != worker::kHelloBytes) {
        return vcjuke::Fd();
    }
    int listening = 0, type = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening != 1 ||
        (size = sizeof type, ::getsockopt(listener.get(), SOL_SOCKET, SO_TYPE, &type, &size)) !=
            0 ||
        type != SOCK_STREAM) {
        return vcjuke::Fd();
    }
    if (body[0] == 0) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            WriteProcessLog(
                "Decoder workers run without namespaces of their own (the kernel offers no user "
                "namespace): they reach the machine's network past the fetch guard and see its "
                "file names");
        });
    }
    if (body[1] == 0) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            WriteProcessLog(
                "Decoder workers run without Landlock (the kernel offers none): their system call "
                "filter alone keeps them from files and from signalling other processes");
        });
    }
    return listener;
}

class Host {
public:
    static Host& Get() {
        static Host* const host = new Host();  // used until the process ends
        return *host;
    }

    bool Ensure() {
        std::lock_guard lock(mutex_);
        return EnsureLocked();
    }

    // A new worker's socket, pidfd and the read end of its output pipe;
    // false when none could be started.
    bool Spawn(int samples, vcjuke::Fd* bot_end, vcjuke::Fd* pidfd, vcjuke::Fd* output,
               pid_t* pid) {
        std::lock_guard lock(mutex_);
        // A host that died or does not answer is replaced once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!EnsureLocked()) return false;
            if (SpawnLocked(samples, bot_end, pidfd, output, pid)) return *pid > 0;
            process_.reset();
            control_.Reset();
        }
        return false;
    }

private:
    bool EnsureLocked() {
        if (process_ && process_->Running()) return true;
        process_.reset();  // reaps a host that died
        control_.Reset();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        vcjuke::Fd mine(pair[0]);
        vcjuke::Fd theirs(pair[1]);
        vcjuke::ChildProcessOptions options;
        options.program = "/proc/self/exe";
        options.argument_zero = "decoder-host";
        options.environment = HostEnvironment();
        options.stdin_fd = theirs.get();
        options.stdout_output = vcjuke::ChildOutput::Discard();
        vcjuke::ChildStartResult started = vcjuke::ChildProcess::Start(options);
        if (!started.process) {
            WriteProcessLog("Could not start the decoder host: " + started.message);
            return false;
        }
        process_ = std::move(started.process);
        control_ = std::move(mine);
        return true;
    }

    // True when the host answered (pid -1 if it could not fork).
    bool SpawnLocked(int samples, vcjuke::Fd* bot_end, vcjuke::Fd* pidfd, vcjuke::Fd* output,
                     pid_t* pid) {
        int pair[2];
        int pipe[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            *pid = -1;
            return true;
        }
        vcjuke::Fd mine(pair[0]);
        vcjuke::Fd theirs(pair[1]);
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            *pid = -1;
            return true;
        }
        vcjuke::Fd outputRead(pipe[0]);
        vcjuke::Fd outputWrite(pipe[1]);
        const int fds[3] = {theirs.get(), outputWrite.get(), samples};
        const char byte = 'w';
        if (!SendWithFds(control_.get(), &byte, 1, fds, 3)) return false;
        theirs.Reset();
        outputWrite.Reset();  // the worker's alone: its end closes with it
        pollfd p{control_.get(), POLLIN, 0};
        int ready;
        while ((ready = ::poll(&p, 1, kHostWaitMs)) < 0 && errno == EINTR) {
        }
        if (ready <= 0) return false;
        int32_t answer = -1;
        std::vector<vcjuke::Fd> fds_in;
        if (ReceiveRetrying(control_.get(), &answer, sizeof answer, &fds_in) !=
            static_cast<ssize_t>(sizeof answer)) {
            return false;
        }
        *pid = answer;
        if (answer > 0) {
            *bot_end = std::move(mine);
            *output = std::move(outputRead);
            if (!fds_in.empty()) *pidfd = std::move(fds_in.front());
        }
        return true;
    }

    std::mutex mutex_;
    std::unique_ptr<vcjuke::ChildProcess> process_;
    vcjuke::Fd control_;
};

}  // namespace

std::unique_ptr<Worker> Worker::Start(int samples) {
    vcjuke::Fd socket;
    vcjuke::Fd pidfd;
    vcjuke::Fd output;
    pid_t pid = -1;
    if (!Host::Get().Spawn(samples, &socket, &pidfd, &output, &pid)) return nullptr;
    LogWorkerOutput(pid, std::move(output));
    auto worker = std::unique_ptr<Worker>(new Worker(std::move(socket), std::move(pidfd), pid));
    worker->watch_ = WorkerWatch::Start(pid, worker->pidfd_.get());
    if (!worker->watch_.watching()) return nullptr;  // killed
    // Outside the host's lock: workers put up their walls side by side.
    worker->listener_ = ReceiveHello(worker->socket());
    if (!worker->listener_.valid()) return nullptr;  // killed
    return worker;
}

std::unique_ptr<Worker> Worker::Adopt(vcjuke::Fd socket) {
    return std::unique_ptr<Worker>(new Worker(std::move(socket), vcjuke::Fd(), -1));
}

vcjuke::Fd Worker::TakeListener() {
    return std::move(listener_);
}

Worker::~Worker() {
    if (pidfd_.valid()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

bool StartWorkerHost() {
    return Host::Get().Ensure();
}

}  // namespace decoder
