#include "lockholders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filedescriptor.h"

namespace lockholders {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// The whole of a small file, as /proc gives it; empty when it cannot be read.
std::string readAll(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (file.get() < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    return text;
}

// The process number an entry of /proc or of a descriptor directory names; -1 for others.
long numberNamed(const char* name) {
    char* end = nullptr;
    const long number = std::strtol(name, &end, 10);
    return *name != '\0' && *end == '\0' && number >= 0 ? number : -1;
}

// The real user of a process; false when it is gone.
bool realUserOf(const std::string& process, uid_t* user) {
    const std::string status = readAll(process + "/status");
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    std::istringstream fields(status.substr(at + 5));
    unsigned long real = 0;
    if (!(fields >> real)) return false;
    *user = uid_t(real);
    return true;
}

enum class Holding { Holds, DoesNot, Hidden };

// Whether the process holds a lock on file through one of its descriptors: the kernel lists, in
// a descriptor's fdinfo, the locks held through the open file description it refers to.
Holding holdingOf(const std::string& process, const struct stat& file) {
    const Directory descriptors(::opendir((process + "/fd").c_str()));
    if (!descriptors) return errno == EACCES || errno == EPERM ? Holding::Hidden : Holding::DoesNot;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        if (numberNamed(entry->d_name) < 0) continue;
        struct stat info {};
        if (::stat((process + "/fd/" + entry->d_name).c_str(), &info) != 0 ||
            info.st_dev != file.st_dev || info.st_ino != file.st_ino)
            continue;
        const std::string locks = readAll(process + "/fdinfo/" + entry->d_name);
        if (locks.compare(0, 5, "lock:") == 0 || locks.find("\nlock:") != std::string::npos)
            return Holding::Holds;
    }
    return Holding::DoesNot;
}

// The processes that /proc/locks names as takers of a granted lock on the inode (waiters, marked
// "->", are left out; a lock of an open file description names none). The device is not
// compared: some file systems show another device there than stat gives, and a lock of another
// file that happens to share the number can only make this answer yes.
std::vector<long> takersOf(ino_t inode) {
    std::vector<long> takers;
    std::istringstream lines(readAll("/proc/locks"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        if (field.size() < 6 || field[1] == "->") continue;
        const std::string& where = field[5];
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos ||
            std::strtoull(where.c_str() + colon + 1, nullptr, 10) != inode)
            continue;
        const long taker = numberNamed(field[4].c_str());
        if (taker > 0) takers.push_back(taker);
    }
    return takers;
}

}  // namespace

bool heldByAnyOf(const struct stat& file, std::initializer_list<uid_t> users) {
    const Directory processes(::opendir("/proc"));
    if (!processes) return false;
    const long self = long(::getpid());
    std::vector<long> hidden;
    while (const dirent* entry = ::readdir(processes.get())) {
        const long process = numberNamed(entry->d_name);
        if (process <= 0 || process == self) continue;
        const std::string path = std::string("/proc/") + entry->d_name;
        uid_t user = 0;
        if (!realUserOf(path, &user) || std::find(users.begin(), users.end(), user) == users.end())
            continue;
        switch (holdingOf(path, file)) {
            case Holding::Holds:
                return true;
            case Holding::Hidden:
                hidden.push_back(process);
                break;
            case Holding::DoesNot:
                break;
        }
    }
    if (hidden.empty()) return false;
    for (const long taker : takersOf(file.st_ino))
        if (std::find(hidden.begin(), hidden.end(), taker) != hidden.end()) return true;
    return false;
}

}  // namespace lockholders
