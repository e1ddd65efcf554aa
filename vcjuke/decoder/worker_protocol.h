// The messages between the bot and a decoder worker (decoder_worker.h) on a
// stream socket: each is a 4-byte length in host order, then a body made of
// fields written in order (integers in host order, texts and byte strings
// behind a 4-byte length). Both ends are this program, so no versioning.
//
// First, unasked, the worker's hello: walled (1: in namespaces of its own,
// worker_namespaces.h), landlocked (1: in a Landlock domain,
// worker_sandbox.h), each 0 or 1, with its TCP listener attached, on which
// the bot serves the source's fetch proxy.
//
// Requests (bot to worker), one reply each:
//   kOpen     log level, raw PCM, nested inputs, protocol list, proxy URL,
//             source, and for a local file its descriptor attached, which
//             the worker reads instead of opening the source (for a raw
//             PCM source: its end of the bot's relay of the stream's
//             datagrams, udp_relay.h, read by datagrams)
//             -> result, timed out, stream id, duration, rate, channels,
//             bit rate, segmented (1: an HLS playlist)
//   kDecode   -> a batch: count, then per frame: frames (or error),
//             position, timed out; an error or an empty frame ends the
//             batch. The samples of its frames follow one another from the
//             start of the sample region (sample_region.h). Then the ICY
//             title and the "title" tag as they are at the batch's end
//             (present, value each), which a playing source shows
//   kSeek     microseconds -> result
//   kGetInfo  key -> present, value;   kGetIcy -> present, value
//   kExtractImage -> present, stream index, bytes
//
// Errors: a reader that runs past its body, or a body above the limit of
// what it may be (a request: kMaxMessage; a reply: MaxReplyBytes of its
// request), fails; the peer is then treated as broken. The body's buffer
// grows as its bytes arrive, so an announced size alone allocates nothing.
// Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/decoder_contract.h"
#include "util/fd.h"

namespace decoder::worker {

enum class Request : uint8_t {
    kOpen = 1,
    kDecode,
    kSeek,
    kGetInfo,
    kGetIcy,
    kExtractImage,
};

// Larger than any message.
inline constexpr uint32_t kMaxMessage = 64u << 20;

// A decode batch ends once it holds this many frames per channel (300 ms at
// 48 kHz), has taken kBatchWait, or holds kMaxBatchFrames decoder frames.
// Each batch wakes the worker and then the decode thread, which cost more
// than the decoding when batches were 100 ms; longer ones would hold more
// memory in the sample region for little less.
inline constexpr int kBatchSamples = 14400;
inline constexpr std::chrono::milliseconds kBatchWait{100};
inline constexpr int32_t kMaxBatchFrames = 256;

// Each frame of a batch: frames, position, timed out.
inline constexpr std::size_t kFrameHeaderBytes = 4 + 8 + 1;

// The samples of the largest batch: below kBatchSamples before its last
// frame, which holds at most a whole output buffer; whole pages.
inline constexpr std::size_t kBatchSampleBytes =
    ((kBatchSamples - 1 + DecoderContract::kOutputFrames) * DecoderContract::kOutputChannels *
         sizeof(int16_t) +
     4095) /
    4096 * 4096;

// The hello: walled, landlocked.
inline constexpr std::size_t kHelloBytes = 2;

// A picture reply's fields ahead of its bytes: present, stream index.
inline constexpr std::size_t kPictureHeadBytes = 1 + 4;

// The largest reply an honest worker sends to `request`. The bot takes no
// more: a worker that a hostile input took over controls its replies.
constexpr std::size_t MaxReplyBytes(Request request) {
    switch (request) {
        case Request::kOpen:
            return 4 + 1 + 4 + 8 + 4 + 4 + 8 + 1;
        case Request::kDecode:
            return 4 + kMaxBatchFrames * kFrameHeaderBytes +
                   2 * (1 + 4 + DecoderContract::kMaxTextBytes);
        case Request::kSeek:
            return 4;
        case Request::kGetInfo:
        case Request::kGetIcy:
            return 1 + 4 + DecoderContract::kMaxTextBytes;
        case Request::kExtractImage:
            return kPictureHeadBytes + DecoderContract::kMaxPictureBytes;
    }
    return 0;
}

class Writer {
public:
    Writer& U8(uint8_t v) { return Raw(&v, sizeof v); }
    Writer& I32(int32_t v) { return Raw(&v, sizeof v); }
    Writer& I64(int64_t v) { return Raw(&v, sizeof v); }
    Writer& Text(std::string_view v);
    Writer& Raw(const void* data, std::size_t size) {
        body_.append(static_cast<const char*>(data), size);
        return *this;
    }
    // Overwrites bytes already written (a count known only at the end).
    Writer& Patch(std::size_t at, const void* data, std::size_t size) {
        body_.replace(at, size, static_cast<const char*>(data), size);
        return *this;
    }
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}
    bool U8(uint8_t* v) { return Raw(v, sizeof *v); }
    bool I32(int32_t* v) { return Raw(v, sizeof *v); }
    bool I64(int64_t* v) { return Raw(v, sizeof *v); }
    bool Text(std::string* v);
    bool Raw(void* out, std::size_t size);
    // Bytes not read yet.
    std::size_t Remaining() const { return rest_.size(); }

private:
    std::string_view rest_;
};

// Writes one whole message, `body` followed by `tail`, each from where it
// lies (a picture is sent without a copy); false when the peer is gone (no
// SIGPIPE). `attached`, unless -1, is a descriptor sent with it (a copy
// arrives).
bool Send(int fd, std::string_view body, std::span<const std::byte> tail = {}, int attached = -1);

enum class Received { kMessage, kClosed, kTimedOut, kStopped };

// Reads one message of at most kMaxMessage bytes into `body`, blocking.
// kClosed: the peer went away or broke the framing. A descriptor sent with
// the message is put into `attached` (close-on-exec) when it is given and
// empty; any other that arrives is closed.
Received Receive(int fd, std::string* body, vcjuke::Fd* attached = nullptr);

// Where the bytes of a message past its first `after` go (a picture, into
// the buffer that keeps it); `body` then holds only the first ones.
struct Tail {
    std::size_t after = 0;
    std::vector<uint8_t>* bytes = nullptr;
};

// As Receive for a message of at most `maxSize` bytes, giving up at
// `deadline` (kTimedOut) or as soon as `stopped` returns true (kStopped;
// asked at least every 50 ms). With `tail`, the message is split there.
// With `attached`, as above; without, no descriptor is taken in.
Received Receive(int fd, std::string* body, std::size_t maxSize,
                 std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& stopped, const Tail* tail = nullptr,
                 vcjuke::Fd* attached = nullptr);

}  // namespace decoder::worker
