// Gives the memory that the allocator holds free back to the system.
//
// glibc keeps what a thread freed in that thread's arena for later use; a
// source's read-ahead (up to 0.8 MB of blocks, made on whichever thread
// started it) would otherwise stay with the process long after the source
// ended. Thread-safe.
#pragma once

namespace vcjuke {

// Trims every arena (malloc_trim) on a thread of its own, so a caller such
// as a mixer tick never waits for the walk. Calls made before that thread
// starts its trim are folded into it.
void ReleaseFreedMemorySoon() noexcept;

}  // namespace vcjuke
