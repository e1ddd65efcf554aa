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

// Whether the process holds a lock on file through one of its descriptors: the kernel lists, in
// a descriptor's fdinfo, the locks held through the open file description it refers to. False
// also where its descriptors are closed to this process.
bool holdsThroughDescriptor(const std::string& process, const struct stat& file) {
    const Directory descriptors(::opendir((process + "/fd").c_str()));
    if (!descriptors) return false;
    while (const dirent* entry = ::readdir(descriptors.get())) {
        if (numberNamed(entry->d_name) < 0) continue;
        struct stat info {};
        if (::stat((process + "/fd/" + entry->d_name).c_str(), &info) != 0 ||
            info.st_dev != file.st_dev || info.st_ino != file.st_ino)
            continue;
        const std::string locks = readAll(process + "/fdinfo/" + entry->d_name);
        if (locks.compare(0, 5, "lock:") == 0 || locks.find("\nlock:") != std::string::npos)
            return true;
    }
    return false;
}

// The processes that /proc/locks names as takers of a granted flock on the inode (waiters, marked
// "->", are left out; so are fcntl locks, which no run holds alone). A flock taken by a process
// outside the pid namespace of this /proc is not listed at all. The device is not compared: some
// file systems show another device there than stat gives, and a lock of another file that
// happens to share the number can only make the caller's answer yes.
std::vector<long> flockTakersOf(ino_t inode) {
    std::vector<long> takers;
    std::istringstream lines(readAll("/proc/locks"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        if (field.size() < 6 || field[1] != "FLOCK") continue;
        const std::string& where = field[5];
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos ||
            std::strtoull(where.c_str() + colon + 1, nullptr, 10) != inode)
            continue;
        takers.push_back(numberNamed(field[4].c_str()));
    }
    return takers;
}

// The process's number and start time, fields 1 and 22 of its stat line; the name in field 2 may
// hold blanks and parentheses, so the fields after it are counted from its last ')'.
bool takerOf(const std::string& process, Taker* taker) {
    const std::string stat = readAll(process + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return false;
    std::istringstream after(stat.substr(nameEnd + 1));
    std::string field;
    for (int number = 3; number < 22; ++number)
        if (!(after >> field)) return false;
    unsigned long long startTime = 0;
    if (!(after >> startTime)) return false;
    const long number = std::strtol(stat.c_str(), nullptr, 10);
    if (number <= 0) return false;
    *taker = {number, startTime};
    return true;
}

bool isOneOf(uid_t user, std::initializer_list<uid_t> users) {
    return std::find(users.begin(), users.end(), user) != users.end();
}

}  // namespace

Taker self() {
    Taker taker;
    return takerOf("/proc/self", &taker) ? taker : Taker();
}

bool mayBeHeldByAnyOf(const struct stat& file, std::initializer_list<uid_t> users,
                      const Taker& recorded) {
    // A process of users that shares a description whose taker is gone or hidden holds the lock
    // all the same; where its descriptors are open to this process, they say so.
    const Directory processes(::opendir("/proc"));
    const long self = long(::getpid());
    while (const dirent* entry = processes ? ::readdir(processes.get()) : nullptr) {
        const long process = numberNamed(entry->d_name);
        if (process <= 0 || process == self) continue;
        const std::string path = std::string("/proc/") + entry->d_name;
        uid_t user = 0;
        if (realUserOf(path, &user) && isOneOf(user, users) && holdsThroughDescriptor(path, file))
            return true;
    }
    // This process's own flock, through another description, is no other run's.
    const std::vector<long> takers = flockTakersOf(file.st_ino);
    if (takers.empty()) return true;
    for (const long taker : takers) {
        if (taker == self) continue;
        const std::string path = "/proc/" + std::to_string(taker);
        uid_t user = 0;
        if (taker <= 0 || !realUserOf(path, &user) || isOneOf(user, users)) return true;
        // The recorded run's number, taken by a process of another user once that run had
        // ended: the lock lives on in what the run left, which this process cannot see.
        Taker seen;
        if (taker == recorded.process &&
            (!takerOf(path, &seen) || seen.startTime != recorded.startTime))
            return true;
    }
    return false;
}

}  // namespace lockholders
