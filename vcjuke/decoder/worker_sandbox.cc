#include "decoder/worker_sandbox.h"

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/worker_syscall_filter.h"
#include "util/fd.h"

namespace decoder {
namespace {

// Empties every capability set of this process for good: a root bot's
// worker, or one in a user namespace of its own, holds every capability
// there until now.
bool DropCapabilities() {
    // Only a process holding CAP_SETPCAP may lock its securebits and shrink
    // its bounding set; one that lacks it (an ordinary user's worker outside
    // a user namespace) has no capability to lose, and no new privileges
    // gives it none later.
    constexpr unsigned long kSecurebits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED |
                                          SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                                          SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                                          SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, kSecurebits, 0, 0, 0) != 0 && errno != EPERM) return false;
    // Up to the kernel's last capability, whatever this program was built
    // with.
    for (unsigned long cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return false;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    // Effective, permitted and inheritable are empty now (and so the
    // ambient set, which lies within them).
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& word : data) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return false;
    }
    return true;
}

bool InstallFilter() {
    std::vector<sock_filter> code = WorkerSyscallFilter(::getpid());
    if (code.empty()) return false;
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Landlock's interface as of its ABI 6 (newer fields are ignored by older
// kernels through the size passed).
struct LandlockRuleset {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr uint32_t kLandlockVersion = 1u << 0;
constexpr uint64_t kFsAccessAbi1 = (1ull << 13) - 1;      // execute .. make_sym
constexpr uint64_t kFsRefer = 1ull << 13;                 // ABI 2
constexpr uint64_t kFsTruncate = 1ull << 14;              // ABI 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;              // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;              // ABI 6

// A Landlock domain that allows no file access at all, and no signal or
// abstract unix socket beyond it. Best effort: the seccomp filter alone
// already refuses all of it. False when the kernel made none.
bool EnterLandlock() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockVersion);
    if (abi < 1) return false;
    LandlockRuleset ruleset{};
    ruleset.handled_access_fs = kFsAccessAbi1;
    if (abi >= 2) ruleset.handled_access_fs |= kFsRefer;
    if (abi >= 3) ruleset.handled_access_fs |= kFsTruncate;
    if (abi >= 5) ruleset.handled_access_fs |= kFsIoctlDev;
    std::size_t size = offsetof(LandlockRuleset, handled_access_net);
    if (abi >= 6) {
        ruleset.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof ruleset;
    }
    vcjuke::Fd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, size, 0)));
    return fd.valid() && ::syscall(SYS_landlock_restrict_self, fd.get(), 0) == 0;
}

}  // namespace

bool EnterWorkerSandbox(bool* landlocked) {
    if (::chdir("/") != 0) return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
    if (!DropCapabilities()) return false;
    *landlocked = EnterLandlock();
    return InstallFilter();
}

}  // namespace decoder
