#include "decoder/worker_watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "decoder/process_log.h"
#include "util/fd.h"
#include "util/guarded_thread.h"
#include "util/whole_file.h"

namespace decoder {
namespace {

constexpr auto kSampleInterval = std::chrono::seconds(1);

struct Usage {
    long threads = 0;
    // CPU time of all its threads, the ended ones too (utime + stime), and
    // the time its live threads waited for a processor while ready to run.
    double cpuSeconds = 0;
    double waitSeconds = 0;
};

// The worker's thread count and CPU time, from the fields after the command
// name (which the worker may set to anything, parentheses included) of
// /proc/<pid>/stat: utime, stime and num_threads are the 14th, 15th and
// 20th fields in all.
bool ReadStat(pid_t pid, long ticksPerSecond, Usage* usage) {
    const std::optional<std::string> stat =
        vcjuke::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) return false;
    const std::size_t end = stat->rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream fields(stat->substr(end + 1));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 0; fields >> field; ++index) {
        if (index == 11) utime = std::atol(field.c_str());
        if (index == 12) stime = std::atol(field.c_str());
        if (index == 17) {
            usage->threads = std::atol(field.c_str());
            usage->cpuSeconds = static_cast<double>(utime + stime) / ticksPerSecond;
            return true;
        }
    }
    return false;
}

// The run queue wait of each live thread (the second field of
// /proc/<pid>/task/<tid>/schedstat, in ns), summed; 0 where the kernel
// keeps no such count. Reads kMaxWorkerThreads threads at most: a worker
// with more is ended for them.
double WaitSeconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
    if (!tasks) return 0;
    unsigned long long waited = 0;
    int read = 0;
    for (const dirent* entry; read < kMaxWorkerThreads && (entry = ::readdir(tasks.get()));) {
        if (entry->d_name[0] == '.') continue;
        ++read;
        const std::optional<std::string> text =
            vcjuke::ReadWholeFile(dir + entry->d_name + "/schedstat", 256);
        unsigned long long ran = 0, wait = 0;
        if (text && std::sscanf(text->c_str(), "%llu %llu", &ran, &wait) == 2) waited += wait;
    }
    return static_cast<double>(waited) / 1e9;
}

int SendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

class Watchdog {
public:
    static Watchdog& Get() {
        static Watchdog* const watchdog = new Watchdog();  // used until the process ends
        return *watchdog;
    }

    // 0 when the worker cannot be watched.
    uint64_t Add(pid_t pid, int pidfd) {
        vcjuke::Fd own(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
        if (!own.valid()) return 0;
        std::lock_guard lock(mutex_);
        if (!StartedLocked()) return 0;
        const uint64_t id = ++lastId_;
        Watched& watched = watched_[id];
        watched.pid = pid;
        watched.pidfd = std::move(own);
        // A new process: its CPU time starts at 0 when it is forked, just
        // before this.
        watched.samples.push_back({std::chrono::steady_clock::now(), 0});
        changed_.notify_all();
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard lock(mutex_);
        watched_.erase(id);
    }

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        double cpuSeconds;  // taken and waited for, since it started
    };
    struct Watched {
        pid_t pid = -1;
        vcjuke::Fd pidfd;
        std::deque<Sample> samples;  // the last kWorkerCpuWindow, oldest first
    };

    bool StartedLocked() {
        if (thread_.joinable()) return true;
        try {
            thread_ = vcjuke::GuardedThread("decoder worker watchdog", [this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void Run() {
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        std::unique_lock lock(mutex_);
        for (;;) {
            // Asleep while no worker lives.
            changed_.wait(lock, [&] { return !watched_.empty(); });
            changed_.wait_until(lock, std::chrono::steady_clock::now() + kSampleInterval,
                                [] { return false; });
            for (auto it = watched_.begin(); it != watched_.end();) {
                it = Check(it->second, ticksPerSecond) ? std::next(it) : watched_.erase(it);
            }
        }
    }

    // False when the worker is gone or was ended.
    bool Check(Watched& w, long ticksPerSecond) {
        Usage usage;
        const bool read = ReadStat(w.pid, ticksPerSecond, &usage);
        if (read && usage.threads <= kMaxWorkerThreads) usage.waitSeconds = WaitSeconds(w.pid);
        // Read while the pidfd's process still lived: then the pid was its.
        if (SendSignal(w.pidfd.get(), 0) != 0) return false;
        if (!read) return true;  // (out of descriptors, say) again next time
        const auto now = std::chrono::steady_clock::now();
        while (!w.samples.empty() && now - w.samples.front().at > kWorkerCpuWindow) {
            w.samples.pop_front();
        }
        // What it took or would have taken: on a busy machine a spinning
        // worker gets less CPU, but waits for the rest.
        const double wanted = usage.cpuSeconds + usage.waitSeconds;
        std::string why;
        if (usage.threads > kMaxWorkerThreads) {
            why = std::to_string(usage.threads) + " threads, more than " +
                  std::to_string(kMaxWorkerThreads);
        } else if (!w.samples.empty() &&
                   wanted - w.samples.front().cpuSeconds > kMaxWorkerCpu.count()) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "%.1f s of CPU (run or waited for) within %lld s, more than %lld s",
                          wanted - w.samples.front().cpuSeconds,
                          static_cast<long long>(kWorkerCpuWindow.count()),
                          static_cast<long long>(kMaxWorkerCpu.count()));
            why = text;
        }
        if (why.empty()) {
            w.samples.push_back({now, wanted});
            return true;
        }
        SendSignal(w.pidfd.get(), SIGKILL);
        WriteProcessLog("decoder worker " + std::to_string(w.pid) + " ended: " + why);
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::map<uint64_t, Watched> watched_;  // guarded by mutex_
    uint64_t lastId_ = 0;                  // guarded by mutex_
};

}  // namespace

WorkerWatch WorkerWatch::Start(pid_t pid, int pidfd) {
    return WorkerWatch(Watchdog::Get().Add(pid, pidfd));
}

WorkerWatch::~WorkerWatch() {
    if (id_ != 0) Watchdog::Get().Remove(id_);
}

WorkerWatch& WorkerWatch::operator=(WorkerWatch&& other) noexcept {
    if (this != &other) {
        if (id_ != 0) Watchdog::Get().Remove(id_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

}  // namespace decoder
