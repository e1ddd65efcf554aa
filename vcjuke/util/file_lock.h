// FileLock: an advisory, exclusive lock (flock) on one file, held while the
// object lives.
//
// The kernel releases the lock when the holding process ends in any way
// (exit, crash, kill -9), so a dead holder never blocks the next one. The
// descriptor is close-on-exec: child processes do not inherit the lock.
// The holder writes its process id into the file so that a refused process
// can name it; the file is never removed (removing it would let a third
// process lock a new file while the second still holds the old one).
//
// Thread safety: TryLock may be called from any thread; a FileLock is not
// shared between threads. No operation throws.
#pragma once

#include <memory>
#include <string>

namespace vcjuke {

class FileLock {
public:
    struct Attempt {
        std::unique_ptr<FileLock> lock;  // set when the lock is held
        bool busy = false;               // another process holds it
        std::string holder;              // its process id as it wrote it (busy only)
        std::string error;               // the reason when neither held nor busy
    };

    // Creates `path` (mode 0600) when missing and takes the lock without
    // waiting. A held lock leaves the file's content alone.
    static Attempt TryLock(const std::string& path);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vcjuke
