#include "decoder/worker_sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "util/fd.h"

namespace decoder {
namespace {

// Numbers of x86-64 system calls newer than some system headers (the
// numbers are the kernel's fixed ABI).
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kOpenTreeAttr = 467;
constexpr int kFileSetattr = 469;
// Calls from here on are newer than this list: answered ENOSYS, as an
// older kernel would, so nothing unknown is let through.
constexpr int kFirstUnknown = 470;
// Set on x32 system call numbers.
constexpr uint32_t kX32Bit = 0x40000000;

// Refused whatever their arguments.
constexpr int kRefused[] = {
    // Files by path: a worker reads only what it was handed.
    SYS_open, SYS_openat, SYS_openat2, SYS_creat, SYS_open_by_handle_at, SYS_name_to_handle_at,
    SYS_uselib, SYS_execve, SYS_execveat, SYS_inotify_add_watch, SYS_fanotify_init,
    SYS_fanotify_mark,
    // Changes to the file system.
    SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat, SYS_renameat2, SYS_mkdir, SYS_mkdirat,
    SYS_rmdir, SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat, SYS_chmod, SYS_fchmodat,
    kFchmodat2, SYS_chown, SYS_lchown, SYS_fchownat, SYS_truncate, SYS_mknod, SYS_mknodat,
    SYS_utime, SYS_utimes, SYS_futimesat, SYS_utimensat, SYS_setxattr, SYS_lsetxattr,
    SYS_removexattr, SYS_lremovexattr, kSetxattrat, kRemovexattrat, kFileSetattr, SYS_acct,
    SYS_swapon, SYS_swapoff, SYS_quotactl,
    // Mounts, roots and namespaces.
    SYS_mount, SYS_umount2, SYS_chroot, SYS_pivot_root, SYS_open_tree, kOpenTreeAttr,
    SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_mount_setattr,
    SYS_unshare, SYS_setns,
    // Other processes: tracing, their memory, their descriptors, their
    // scheduling.
    SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_process_madvise, SYS_kcmp,
    SYS_pidfd_open, SYS_pidfd_send_signal, SYS_pidfd_getfd, SYS_get_robust_list, SYS_migrate_pages,
    SYS_move_pages, SYS_sched_setaffinity, SYS_sched_setparam, SYS_sched_setscheduler,
    SYS_sched_setattr, SYS_setpriority, SYS_ioprio_set,
    // Kernel interfaces decoding never uses; io_uring's operations would
    // bypass this filter.
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_bpf, SYS_perf_event_open,
    SYS_userfaultfd, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_socketpair,
    // The machine's: refused also to a worker of a bot run as root.
    SYS_reboot, SYS_kexec_load, SYS_kexec_file_load, SYS_init_module, SYS_finit_module,
    SYS_delete_module, SYS_sethostname, SYS_setdomainname, SYS_settimeofday, SYS_clock_settime,
    SYS_clock_adjtime, SYS_adjtimex, SYS_syslog, SYS_iopl, SYS_ioperm, SYS_vhangup};

// The low 32 bits of argument `n` (pids, families and ioctl commands are
// 32-bit: the kernel ignores the high half).
constexpr uint32_t ArgLow(int n) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t));
}

class FilterBuilder {
public:
    void Load(uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void Return(uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // If A == k, go on with the next instruction; else skip `skip`.
    void IfEqual(uint32_t k, uint8_t skip) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip));
    }
    // If A == k, skip `skip`; else go on.
    void UnlessEqual(uint32_t k, uint8_t skip) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, skip, 0));
    }
    // If A >= k, go on; else skip `skip`.
    void IfAtLeast(uint32_t k, uint8_t skip) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, 0, skip));
    }

    // Call `nr` is decided by the low half of argument `arg`: `listed` when
    // it is one of `values` (at most 3), `otherwise` when not.
    void ByArgument(int nr, int arg, std::initializer_list<uint32_t> values, uint32_t listed,
                    uint32_t otherwise) {
        const auto count = static_cast<uint8_t>(values.size());
        IfEqual(static_cast<uint32_t>(nr), static_cast<uint8_t>(count + 3));
        Load(ArgLow(arg));
        uint8_t left = count;
        for (const uint32_t value : values) UnlessEqual(value, left--);
        Return(otherwise);
        Return(listed);
    }

    // Call `nr` is allowed only when the low half of argument `arg` is one
    // of `allowed` (at most 3); refused otherwise.
    void OnlyWithArgument(int nr, int arg, std::initializer_list<uint32_t> allowed) {
        ByArgument(nr, arg, allowed, SECCOMP_RET_ALLOW, kRefuse);
    }

    // Call `nr` is refused when the low half of argument `arg` is one of
    // `refused` (at most 3).
    void RefusedWithArgument(int nr, int arg, std::initializer_list<uint32_t> refused) {
        ByArgument(nr, arg, refused, kRefuse, SECCOMP_RET_ALLOW);
    }

    void Refused(int nr) {
        IfEqual(static_cast<uint32_t>(nr), 1);
        Return(kRefuse);
    }

    static constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;

    std::vector<sock_filter>& code() { return code_; }

private:
    std::vector<sock_filter> code_;
};

std::vector<sock_filter> WorkerFilter(pid_t self) {
    const auto me = static_cast<uint32_t>(self);
    FilterBuilder f;
    // Another ABI's numbers mean other calls: nothing honest uses them.
    f.Load(offsetof(seccomp_data, arch));
    f.UnlessEqual(AUDIT_ARCH_X86_64, 1);
    f.Return(SECCOMP_RET_KILL_PROCESS);
    f.Load(offsetof(seccomp_data, nr));
    f.IfAtLeast(kX32Bit, 1);
    f.Return(SECCOMP_RET_KILL_PROCESS);
    f.IfAtLeast(kFirstUnknown, 1);
    f.Return(SECCOMP_RET_ERRNO | ENOSYS);
    for (const int nr : kRefused) f.Refused(nr);
    // Signals reach this process only: abort() sends itself SIGABRT.
    f.OnlyWithArgument(SYS_kill, 0, {me});
    f.OnlyWithArgument(SYS_tkill, 0, {me});
    f.OnlyWithArgument(SYS_tgkill, 0, {me});
    f.OnlyWithArgument(SYS_rt_sigqueueinfo, 0, {me});
    f.OnlyWithArgument(SYS_rt_tgsigqueueinfo, 0, {me});
    f.OnlyWithArgument(SYS_prlimit64, 0, {0, me});
    // Network connections only (to the fetch proxy, a UDP stream).
    f.OnlyWithArgument(SYS_socket, 0, {AF_INET, AF_INET6});
    // Standard error may be the bot's terminal.
    f.RefusedWithArgument(SYS_ioctl, 1, {TIOCSTI, TIOCLINUX});
    f.Return(SECCOMP_RET_ALLOW);
    return std::move(f.code());
}

bool InstallFilter() {
    std::vector<sock_filter> code = WorkerFilter(::getpid());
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
// already refuses all of it.
void EnterLandlock() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kLandlockVersion);
    if (abi < 1) return;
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
    if (fd.valid()) ::syscall(SYS_landlock_restrict_self, fd.get(), 0);
}

}  // namespace

bool EnterWorkerSandbox() {
    if (::chdir("/") != 0) return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
    EnterLandlock();
    return InstallFilter();
}

}  // namespace decoder
