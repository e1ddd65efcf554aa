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
// the process: heap and anonymous maps), as a backstop against inputs that
// make FFmpeg allocate without bound; past it allocations fail.
inline constexpr unsigned long kWorkerDataLimit = 64ul << 20;

// Hands `network`'s listener to the bot (the first message on `fd`, see
// worker_protocol.h), then serves requests on `fd` until the bot closes it,
// writing the samples of each decode batch into `samples`; then returns.
// Runs in the worker process only, single-threaded.
void ServeWorker(int fd, SampleRegion& samples, WorkerNetwork network);

// Lowers this process's data limit to its present data size plus
// kWorkerDataLimit.
void LimitWorkerMemory();

}  // namespace decoder
