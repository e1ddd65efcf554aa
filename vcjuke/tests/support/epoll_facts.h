// What this process's epoll sets hold, read from /proc: for tests that keep
// a copy of a descriptor open (as a child between fork and exec does) and
// check that its registration went with the close all the same.
#pragma once

#include <sys/types.h>

namespace vcjuke::testing {

// The inode of the file behind `fd`; 0 when it is not open.
ino_t InodeOf(int fd);

// Whether descriptor `fd` of this process is the file `inode` (still).
bool StillOpen(int fd, ino_t inode);

// Whether any epoll set of this process holds a registration for the file
// `inode`.
bool AnEpollSetWatches(ino_t inode);

}  // namespace vcjuke::testing
