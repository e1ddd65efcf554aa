/*
 * Answers questions about descriptors by inode, through fstat and the links and fdinfo texts under
 * /proc/self.
 */
#include "support/epoll_facts.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vcjuke::testing {

namespace fs = std::filesystem;

ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool StillOpen(int fd, ino_t inode) {
    struct stat st {};
    // stat follows the /proc link to the file behind it, so a reused number shows a different
    // inode and a closed one fails.
    return ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0 && st.st_ino == inode;
}

bool AnEpollSetWatches(ino_t inode) {
    // Each registration is a "tfd:" line of its set's fdinfo, which ends in
    // " ino:<hex> sdev:<hex>".
    std::ostringstream hex;
    hex << std::hex << inode;
    // The closing blank makes the match exact: inode 26 gives " ino:1a ", which does not match "
    // ino:1ab ".
    const std::string mark = " ino:" + hex.str() + " ";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code gone;  // closed meanwhile
        if (fs::read_symlink(entry.path(), gone).string() != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("tfd:") && line.find(mark) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace vcjuke::testing
