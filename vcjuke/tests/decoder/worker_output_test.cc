// The reader of workers' standard error lets a pipe go whole, also while a
// copy of its read end stays open elsewhere (a child the bot forks holds
// one until its exec): no registration is left in an epoll set, nothing
// freed is read again, and the reader idles.
#include "decoder/worker_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "decoder/process_log.h"
#include "support/epoll_facts.h"
#include "support/wait_until.h"
#include "util/fd.h"

namespace decoder {
namespace {

using vcjuke::Fd;
using vcjuke::testing::AnEpollSetWatches;
using vcjuke::testing::InodeOf;
using vcjuke::testing::StillOpen;
using vcjuke::testing::WaitUntil;

// Only bounds a hang; every wait ends on its event.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// The process log's lines, awaited by their text.
class LogLines {
public:
    LogLines() {
        SetProcessLog([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            arrived_.notify_all();
        });
    }
    ~LogLines() { SetProcessLog({}); }

    bool WaitFor(const std::string& line) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, kPatience, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time of this process's threads other than the calling one.
double OtherThreadsCpu() {
    rusage all{};
    rusage mine{};
    ::getrusage(RUSAGE_SELF, &all);
    ::getrusage(RUSAGE_THREAD, &mine);
    return Seconds(all.ru_utime) + Seconds(all.ru_stime) - Seconds(mine.ru_utime) -
           Seconds(mine.ru_stime);
}

double ThreadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the other threads take while this one keeps a processor busy for
// `seconds` of its own CPU time. A thread that spins takes about as much (as
// much as this one, also where both share one processor), an idle one
// nothing; measured against CPU time, not the clock.
double OthersCpuWhileBusy(double seconds) {
    const double othersBefore = OtherThreadsCpu();
    const double start = ThreadCpu();
    volatile unsigned spin = 0;
    while (ThreadCpu() - start < seconds) {
        for (int i = 0; i < 10000; ++i) spin = spin + 1;
    }
    return OtherThreadsCpu() - othersBefore;
}

struct Ending {
    const char* name;
    bool workerEnds;  // else it floods past the bound and stays
};

// Each stream's read end stays open here too, as a forked child holds it.
// Several in a row: freed memory would be handed out again meanwhile.
TEST(WorkerOutput, APipeHeldOpenElsewhereIsLetGoWholeAndTheReaderIdles) {
    const Ending endings[] = {{"the worker ends", true}, {"past the bound", false}};
    LogLines log;
    std::vector<Fd> held;     // the copies of the read ends
    std::vector<Fd> writers;  // flooders, still open
    pid_t pid = 900000;
    for (int round = 0; round < 3; ++round) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE(ending.name);
            ++pid;
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            Fd read(ends[0]);
            Fd write(ends[1]);
            const int readFd = read.get();
            const ino_t inode = InodeOf(readFd);
            held.emplace_back(::dup(readFd));
            LogWorkerOutput(pid, std::move(read));

            const std::string prefix = "decoder worker " + std::to_string(pid) + ": ";
            std::string expected;
            if (ending.workerEnds) {
                ASSERT_EQ(::write(write.get(), "last words\n", 11), 11);
                write.Reset();
                expected = prefix + "last words";
            } else {
                // Unbroken bytes up to the bound (written while the reader
                // takes them).
                const std::string flood(kMaxWorkerOutputBytes, 'x');
                ASSERT_EQ(::write(write.get(), flood.data(), flood.size()),
                          static_cast<ssize_t>(flood.size()));
                expected = prefix + "... output dropped";
            }
            ASSERT_TRUE(log.WaitFor(expected));
            ASSERT_TRUE(WaitUntil([&] { return !StillOpen(readFd, inode); }, kPatience))
                << "the reader kept its end";
            EXPECT_FALSE(AnEpollSetWatches(inode)) << "its registration outlived the close";
            if (!ending.workerEnds) {
                // More output stays in the pipe, which the copy keeps open.
                ASSERT_EQ(::write(write.get(), "more", 4), 4);
                writers.push_back(std::move(write));
            }
        }
    }
    // Every pipe above still reports (a hang-up, or bytes unread).
    const double busy = 0.3;
    const double others = OthersCpuWhileBusy(busy);
    RecordProperty("reader_cpu_us", static_cast<int>(others * 1e6));
    EXPECT_LT(others, busy / 4) << "CPU seconds the reader took while this thread took 0.3 s";
}

}  // namespace
}  // namespace decoder
