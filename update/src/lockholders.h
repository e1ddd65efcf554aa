// Who holds a lock on a file, as the kernel tells it through /proc: whether any process of
// the given users holds a flock, an fcntl lock or a lock of an open file description on it.
// A lock alone cannot say whose it is: another user who could open the file (after a chmod,
// through a description kept from when its mode let them) can take the same locks.
// Reads only; any thread. Costs one pass over /proc, so it is for the moment a lock was found
// taken, not for every take.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>

namespace lockholders {

// True when a process other than this one whose real user is one of users holds a lock on the
// file that file describes (same device and inode). Each process whose descriptors this one may
// look at counts when one of them is of the file and holds a lock through it, whichever process
// took the lock (a child shares its parent's description). A process whose descriptors are closed
// to this one (another user's, to a process that is not root's) counts when /proc/locks names it
// as the taker of a lock on the file's inode.
bool heldByAnyOf(const struct stat& file, std::initializer_list<uid_t> users);

}  // namespace lockholders
