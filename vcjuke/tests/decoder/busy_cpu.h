// One overloaded processor, for tests of what a busy machine does to the
// decoder workers: busy loops (nice 0, as this process) pinned to one
// processor, with the decoder host and its workers. The tests running
// beside lose at most that processor. Start the host and the workers
// first: on an overloaded machine a worker may take longer to start than
// its source's open may.
//
// Used by one thread.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <vector>

namespace decoder::testing {

// As many busy loops as an overloaded machine has for each processor (a
// dozen or more): a worker that keeps real time beside them waits for the
// processor far longer than it runs.
inline constexpr int kOverloadingLoops = 20;

class BusyCpu {
public:
    // Starts `loops` busy processes, each dying with this one, on one of the
    // processors this process may use, and moves every thread of this
    // process's other children and of their descendants onto it: the
    // decoder host and the workers it forked; those it forks later inherit
    // it.
    explicit BusyCpu(int loops = kOverloadingLoops);
    // Ends the loops, then gives every process it moved this process's
    // processors back.
    ~BusyCpu();
    BusyCpu(const BusyCpu&) = delete;
    BusyCpu& operator=(const BusyCpu&) = delete;

private:
    // Every thread of the children of this process but the loops, and of
    // their descendants, gets `cpus`.
    void PinChildren(const cpu_set_t& cpus) const;

    cpu_set_t own_{};   // this process's processors
    cpu_set_t busy_{};  // the one the loops run on
    std::vector<pid_t> loops_;
};

// Gives every thread of process `pid` the highest priority (nice -20) where
// this process may: a busy machine then slows it hardly more than an idle
// one.
void GiveTopPriority(pid_t pid);

// The CPU time process `pid` used so far (utime + stime of all its
// threads, the ended ones too), in seconds; -1 when it is gone.
double CpuSeconds(pid_t pid);

}  // namespace decoder::testing
