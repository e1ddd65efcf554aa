// Facts of a running process read from /proc, for tests that watch the
// processes a program starts (its decoder host and workers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

namespace vcjuke::testing {

// The field after the command name in /proc/<pid>/stat: index 0 is the
// state, 1 the parent's pid. "" when the process is gone.
std::string ProcStatField(pid_t pid, int index);

// The command name (/proc/<pid>/comm); "" when the process is gone.
std::string ProcName(pid_t pid);

// The value in kB of a line of /proc/<pid>/smaps_rollup, named without its
// colon ("Pss", "Private_Dirty"); -1 when the process is gone.
int64_t SmapsRollupKib(pid_t pid, const std::string& key);

// The value in kB of a line of /proc/<pid>/status, named without its colon
// ("VmHWM", "VmSize"); -1 when the process is gone. Readable for any
// process, also one that is not dumpable.
int64_t ProcStatusKib(pid_t pid, const std::string& key);

// The decoder workers of this process: the children of its decoder host
// ("decoder-host", a child of this process) named "decoder-worker" that
// have not ended.
std::set<pid_t> DecoderWorkers();

}  // namespace vcjuke::testing
