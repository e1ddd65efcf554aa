/*
 * Hands out ports by walking the numbers outside the ephemeral range, taking a per-port file lock
 * and then probing TCP and UDP. The lock descriptors are kept in a global list, so a port is not
 * given out twice, even within one process.
 */
#include "support/reserved_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vcjuke::testing {
namespace {

// Below the ephemeral range, clear of the bot's fixed web and plug-in ports.
constexpr int kFirstCandidate = 20000;

// Both ends are inclusive; these values stand when the kernel's file cannot be read or holds a
// reversed range.
struct PortRange {
    int first = 32768;
    int last = 60999;
};

PortRange EphemeralRange() {
    PortRange range;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    PortRange read;
    if (in >> read.first >> read.last && read.first <= read.last) range = read;
    return range;
}

bool Bindable(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Held until the process ends; the kernel then drops the locks.
std::mutex gMutex;
std::vector<int> gHeldLocks;

}  // namespace

std::uint16_t ReservedLoopbackPort() {
    std::lock_guard lock(gMutex);
    const std::string dir = std::string(VCJUKE_TEST_PORTS_LOCK_DIR);
    if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);  // past the umask

    std::vector<int> candidates;
    const PortRange ephemeral = EphemeralRange();
    // With the default range the candidates are 20000 to 32767 and 61000 to 65535, 17304 in all.
    for (int port = kFirstCandidate; port < ephemeral.first; ++port) candidates.push_back(port);
    for (int port = ephemeral.last + 1; port <= 65535; ++port) candidates.push_back(port);
    if (candidates.empty()) throw std::runtime_error("no port outside the ephemeral range");

    // Tests started together begin their search at different places.
    const std::size_t start = static_cast<std::size_t>(::getpid()) * 7919 % candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The modulo wraps the walk so that each candidate is tried once. With 17304 candidates,
        // process id 10 starts at index 9974, port 29974.
        const auto port = static_cast<std::uint16_t>(candidates[(start + i) % candidates.size()]);
        const std::string file = dir + "/" + std::to_string(port) + ".lock";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // flock belongs to the open file, not the process, so a port this process already holds is
        // refused here as well. Not blocking lets the search move on.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // Probed only under the lock, so two searches cannot both find the same port free.
        if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) {
            // Deliberately left open: closing the descriptor would release the lock.
            gHeldLocks.push_back(fd);
            return port;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free loopback port outside the ephemeral range");
}

}  // namespace vcjuke::testing
