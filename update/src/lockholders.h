// Who holds a flock on a file, as far as the kernel tells it through /proc: whether it may be a
// process of the given users. A lock alone cannot say whose it is: another user who could open
// the file (after a chmod, through a description kept from when its mode let them) can take the
// same locks. Reads only; any thread. Costs one pass over /proc, so it is for the moment a lock
// was found taken, not for every take.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>

namespace lockholders {

// A process as a run that takes the lock records it in the lock file: its number as /proc names
// it and its start time (clock ticks since boot, field 22 of /proc/<pid>/stat), which tells it
// from a later process that got the same number once it had ended.
struct Taker {
    long process = -1;  // -1: none recorded
    unsigned long long startTime = 0;
};

// This process, as /proc/self/stat tells it; none when it cannot be read.
Taker self();

// For a file on which a flock is held through a description that is not the caller's: false
// only when this process can tell that no process of users holds it, that is when /proc/locks
// names a taker of every flock on the file (same inode) and each is a process this one sees in
// /proc, of a user who is none of users, and no process of users whose descriptors this one may
// look at holds a lock on the file through one of them. A taker that is gone (the lock lives on
// in a process that inherited its description), one hidden from this process (/proc mounted
// with hidepid, another pid namespace), or none named at all is someone this process cannot
// tell: the answer is then true. So is a taker with the number of recorded, the run the file
// names as the one that took its lock, but another start time: that run is gone, and another
// process got its number. A process of users counts whether it took the lock or shares the
// description of one that did. This process itself counts for no one.
bool mayBeHeldByAnyOf(const struct stat& file, std::initializer_list<uid_t> users,
                      const Taker& recorded);

}  // namespace lockholders
