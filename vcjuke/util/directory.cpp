/*
 * Creates a missing directory with a single mkdir, so its parent must already exist; only ENOENT
 * from stat leads to that call.
 */
#include "util/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vcjuke {

std::optional<std::string> EnsureDirectory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::nullopt;
    if (errno != ENOENT) return std::nullopt;
    if (::mkdir(path.c_str(), 0755) != 0) return "mkdir " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace vcjuke
