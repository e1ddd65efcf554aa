// The seccomp filter of a decoder worker: an allow list of the system calls
// decoding makes (found by tracing workers on every road: local files, HTTP,
// HTTPS, HLS and ICY through the fetch proxy, raw UDP, cover pictures,
// seeking, threads), every other call refused.
//
// Verdicts:
//   - allowed by number alone: the calls a worker makes all the time (read,
//     write, pread64, lseek, futex, poll, recvfrom, recvmsg, sendmsg, ...),
//     so the kernel caches their verdict and decoding pays nothing for the
//     filter;
//   - allowed with rules on their arguments:
//       clone        only with the flags of a new thread (pthread_create's):
//                    no process, no namespace;
//       clone3       ENOSYS, so the C library falls back to clone;
//       mmap         private, never MAP_GROWSDOWN, never PROT_EXEC: the
//                    data limit counts every writable mapping a worker
//                    makes (shared and grows-down ones it does not), and
//                    no new code runs in a worker;
//       mprotect     never PROT_EXEC;
//       newfstatat   only as fstat (a descriptor with AT_EMPTY_PATH, never
//                    AT_FDCWD); a path beside it is for the worker's empty
//                    file-system view to refuse;
//       fcntl        F_GETFL, and F_SETFL without O_APPEND, O_ASYNC,
//                    O_DIRECT and O_NOATIME (O_NONBLOCK is the one flag it
//                    changes; the handed file's description is the bot's):
//                    no owner or signal of I/O (F_SETOWN, F_SETOWN_EX,
//                    F_SETSIG), no lock, lease, notification, pipe size or
//                    seal;
//       ioctl        TCGETS (is standard error a terminal) only: no
//                    FIOSETOWN, SIOCSPGRP, FIOASYNC, file flags, terminal
//                    input;
//       socket       IPv4 and IPv6 TCP sockets only: no datagram socket
//                    (a raw stream comes through the bot's relay);
//       getsockopt   not SO_PEERCRED, SO_PEERSEC, SO_PEERGROUPS or
//                    SO_PEERPIDFD: nothing of the bot's process through
//                    its link or the relay's end;
//       setsockopt   TCP_NODELAY and SO_KEEPALIVE only: no buffer made
//                    larger (SO_RCVBUF, SO_SNDBUF, ...FORCE), whose memory
//                    the kernel counts machine-wide, and no credentials or
//                    pidfds passed with messages (SO_PASSCRED,
//                    SO_PASSPIDFD, SO_PASSSEC);
//       tgkill       the calling process only (raise(), abort());
//   - refused with EPERM: every other call: prctl, kill, opening, examining
//     or changing files by path, fchmod, fchown, fsetxattr, flock, fork,
//     vfork, exec, namespaces, tracing, System V IPC, mounts, io_uring,
//     mremap (it grows the main stack past the data limit; realloc copies
//     instead), setrlimit, ...;
//   - refused with ENOSYS: numbers newer than this list, as an older kernel
//     would;
//   - the process is killed: a call of another ABI (x32, i386).
//
// Linux x86-64 only. Thread-safe (a pure function).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

namespace decoder {

// The filter for the process `self` (its signals and limits); empty when it
// could not be made.
std::vector<sock_filter> WorkerSyscallFilter(pid_t self);

}  // namespace decoder
