// The walls a new decoder worker puts up around itself before the sandbox
// (worker_sandbox.h) is entered: namespaces of its own, so that the only
// address it can reach is its own fetch proxy and the file system it sees
// is empty.
//
// In new user, network, mount and IPC namespaces (its own effective uid
// and gid mapped 1:1, so it gains no right outside them):
//   - it runs at most kMaxWorkerThreads threads (worker_watchdog.h): its
//     RLIMIT_NPROC, which in its own user namespace counts its own tasks
//     only. A root bot's worker first takes kWorkerRealUid as its real uid,
//     as the kernel does not count tasks of real uid 0;
//   - the network holds only `lo`, brought up, its TCP sockets' buffers
//     bounded by kWorkerTcpBufferBytes, and one TCP listener on
//     127.0.0.1 (a port of its own) that the worker hands to the bot, whose
//     FetchProxy for the source serves on it. No process outside the
//     namespace can connect to it, and nothing in the namespace reaches the
//     machine's network: a raw UDP stream's socket is made and read by the
//     bot, which passes its datagrams on (udp_relay.h);
//   - the root and the working directory are an empty read-only tmpfs that
//     is mounted nowhere else, so stat, access or readlink of any path
//     finds nothing;
//   - System V IPC objects are its own.
// Where the kernel offers no user namespace, the worker goes on without
// these walls (the listener is then made on the machine's loopback) and
// says so, for the bot to log once; its threads are then bounded by the
// bot alone (RLIMIT_NPROC would count every process of its real uid), and
// the buffers of its sockets by the machine's TCP sizes.
//
// System calls the worker makes on these roads after EnterWorkerSandbox():
//   sendmsg with one descriptor attached (SCM_RIGHTS) on its socket to the
//   bot (the listener, its first message), close of its copy; for a URL
//   source, as before, socket(AF_INET, SOCK_STREAM), connect to
//   127.0.0.1:<listener's port>, getsockopt SO_ERROR,
//   poll, read/recvfrom, write/sendto, shutdown; for a raw UDP source no
//   socket of its own: recvfrom(MSG_DONTWAIT) and poll on the handed end of
//   the bot's relay.
//
// Linux only. Not thread-safe: called once, single-threaded, in a new worker
// (unshare of a user namespace refuses threaded callers), before its
// sandbox; nothing here is allowed after it.
#pragma once

#include <sys/types.h>

#include <optional>

#include "util/fd.h"

namespace decoder {

// The most a TCP socket's receive or send buffer grows to in a worker's
// network (net.ipv4.tcp_rmem and tcp_wmem, which are the namespace's own).
inline constexpr int kWorkerTcpBufferBytes = 128 * 1024;

// The real uid of a root bot's workers: nobody.
inline constexpr uid_t kWorkerRealUid = 65534;

struct WorkerNetwork {
    // A TCP socket listening on 127.0.0.1 (port chosen by the kernel).
    vcjuke::Fd listener;
    // False when the kernel offered no user namespace: the worker then
    // shares the machine's network and file system view.
    bool walled = false;
};

// Puts the calling process into the namespaces above. Nullopt when they
// were begun but could not be finished, or no listener could be made: the
// worker must then not serve.
std::optional<WorkerNetwork> EnterWorkerNamespaces();

}  // namespace decoder
