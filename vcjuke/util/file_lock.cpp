/*
 * Takes the lock with one non-blocking flock and sorts the outcome into held, busy or failed. The
 * descriptor passes to the new FileLock, whose destructor closes it and so drops the lock; when
 * flock fails, TryLock closes it itself.
 */
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vcjuke {

namespace {

std::string ReadSmallFile(int fd) {
    char buffer[64];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

FileLock::Attempt FileLock::TryLock(const std::string& path) {
    Attempt attempt;
    // No O_TRUNC here: a refused attempt must still find the holder's process id. O_NOFOLLOW makes
    // a symbolic link at `path` an error, so the later truncation cannot hit its target.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        attempt.error = "open " + path + ": " + std::strerror(errno);
        return attempt;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) {
            attempt.busy = true;
            attempt.holder = ReadSmallFile(fd);
        } else {
            attempt.error = "flock " + path + ": " + std::strerror(errno);
        }
        ::close(fd);
        return attempt;
    }
    attempt.lock.reset(new FileLock(fd));
    // The process id only helps the message of a refused process: failing
    // to write it does not matter.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, since a shorter id would leave old digits behind: "981\n" over "12345\n"
    // reads "981\n5\n".
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return attempt;
}

FileLock::~FileLock() {
    ::close(fd_);
}

}  // namespace vcjuke
