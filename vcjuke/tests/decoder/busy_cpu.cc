#include "busy_cpu.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/proc_facts.h"

namespace decoder::testing {
namespace {

namespace fs = std::filesystem;

// The children of every thread of process `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
}

// Every thread of `pid` and of its descendants gets `cpus`; a process or
// thread that ended meanwhile is passed over.
void PinTree(pid_t pid, const cpu_set_t& cpus) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof cpus, &cpus);
    }
    for (const pid_t child : ChildrenOf(pid)) PinTree(child, cpus);
}

[[noreturn]] void Loop() {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
}

}  // namespace

BusyCpu::BusyCpu(int loops) {
    if (::sched_getaffinity(0, sizeof own_, &own_) != 0)
        throw std::runtime_error("sched_getaffinity");
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own_)) cpus.push_back(cpu);
    }
    // Spread over the processors, so that tests beside each other do not
    // all load the same one.
    CPU_ZERO(&busy_);
    CPU_SET(cpus[static_cast<std::size_t>(::getpid()) % cpus.size()], &busy_);
    const pid_t parent = ::getpid();
    for (int i = 0; i < loops; ++i) {
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::sched_setaffinity(0, sizeof busy_, &busy_) != 0) {
                ::_exit(1);
            }
            Loop();
        }
        loops_.push_back(child);
    }
    PinChildren(busy_);
}

BusyCpu::~BusyCpu() {
    for (const pid_t loop : loops_) ::kill(loop, SIGKILL);
    for (const pid_t loop : loops_) ::waitpid(loop, nullptr, 0);
    loops_.clear();
    PinChildren(own_);
}

void BusyCpu::PinChildren(const cpu_set_t& cpus) const {
    for (const pid_t child : ChildrenOf(::getpid())) {
        if (std::find(loops_.begin(), loops_.end(), child) == loops_.end()) PinTree(child, cpus);
    }
}

void GiveTopPriority(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(task.path().filename().c_str())),
                      -20);
    }
}

double CpuSeconds(pid_t pid) {
    const std::string utime = vcjuke::testing::ProcStatField(pid, 11);
    const std::string stime = vcjuke::testing::ProcStatField(pid, 12);
    if (utime.empty() || stime.empty()) return -1;
    return static_cast<double>(std::atol(utime.c_str()) + std::atol(stime.c_str())) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace decoder::testing
