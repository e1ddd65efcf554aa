#include "decoder/worker_syscall_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "decoder/bpf_program.h"

namespace decoder {
namespace {

using Label = BpfProgram::Label;

// Calls from here on are newer than this list: answered ENOSYS, as an older
// kernel would, so nothing unknown is let through.
constexpr uint32_t kFirstUnknown = 470;
// Set on x32 system call numbers.
constexpr uint32_t kX32Bit = 0x40000000;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;

// Allowed whatever their arguments: each works only on what the worker
// holds (its memory, its threads, descriptors it was handed or made). The
// calls a worker makes all the time are all here.
constexpr int kAllowed[] = {
    // Descriptors: reading the handed file and sockets, writing replies and
    // standard error.
    SYS_read, SYS_write, SYS_pread64, SYS_lseek, SYS_fstat, SYS_close, SYS_poll,
    // Connections to the fetch proxy, and the raw UDP stream's datagrams
    // the bot relays: a worker binds and listens on nothing itself.
    SYS_connect, SYS_recvfrom, SYS_sendto, SYS_recvmsg, SYS_sendmsg, SYS_shutdown,
    // Memory; a thread's start and end. Not mremap: it grows the main
    // stack past the data limit (the C library's realloc copies instead).
    SYS_brk, SYS_munmap, SYS_madvise, SYS_set_robust_list, SYS_rseq,
    // Waiting and time (the clocks' calls where the vDSO does not answer).
    SYS_futex, SYS_clock_nanosleep, SYS_clock_gettime, SYS_gettimeofday, SYS_restart_syscall,
    // FFmpeg's count of processors for its threads.
    SYS_sched_getaffinity,
    // Its own signal handling; abort().
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_getpid, SYS_gettid,
    // TLS keys; the end.
    SYS_getrandom, SYS_exit, SYS_exit_group};

// The low 32 bits of argument `n`. The calls checked here take ints there
// (pids, commands, flags), and the kernel ignores the high half of those.
constexpr uint32_t ArgLow(int n) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + n * sizeof(uint64_t));
}

// Socket options newer than some headers.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

// The flags of pthread_create's clone: a thread sharing everything, never a
// process or a namespace.

constexpr uint32_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                  CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                  CLONE_CHILD_CLEARTID;

class FilterWriter {
public:
    explicit FilterWriter(pid_t self) : self_(static_cast<uint32_t>(self)) {}

    std::vector<sock_filter> Write() {
        const Label kill = p_.NewLabel();
        const Label unknown = p_.NewLabel();
        const Label known = p_.NewLabel();
        // Another ABI's numbers mean other calls: nothing honest uses them.
        p_.Load(offsetof(seccomp_data, arch));
        p_.IfEqual(AUDIT_ARCH_X86_64, BpfProgram::kNext, kill);
        p_.Load(offsetof(seccomp_data, nr));
        p_.IfAtLeast(kX32Bit, kill, BpfProgram::kNext);
        p_.IfAtLeast(kFirstUnknown, unknown, known);
        p_.Bind(kill);
        p_.Return(SECCOMP_RET_KILL_PROCESS);
        p_.Bind(unknown);
        p_.Return(kNoSuchCall);
        p_.Bind(known);
        // The rules on arguments first: the calls decided by number alone
        // pass them by their number too, so the kernel caches their
        // verdicts all the same.
        ByArguments();
        for (const int nr : kAllowed) Verdict(nr, kAllow);
        Verdict(SYS_clone3, kNoSuchCall);
        p_.Return(kRefuse);
        std::vector<sock_filter> code;
        if (!p_.Finish(&code)) return {};
        return code;
    }

private:
    void Verdict(int nr, uint32_t action) {
        const Label other = p_.NewLabel();
        p_.IfEqual(static_cast<uint32_t>(nr), BpfProgram::kNext, other);
        p_.Return(action);
        p_.Bind(other);
    }

    // Emits `rule` for call `nr`; the rule ends in a return on every path.
    template <class Rule>
    void When(int nr, Rule rule) {
        const Label other = p_.NewLabel();
        p_.IfEqual(static_cast<uint32_t>(nr), BpfProgram::kNext, other);
        rule();
        p_.Bind(other);  // A is still the number here
    }

    // `found` when the low half of argument `arg` is one of `values`, else
    // `otherwise`.
    void Decide(int arg, std::initializer_list<uint32_t> values, uint32_t found,
                uint32_t otherwise) {
        const Label match = p_.NewLabel();
        p_.Load(ArgLow(arg));
        for (const uint32_t value : values) p_.IfEqual(value, match, BpfProgram::kNext);
        p_.Return(otherwise);
        p_.Bind(match);
        p_.Return(found);
    }

    // Allowed when the low half of argument `arg` is one of `values`, else
    // refused.
    void OneOf(int arg, std::initializer_list<uint32_t> values) {
        Decide(arg, values, kAllow, kRefuse);
    }

    // Goes on when the low half of argument `arg` is one of `values`, else
    // refused.
    void Require(int arg, std::initializer_list<uint32_t> values, uint32_t mask = ~0u) {
        const Label pass = p_.NewLabel();
        p_.Load(ArgLow(arg));
        if (mask != ~0u) p_.And(mask);
        for (const uint32_t value : values) p_.IfEqual(value, pass, BpfProgram::kNext);
        p_.Return(kRefuse);
        p_.Bind(pass);
    }

    // Goes on unless the low half of argument `arg` is `value`: refused then.
    void RefuseIf(int arg, uint32_t value) {
        const Label pass = p_.NewLabel();
        p_.Load(ArgLow(arg));
        p_.IfEqual(value, BpfProgram::kNext, pass);
        p_.Return(kRefuse);
        p_.Bind(pass);
    }

    // Refused when argument `arg` has any bit of `bits` set, else allowed.
    void AllowWithout(int arg, uint32_t bits) {
        const Label refuse = p_.NewLabel();
        p_.Load(ArgLow(arg));
        p_.IfAnySet(bits, refuse, BpfProgram::kNext);
        p_.Return(kAllow);
        p_.Bind(refuse);
        p_.Return(kRefuse);
    }

    void ByArguments() {
        When(SYS_clone, [&] { OneOf(0, {kThreadFlags}); });
        // Private and not growing down: the kernel counts only those
        // against the data limit.
        When(SYS_mmap, [&] {
            Require(3, {MAP_PRIVATE}, MAP_TYPE | MAP_GROWSDOWN);
            AllowWithout(2, PROT_EXEC);
        });
        When(SYS_mprotect, [&] { AllowWithout(2, PROT_EXEC); });
        // fstat as the C library makes it: fstatat(fd, "", AT_EMPTY_PATH).
        When(SYS_newfstatat, [&] {
            RefuseIf(0, static_cast<uint32_t>(AT_FDCWD));
            OneOf(3, {AT_EMPTY_PATH});
        });
        // Of the status flags F_SETFL changes, O_NONBLOCK alone (sockets):
        // a description may be the bot's (the handed file). Bits it does
        // not change (the access mode, O_LARGEFILE) pass, as callers hand
        // F_GETFL's result back. Owners (F_SETOWN, F_SETOWN_EX), F_SETSIG,
        // locks, leases and the rest are refused.
        When(SYS_fcntl, [&] {
            const Label setfl = p_.NewLabel();
            p_.Load(ArgLow(1));
            p_.IfEqual(F_SETFL, setfl, BpfProgram::kNext);
            OneOf(1, {F_GETFL});
            p_.Bind(setfl);
            AllowWithout(2, O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME);
        });
        // Whether standard error is a terminal (FFmpeg's log); nothing
        // else: no FIOSETOWN, SIOCSPGRP, FIOASYNC, file flags, terminal
        // input.
        When(SYS_ioctl, [&] { OneOf(1, {TCGETS}); });
        // TCP only: connections to the fetch proxy. A worker needs no
        // datagram socket (a raw stream's datagrams come through the
        // bot's relay), whose buffers the kernel would count machine-wide.
        When(SYS_socket, [&] {
            Require(0, {AF_INET, AF_INET6});
            Require(1, {SOCK_STREAM}, ~static_cast<uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
            OneOf(2, {0, IPPROTO_TCP});
        });
        // Nothing about the peer's process: the bot's pid, uid, groups,
        // security label or a pidfd of it (its link, the relay's end).
        When(SYS_getsockopt, [&] {
            const Label other = p_.NewLabel();
            p_.Load(ArgLow(1));
            p_.IfEqual(SOL_SOCKET, BpfProgram::kNext, other);
            Decide(2, {SO_PEERCRED, SO_PEERSEC, SO_PEERGROUPS, SO_PEERPIDFD}, kRefuse, kAllow);
            p_.Bind(other);
            p_.Return(kAllow);
        });
        // What FFmpeg's TCP may set; nothing else: no larger buffer
        // (SO_RCVBUF, SO_SNDBUF and their FORCE forms), whose memory the
        // kernel counts machine-wide, and no credentials or pidfds of the
        // peer passed with its messages (SO_PASSCRED, SO_PASSPIDFD,
        // SO_PASSSEC).
        When(SYS_setsockopt, [&] {
            const Label tcp = p_.NewLabel();
            p_.Load(ArgLow(1));
            p_.IfEqual(IPPROTO_TCP, tcp, BpfProgram::kNext);
            Require(1, {SOL_SOCKET});
            OneOf(2, {SO_KEEPALIVE});
            p_.Bind(tcp);
            OneOf(2, {TCP_NODELAY});
        });
        // raise() and abort() signal the calling thread.
        When(SYS_tgkill, [&] { OneOf(0, {self_}); });
    }

    BpfProgram p_;
    uint32_t self_;
};

}  // namespace

std::vector<sock_filter> WorkerSyscallFilter(pid_t self) {
    return FilterWriter(self).Write();
}

}  // namespace decoder
