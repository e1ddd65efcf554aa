// What a decoder worker gives up before it reads any input.
//
// A worker runs FFmpeg on hostile input: code that such input gets to run
// there must hold no right the bot holds. Decoding needs only the
// descriptors the worker was handed (its socket to the bot, the sample
// region, the file of a local source) and, for a URL source, TCP or UDP
// connections (to the bot's fetch proxy, or the raw PCM stream). So, for
// this process and every process it may make:
//   - the working directory is "/", not the bot's base directory;
//   - no new privileges (exec of set-id programs), not dumpable (no core
//     files of a hostile process, no tracing of it by other same-user
//     processes);
//   - a seccomp filter refuses, with EPERM: opening or making files by path
//     (open, openat, openat2, creat, open_by_handle_at, ...), exec, every
//     call that changes the file system or mounts, signals to any process
//     but itself (abort() still works), tracing and reading other processes
//     (ptrace, process_vm_*, pidfd_*, kcmp, ...), limits and scheduling of
//     other processes, io_uring (its operations never pass the filter),
//     bpf, perf, userfaultfd, the key store, module, clock and reboot calls,
//     new namespaces, sockets other than IPv4/IPv6 (no unix sockets: no
//     local services), and the terminal's input injection (TIOCSTI);
//     system calls of another ABI (x32, i386) end the process;
//   - where the kernel has Landlock, a ruleset that allows no file access
//     and scopes signals and abstract unix sockets, as a second wall.
// The filter's verdict depends on the call's number alone for every call
// a worker makes while decoding, which the kernel caches: decoding pays
// nothing for it.
//
// Linux x86-64 only. Not thread-safe: called once, single-threaded, in a
// new worker.
#pragma once

namespace decoder {

// Confines the calling process as above. False when the kernel refused the
// confinement (no seccomp): the worker must then not serve.
bool EnterWorkerSandbox();

}  // namespace decoder
