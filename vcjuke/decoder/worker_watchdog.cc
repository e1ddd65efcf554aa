#include "decoder/worker_watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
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
    // CPU time of all its threads, the ended ones too (utime + stime).
    double usedSeconds = 0;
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
            usage->usedSeconds = static_cast<double>(utime + stime) / ticksPerSecond;
            return true;
        }
    }
    return false;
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
        changed_.notify_all();
        return id;
    }

    void Remove(uint64_t id) {
        std::lock_guard lock(mutex_);
        watched_.erase(id);
    }

private:
    struct Watched {
        pid_t pid = -1;
        vcjuke::Fd pidfd;
        // A new process: its CPU time starts at 0 when it is forked, just
        // before it is watched.
        WorkerCpuWindow cpu{std::chrono::steady_clock::now()};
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
        // Read while the pidfd's process still lived: then the pid was its.
        if (SendSignal(w.pidfd.get(), 0) != 0) return false;
        if (!read) return true;  // (out of descriptors, say) again next time
        const double used = w.cpu.Add(std::chrono::steady_clock::now(), usage.usedSeconds);
        std::string why;
        if (usage.threads > kMaxWorkerThreads) {
            why = std::to_string(usage.threads) + " threads, more than " +
                  std::to_string(kMaxWorkerThreads);
        } else if (used > static_cast<double>(kMaxWorkerCpu.count())) {
            char text[128];
            std::snprintf(text, sizeof text, "%.1f s of CPU within %lld s, more than %lld s", used,
                          static_cast<long long>(kWorkerCpuWindow.count()),
                          static_cast<long long>(kMaxWorkerCpu.count()));
            why = text;
        }
        if (why.empty()) return true;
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

double WorkerCpuWindow::Add(Clock::time_point at, double usedSeconds) {
    while (!samples_.empty() && at - samples_.front().at > kWorkerCpuWindow) samples_.pop_front();
    const double used = samples_.empty() ? 0 : usedSeconds - samples_.front().usedSeconds;
    samples_.push_back({at, usedSeconds});
    return used;
}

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
