// What a decoder worker gives up before it reads any input.
//
// A worker runs FFmpeg on hostile input: code that such input gets to run
// there must hold no right the bot holds. Decoding needs only the
// descriptors the worker was handed (its socket to the bot, the sample
// region, the file of a local source or the relay of a raw PCM stream's
// datagrams) and, for a URL source, TCP connections to the bot's fetch
// proxy. So, for
// this process and every thread it makes:
//   - the working directory is "/", not the bot's base directory;
//   - no new privileges (exec of set-id programs), not dumpable (no core
//     files of a hostile process, no tracing of it by other same-user
//     processes);
//   - no capability, whoever runs the bot (root, or the owner of a user
//     namespace): empty effective, permitted, inheritable and ambient sets,
//     an empty bounding set where the process may shrink it (an ordinary
//     user's worker outside a user namespace has nothing to lose), and
//     securebits locked so that uid 0 gains none back;
//   - a seccomp filter that allows only the calls decoding makes, some with
//     rules on their arguments, and refuses every other with EPERM (details
//     in worker_syscall_filter.h). Among the refused: opening, examining or
//     changing anything by path; changing the handed file (fchmod, fchown,
//     fsetxattr, flags, flock, leases); exec; fork, vfork, clone of a
//     process or of namespaces (threads only); every signal to another
//     process, the owner of I/O signals included (F_SETOWN, F_SETOWN_EX,
//     F_SETSIG, O_ASYNC, FIOSETOWN, SIOCSPGRP), so no signal leaves the
//     worker also where Landlock cannot scope signals; tracing; System V
//     IPC; mounts; unix sockets; mappings the data limit does not count
//     (shared anonymous, grows-down) and mremap, so that every mapping
//     counts against the worker's memory bound (decoder_worker.h). Calls of
//     another ABI (x32, i386) end the process;
//   - where the kernel has Landlock, a ruleset that allows no file access
//     and scopes signals and abstract unix sockets, as a second wall (the
//     bot logs once when workers run without it).
// The filter decides the calls a worker makes all the time by their number
// alone, which the kernel caches: decoding pays nothing for it.
//
// Linux x86-64 only. Not thread-safe: called once, single-threaded, in a
// new worker.
#pragma once

namespace decoder {

// Confines the calling process as above; `*landlocked` tells whether the
// Landlock ruleset applies. False when the kernel refused any part but
// Landlock (no seccomp, capabilities that stay): the worker must then not
// serve.
bool EnterWorkerSandbox(bool* landlocked);

}  // namespace decoder
