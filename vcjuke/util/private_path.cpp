/*
 * Creates a path with owner-only rights, or strips the rights of group and others from one that
 * exists. Both functions return nothing on success and an error text otherwise.
 */
#include "util/private_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vcjuke {

namespace {

constexpr mode_t kGroupAndOthers = 077;

// Reads errno, so it has to be called before another call can change it.
std::string Failure(const char* call, const std::string& path) {
    return std::string(call) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> EnsurePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
    if (errno != EEXIST) return Failure("mkdir", path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Failure("stat", path);
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded and set no error, so the reason is supplied for Failure to print.
        errno = ENOTDIR;
        return Failure("mkdir", path);
    }
    // Keeps the owner's and the special bits: 02755 becomes 02700.
    if ((st.st_mode & kGroupAndOthers) != 0 &&
        ::chmod(path.c_str(), st.st_mode & 07700 & ~kGroupAndOthers) != 0)
        return Failure("chmod", path);
    return std::nullopt;
}

std::optional<std::string> EnsurePrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Failure("open", path);
    std::optional<std::string> error;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = Failure("stat", path);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & kGroupAndOthers) != 0 &&
               ::fchmod(fd, st.st_mode & 07700 & ~kGroupAndOthers) != 0) {
        error = Failure("chmod", path);
    }
    ::close(fd);
    return error;
}

}  // namespace vcjuke
