/*
 * Once the temporary file exists, each step up to the rename either succeeds or unlinks it and
 * returns the errno text.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vcjuke {

std::optional<std::string> WriteFileAtomically(const std::string& path, std::string_view bytes,
                                               mode_t mode) {
    std::string dir = ".";
    // For "/a" the part before the slash is empty, so the root is named outright; "x/y/z" gives
    // "x/y".
    if (auto slash = path.rfind('/'); slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string temp = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return std::string("cannot create temporary file: ") + std::strerror(errno);
    auto fail = [&](const char* what) {
        // The text is built first because close and unlink may overwrite errno.
        std::string error = std::string(what) + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        written += static_cast<size_t>(n);
    }
    // Unlike a mode given at creation, fchmod ignores the umask.
    if (::fchmod(fd, mode) != 0) return fail("chmod");
    if (::fsync(fd) != 0) return fail("fsync");
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        std::string error = std::string("close: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = std::string("rename: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    // The new contents are already in place, so a failure from here on is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace vcjuke
