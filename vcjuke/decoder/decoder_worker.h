// The body of a decoder worker: a process of its own that decodes one
// source for the bot with an FfmpegDecoder, driven by the requests of
// worker_protocol.h on one socket. Whatever an input does to FFmpeg there
// (a crash, a loop, memory without end) ends this process only; the bot
// sees the socket close or its deadline pass and fails the source.
#pragma once

#include "decoder/worker_namespaces.h"

namespace decoder {

class SampleRegion;

// Memory a worker may take beyond what it started with (private data of
// the process: heap, anonymous maps, thread stacks), as a backstop against
// inputs that make FFmpeg allocate without bound; past it allocations
// fail. Every other mapping that takes memory is refused to a worker
// (worker_syscall_filter.h) or bounded below.
inline constexpr unsigned long kWorkerDataLimit = 64ul << 20;

// The most a worker's main stack may grow to (the bot's own limit may be
// none).
inline constexpr unsigned long kWorkerStackLimit = 8ul << 20;

// Address space a worker may reserve beyond what it started with: the data
// limit, and the 64 MiB that the C library reserves (mostly inaccessible)
// for the malloc arena of each of up to 64 threads. An outer wall: a
// reservation never written costs no memory, but one touched here and there
// costs page tables.
inline constexpr unsigned long kWorkerAddressRoom = kWorkerDataLimit + (64ul << 26);

// Descriptors a worker may hold (RLIMIT_NOFILE): its link, output, input
// and the few connections a playlist keeps open at once. Each socket may
// pin kernel memory that the kernel counts machine-wide, so that, with its
// buffers bounded (worker_namespaces.h), a worker's sockets pin at most
// kWorkerOpenFiles x 2 x kWorkerTcpBufferBytes.
inline constexpr unsigned long kWorkerOpenFiles = 32;

// Hands `network`'s listener to the bot (the first message on `fd`, see
// worker_protocol.h, which also says whether the worker is `landlocked`),
// then serves requests on `fd` until the bot closes it, writing the samples
// of each decode batch into `samples`; then returns. Runs in the worker
// process only, single-threaded.
void ServeWorker(int fd, SampleRegion& samples, WorkerNetwork network, bool landlocked);

// Lowers this process's limits: data to its present data size plus
// kWorkerDataLimit, address space to its present size plus
// kWorkerAddressRoom, stack to kWorkerStackLimit and open descriptors to
// kWorkerOpenFiles (or less, as they were).
// In a build under a sanitizer (vcjuke::kSanitizedBuild, sanitizer_build.h),
// not data and address space: their runtimes map shadow memory and hold
// freed blocks (a quarantine of hundreds of MiB) as the process runs, which
// those bounds would make fail. Such a build is for checking only.
void LimitWorkerMemory();

}  // namespace decoder
