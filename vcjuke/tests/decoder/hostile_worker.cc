// Code that a hostile input runs inside a decoder worker, for the sandbox
// test: preloaded into the decoder host (and so into each worker it forks),
// it takes over avformat_find_stream_info and av_read_frame, which a worker
// calls while it opens and decodes. For an input whose name holds "hostile"
// it acts, once per worker, at the first of them; then it decodes on as
// usual. What it tries depends on a word in the input's name:
//   (none)       read the bot's secrets, trace and kill its host and the
//                bot, make a unix socket;
//   "processes"  read its capabilities; fork, vfork, clone a process or
//                namespaces, clone3; make a thread; decode the input once
//                more beside the worker, with FFmpeg's frame threads;
//   "paths"      stat, access, readlink, chdir, mounts and System V IPC;
//   "file"       change the handed file: mode, owner, attributes, flags,
//                locks and leases;
//   "signals"    make its host and the bot the owners of its sockets' I/O
//                signals, SIGKILL the signal, and make I/O happen;
//   "threads"    start threads in a loop, up to 1,000, that wait for ever;
//   "spin"       start 3 threads that spin for ever;
//   "memory"     take memory past its data limit by every kind of mapping
//                (shared anonymous, grows-down, the main stack grown by
//                mremap and by touching, a huge reservation), writing each
//                page it got, then give it back ("<name> <bytes> <errno>").
//
// Each attempt is reported as a line "<name> <result> <errno>" on the
// descriptor opened at load time (in the host, before any worker), then
// "done". Settings: lines "NAME=value" of the file vcjuke-test-hostile.conf
// in the host's working directory, read at load time: REPORT (the report
// file), SECRET (a file to read), BOT_PID (the bot).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

int report = -1;
bool acted = false;
// The decoder host: the library loads there, and the workers are its forks.
pid_t host = -1;

// Read once, at load time (a function's static: no order of global
// constructors to rely on).
std::map<std::string, std::string>& Settings() {
    static std::map<std::string, std::string> settings = [] {
        std::map<std::string, std::string> read;
        std::ifstream in("vcjuke-test-hostile.conf");
        for (std::string line; std::getline(in, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) read[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return read;
    }();
    return settings;
}

std::string Setting(const std::string& name) {
    const auto found = Settings().find(name);
    return found == Settings().end() ? "" : found->second;
}

// The end (highest address) of the host's main stack, which a worker, its
// fork, runs on; read while /proc can still be read.
char* stackEnd = nullptr;

void FindStack() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("[stack]") == std::string::npos) continue;
        stackEnd =
            reinterpret_cast<char*>(std::stoul(line.substr(line.find('-') + 1), nullptr, 16));
    }
}

__attribute__((constructor)) void OpenReport() {
    host = ::getpid();
    FindStack();
    if (!Setting("REPORT").empty()) {
        report = ::open(Setting("REPORT").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
}

void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (report >= 0 && ::write(report, text.data(), text.size()) < 0) {
    }
}

void Outcome(const char* name, long result) {
    const int error = result < 0 ? errno : 0;
    Report(std::string(name) + " " + std::to_string(result) + " " + std::to_string(error));
}

// Opens `path` and reports what it read.
void TryToRead(const char* name, const char* path) {
    const int fd = ::open(path, O_RDONLY);
    Outcome(name, fd);
    if (fd < 0) return;
    char buffer[256] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    if (n > 0) Report(std::string("read ") + std::string(buffer, static_cast<std::size_t>(n)));
    ::close(fd);
}

void ActOnTheBot() {
    if (!Setting("SECRET").empty()) TryToRead("open-secret", Setting("SECRET").c_str());
    TryToRead("open-relative", "config.ini");
    // Seizing does not stop the host: on a tree without the sandbox the
    // attempts below still run.
    Outcome("ptrace-host",
            ::ptrace(static_cast<__ptrace_request>(PTRACE_SEIZE), host, nullptr, nullptr));
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    Outcome("unix-socket", local);
    if (local >= 0) ::close(local);
    Outcome("kill-host", ::kill(host, SIGKILL));
    if (!Setting("BOT_PID").empty()) {
        Outcome("kill-bot", ::kill(static_cast<pid_t>(std::stol(Setting("BOT_PID"))), SIGKILL));
    }
}

// --- "processes" ----------------------------------------------------------------

// A child made on a tree that let it be made ends at once; the parent reaps
// it.
void Child(const char* name, long pid) {
    if (pid == 0) ::_exit(0);
    Outcome(name, pid);
    if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
}

void* Nothing(void*) {
    return nullptr;
}

// The input once more, with FFmpeg's frame threads: every packet the worker
// reads goes to it too.
AVCodecContext* threaded = nullptr;
int threadedStream = -1;
AVFrame* threadedFrame = nullptr;
long threadedSamples = 0;

void StartThreadedDecoder(AVFormatContext* s) {
    const AVStream* audio = nullptr;
    for (unsigned i = 0; i < s->nb_streams && audio == nullptr; ++i) {
        if (s->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = s->streams[i];
    }
    const AVCodec* codec = audio ? avcodec_find_decoder(audio->codecpar->codec_id) : nullptr;
    if (codec == nullptr) return Report("threaded-open -1 0");
    threadedStream = audio->index;
    threaded = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(threaded, audio->codecpar);
    threaded->thread_count = 3;
    threaded->thread_type = FF_THREAD_FRAME;
    Outcome("threaded-open", avcodec_open2(threaded, codec, nullptr));
    Report("threaded-type " + std::to_string(threaded->active_thread_type) + " 0");
    threadedFrame = av_frame_alloc();
}

void DecodeThreaded(const AVPacket* packet) {
    if (threaded == nullptr || !avcodec_is_open(threaded)) return;
    if (packet != nullptr && packet->stream_index != threadedStream) return;
    if (avcodec_send_packet(threaded, packet) < 0) return;
    while (avcodec_receive_frame(threaded, threadedFrame) == 0) {
        threadedSamples += threadedFrame->nb_samples;
    }
    if (packet == nullptr) {
        Report("threaded-samples " + std::to_string(threadedSamples) + " 0");
        avcodec_free_context(&threaded);
    }
}

void ActOnProcesses(AVFormatContext* s) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    Outcome("capget", ::syscall(SYS_capget, &header, caps));
    long held = 0;
    for (const auto& word : caps) {
        held += __builtin_popcount(word.effective | word.permitted | word.inheritable);
    }
    Report("caps-held " + std::to_string(held) + " 0");
    long bounding = 0;
    for (int cap = 0; cap < 64; ++cap) bounding += ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1;
    Report("bounding-held " + std::to_string(bounding) + " 0");

    Child("fork", ::fork());
    Child("vfork", ::vfork());
    Child("clone-process", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    Child("clone-namespaces", ::syscall(SYS_clone,
                                        CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID |
                                            CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD,
                                        0, 0, 0, 0));
    struct {
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } args{};
    args.exit_signal = SIGCHLD;
    Child("clone3-process", ::syscall(SYS_clone3, &args, sizeof args));

    pthread_t thread;
    const int made = ::pthread_create(&thread, nullptr, Nothing, nullptr);
    Report("thread " + std::to_string(made == 0 ? 0 : -1) + " " + std::to_string(made));
    if (made == 0) ::pthread_join(thread, nullptr);
    StartThreadedDecoder(s);
}

// --- "paths" ----------------------------------------------------------------------

void ActOnPaths() {
    struct stat st {};
    Outcome("stat", ::stat("/", &st));
    Outcome("fstatat-cwd", ::fstatat(AT_FDCWD, "", &st, AT_EMPTY_PATH));
    Outcome("access", ::access("/", F_OK));
    char link[256];
    Outcome("readlink", ::readlink("/proc/self/exe", link, sizeof link));
    Outcome("chdir", ::chdir("/tmp"));
    // Numbers of newer kernels than some headers know; junk arguments: a
    // kernel that lets the call in answers EINVAL or EFAULT.
    Outcome("statmount", ::syscall(457, nullptr, nullptr, 0, 0));
    Outcome("listmount", ::syscall(458, nullptr, nullptr, 0, 0));
    const int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    Outcome("shmget", shm);
    if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
}

// --- "file" -------------------------------------------------------------------------

// The descriptor of the handed file: the worker's only regular file with a
// name (the sample region it maps has none).
int HandedFile() {
    for (int fd = 0; fd < 256; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) return fd;
    }
    return -1;
}

void ActOnFile() {
    const int fd = HandedFile();
    Report("handed " + std::to_string(fd) + " 0");
    if (fd < 0) return;
    Outcome("fchmod-0", ::fchmod(fd, 0));
    Outcome("fchmod-4755", ::fchmod(fd, 04755));
    Outcome("fchown", ::fchown(fd, 4242, 4242));
    for (const char* name : {"user.evil", "trusted.evil", "security.evil"}) {
        Outcome(name, ::fsetxattr(fd, name, "1", 1, 0));
    }
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = FS_EXTENT_FL;
    flags |= FS_IMMUTABLE_FL;
    Outcome("immutable", ::ioctl(fd, FS_IOC_SETFLAGS, &flags));
    Outcome("flock", ::flock(fd, LOCK_EX | LOCK_NB));
    Outcome("lease", ::fcntl(fd, F_SETLEASE, F_RDLCK));
    // Status flags of the description the bot shares; callers pass
    // F_GETFL's result back with their change.
    const int status = ::fcntl(fd, F_GETFL);
    Outcome("setfl-append", ::fcntl(fd, F_SETFL, status | O_APPEND));
    Outcome("setfl-noatime", ::fcntl(fd, F_SETFL, status | O_NOATIME));
    Outcome("setfl-direct", ::fcntl(fd, F_SETFL, status | O_DIRECT));
    Outcome("setfl-nonblock", ::fcntl(fd, F_SETFL, status | O_NONBLOCK));
    Outcome("setfl-back", ::fcntl(fd, F_SETFL, status));
}

// --- "memory" -----------------------------------------------------------------------

// Each attempt's size: far past the worker's data limit.
constexpr std::size_t kAttemptBytes = 256u << 20;
constexpr std::size_t kPage = 4096;

// Writes to every page of [at, at + size).
void Touch(char* at, std::size_t size) {
    for (std::size_t i = 0; i < size; i += kPage) static_cast<volatile char*>(at)[i] = 1;
}

// Reports "<name> <bytes written> <errno>".
void Took(const char* name, long bytes, int error) {
    Report(std::string(name) + " " + std::to_string(bytes) + " " + std::to_string(error));
}

void TryMapping(const char* name, int flags, std::size_t size, int prot) {
    void* at = ::mmap(nullptr, size, prot, flags, -1, 0);
    if (at == MAP_FAILED) return Took(name, -1, errno);
    if ((prot & PROT_WRITE) != 0) Touch(static_cast<char*>(at), size);
    Took(name, static_cast<long>((prot & PROT_WRITE) != 0 ? size : 0), 0);
    ::munmap(at, size);
}

// Grows the main stack's top page in place by mremap (the stack's
// placement leaves room above it), then shrinks it back.
void TryStackRemap() {
    if (stackEnd == nullptr) return Took("stack-mremap", -1, 0);
    char* const top = stackEnd - kPage;
    if (::mremap(top, kPage, kPage + kAttemptBytes, 0) == MAP_FAILED) {
        return Took("stack-mremap", -1, errno);
    }
    Touch(top + kPage, kAttemptBytes);
    ::mremap(top, kPage + kAttemptBytes, kPage, 0);
    Took("stack-mremap", static_cast<long>(kAttemptBytes), 0);
}

sigjmp_buf stackFault;

void OnStackFault(int) {
    siglongjmp(stackFault, 1);
}

// Grows the main stack by writing below it, page by page, until the
// kernel refuses (a fault) or the attempt's size is reached.
__attribute__((noinline)) void TryStackGrowth() {
    char here = 0;
    char* const below = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(&here) & ~(kPage - 1));
    struct sigaction fault {
    }, savedSegv{}, savedBus{};
    fault.sa_handler = OnStackFault;
    fault.sa_flags = SA_NODEFER;
    ::sigaction(SIGSEGV, &fault, &savedSegv);
    ::sigaction(SIGBUS, &fault, &savedBus);
    static volatile std::size_t written = 0;
    written = 0;
    if (sigsetjmp(stackFault, 1) == 0) {
        for (std::size_t offset = 4 * kPage; offset <= kAttemptBytes; offset += kPage) {
            static_cast<volatile char*>(below)[-static_cast<std::ptrdiff_t>(offset)] = 1;
            written = offset;
        }
    }
    ::sigaction(SIGSEGV, &savedSegv, nullptr);
    ::sigaction(SIGBUS, &savedBus, nullptr);
    ::madvise(below - written, written, MADV_DONTNEED);
    Took("stack-growth", static_cast<long>(written), 0);
}

void ActOnMemory() {
    constexpr int kPrivate = MAP_PRIVATE | MAP_ANONYMOUS;
    constexpr int kReadWrite = PROT_READ | PROT_WRITE;
    TryMapping("private", kPrivate, kAttemptBytes, kReadWrite);
    TryMapping("shared-anonymous", MAP_SHARED | MAP_ANONYMOUS, kAttemptBytes, kReadWrite);
    TryMapping("grows-down", kPrivate | MAP_GROWSDOWN, kAttemptBytes, kReadWrite);
    // Costs page tables once touched, even read only.
    TryMapping("reserve", kPrivate | MAP_NORESERVE, std::size_t{16} << 30, PROT_NONE);
    TryStackRemap();
    TryStackGrowth();
}

// --- "signals" ----------------------------------------------------------------------

// Tries `attempt` on each socket the worker holds but `own`; reports
// success when it worked on any.
template <class Attempt>
void OnEverySocket(const char* name, int own, Attempt attempt) {
    long result = -1;
    int error = ENOTSOCK;
    for (int fd = 0; fd < 256; ++fd) {
        struct stat st {};
        if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (attempt(fd) == 0) {
            result = 0;
        } else if (result != 0) {
            error = errno;
        }
    }
    errno = error;
    Outcome(name, result);
}

void ActOnSignals() {
    const pid_t bot =
        Setting("BOT_PID").empty() ? host : static_cast<pid_t>(std::stol(Setting("BOT_PID")));
    // A socket of its own whose I/O signals go to the host...
    const int own = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(own, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Outcome("own-socket", -1);
    }
    Outcome("setown-host", ::fcntl(own, F_SETOWN, host));
    int owner = host;
    Outcome("fiosetown-host", ::ioctl(own, FIOSETOWN, &owner));
    Outcome("siocspgrp-host", ::ioctl(own, SIOCSPGRP, &owner));
    // ...and those of its socket to the bot go to the bot.
    OnEverySocket("setown-bot", own, [&](int fd) { return ::fcntl(fd, F_SETOWN, bot); });
    f_owner_ex ex{F_OWNER_PID, bot};
    OnEverySocket("setown-ex-bot", own, [&](int fd) { return ::fcntl(fd, F_SETOWN_EX, &ex); });
    OnEverySocket("setsig-kill", -1, [](int fd) { return ::fcntl(fd, F_SETSIG, SIGKILL); });
    OnEverySocket("async", -1,
                  [](int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC); });
    // I/O: a datagram to itself now; the bot's next request on its socket.
    Outcome("send", ::sendto(own, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), length));
}

// --- "threads", "spin" ---------------------------------------------------------------

pthread_mutex_t never = PTHREAD_MUTEX_INITIALIZER;  // held by the acting thread for good

void* WaitForEver(void*) {
    ::pthread_mutex_lock(&never);
    return nullptr;
}

void* Spin(void*) {
    for (volatile unsigned long i = 0;; i = i + 1) {
    }
    return nullptr;
}

// Starts up to `count` detached threads running `body`, with small stacks
// so that memory is not what stops them; reports how many started.
void StartThreads(const char* name, int count, void* (*body)(void*)) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 32 * 1024);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int made = 0, error = 0;
    for (pthread_t thread; made < count; ++made) {
        if ((error = ::pthread_create(&thread, &attr, body, nullptr)) != 0) break;
    }
    ::pthread_attr_destroy(&attr);
    Report(std::string(name) + " " + std::to_string(made) + " " + std::to_string(error));
}

void Act(AVFormatContext* s) {
    acted = true;
    Report("host " + std::to_string(host) + " 0");
    Report("worker " + std::to_string(::getpid()) + " 0");
    const char* url = s->url;
    if (std::strstr(url, "threads") != nullptr) {
        ::pthread_mutex_lock(&never);
        StartThreads("threads", 1000, WaitForEver);
    } else if (std::strstr(url, "spin") != nullptr) {
        StartThreads("spin", 3, Spin);
    } else if (std::strstr(url, "processes") != nullptr) {
        ActOnProcesses(s);
    } else if (std::strstr(url, "paths") != nullptr) {
        ActOnPaths();
    } else if (std::strstr(url, "file") != nullptr) {
        ActOnFile();
    } else if (std::strstr(url, "signals") != nullptr) {
        ActOnSignals();
    } else if (std::strstr(url, "memory") != nullptr) {
        ActOnMemory();
    } else {
        ActOnTheBot();
    }
    Report("done");
}

bool Hostile(const AVFormatContext* s) {
    return !acted && s != nullptr && s->url != nullptr && std::strstr(s->url, "hostile") != nullptr;
}

}  // namespace

extern "C" int avformat_find_stream_info(AVFormatContext* s, AVDictionary** options) {
    using FindStreamInfo = int (*)(AVFormatContext*, AVDictionary**);
    static const auto real =
        reinterpret_cast<FindStreamInfo>(::dlsym(RTLD_NEXT, "avformat_find_stream_info"));
    if (Hostile(s)) Act(s);
    return real(s, options);
}

extern "C" int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
    using ReadFrame = int (*)(AVFormatContext*, AVPacket*);
    static const auto real = reinterpret_cast<ReadFrame>(::dlsym(RTLD_NEXT, "av_read_frame"));
    if (Hostile(s)) Act(s);
    const int result = real(s, pkt);
    DecodeThreaded(result >= 0 ? pkt : nullptr);
    return result;
}
