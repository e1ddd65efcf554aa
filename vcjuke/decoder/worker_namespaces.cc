#include "decoder/worker_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "decoder/worker_watchdog.h"
#include "util/fetch_proxy.h"

namespace decoder {
namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    vcjuke::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd.valid() &&
           ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// This uid and gid, and no other, inside the new user namespace: what the
// worker owns stays what it owned (no root of the namespace maps to real
// root unless the bot is root).
bool MapOwnIds(uid_t uid, gid_t gid) {
    // Refusing setgroups first lets an unprivileged process write gid_map.
    return WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map",
                         std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           WriteProcFile("/proc/self/gid_map",
                         std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A new network namespace has `lo` down: 127.0.0.1 answers nothing until it is up.
bool BringLoopbackUp() {
    vcjuke::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP;
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// Every TCP socket of the worker's network, the bot's ends of its proxy's
// connections on this loopback included, grows its buffers to
// kWorkerTcpBufferBytes at most (the machine's may allow tens of MiB): the
// kernel counts socket memory machine-wide. A small receive buffer also
// keeps what is read ahead of the demuxer, and counted against an open's
// read budget, small; over this loopback, whose round trip is tens of
// microseconds, it does not slow the transfer. The proxy's connections to
// origins, in the bot's network, where these sizes do not apply, have
// their buffers grown by the proxy to the window a long path needs, up to
// a bound of their own (fetch_proxy.h). Best effort: where /proc/sys
// cannot be written, the machine's sizes apply.
void BoundTcpBuffers() {
    const std::string most = std::to_string(kWorkerTcpBufferBytes);
    WriteProcFile("/proc/sys/net/ipv4/tcp_rmem", "4096 " + most + " " + most);
    WriteProcFile("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 " + most);
}

// An empty read-only tmpfs as root and working directory. It is mounted as
// a detached mount (the mount API of descriptors): nothing is mounted into
// the inherited tree, so that tree's propagation does not matter, and no
// directory of the machine is needed to hold it.
bool EnterEmptyRoot() {
    vcjuke::Fd context(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
    if (!context.valid()) return false;
    if (::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, "mode", "0555", 0) != 0 ||
        ::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, "size", "4k", 0) != 0 ||
        ::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        return false;
    }
    vcjuke::Fd root(static_cast<int>(
        ::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC,
                  MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)));
    return root.valid() && ::fchdir(root.get()) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0;
}

// The kernel counts a task against RLIMIT_NPROC by its real uid, and
// spares real uid 0: a root bot's worker takes kWorkerRealUid as its real
// uid. Its effective uid stays root's until the sandbox, so the user
// namespace it makes is owned by root: a process of that uid can enter or
// trace nothing of it, only signal it (which ends its source at worst).
// Best effort: where that uid is not mapped (the bot in a user namespace of
// its own) the bot's watchdog still bounds the threads.
void LeaveRealRoot() {
    if (::getuid() == 0) {
        ::setresuid(kWorkerRealUid, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
    }
}

// Since Linux 5.14 RLIMIT_NPROC counts, in a user namespace, only that
// namespace's tasks of the real uid: this worker's threads alone. Only
// lowered: a lower limit the bot was given stays.
bool LimitThreads() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, kMaxWorkerThreads);
    limit.rlim_max = std::min<rlim_t>(limit.rlim_max, kMaxWorkerThreads);
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace

std::optional<WorkerNetwork> EnterWorkerNamespaces() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    WorkerNetwork network;
    LeaveRealRoot();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWIPC) == 0) {
        if (!MapOwnIds(uid, gid) || !BringLoopbackUp() || !LimitThreads()) return std::nullopt;
        BoundTcpBuffers();
        network.walled = true;
    }
    network.listener = vcjuke::ListenOnLoopback();
    if (!network.listener.valid()) return std::nullopt;
    if (network.walled && !EnterEmptyRoot()) return std::nullopt;
    return network;
}

}  // namespace decoder
