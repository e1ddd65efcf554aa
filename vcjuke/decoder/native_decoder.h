// One input decoded and resampled to 48 kHz stereo signed 16-bit, by a
// decoder worker process (worker_host.h) that this object drives.
//
// Opens a file, an HTTP/ICY stream or a raw PCM stream, picks the first audio
// stream, and converts each decoded frame into a fixed output buffer (the
// sample region the worker writes to, sample_region.h). Every
// blocking step is watched: a stop request aborts it at once, and a source
// that makes no progress is aborted with TimedOut() set, so the owner can
// Reinit and open again. While opening, progress is bytes arriving (5 s
// without any, or 60 s in all, end the open); once open, a frame (3 s).
//
// Each Open gets a new worker; Reinit, a failed Open and the destructor end
// it, which gives back all it held. FFmpeg runs only in the worker: an input
// that crashes it, loops or allocates without bound ends that worker (so
// does the bot, for one that takes more CPU or threads than decoding needs:
// worker_watchdog.h), and here the call fails as an unreadable input does
// (negative result, no TimedOut). A worker that does not answer within
// kWorkerGraceSeconds past the watchdog's limit is killed (while it opens a
// URL, that limit counts from the last bytes the proxy passed to it), and
// so is one whose replies no decoder gives (sizes, facts or positions past
// DecoderContract's bounds), or that answers with empty batches for longer than the watchdog's
// limit: that source ends (no TimedOut). URL sources reach the network through a
// FetchProxy that this object runs in the bot, so the fetch guard is
// enforced outside the worker; it serves on the listener the worker made in
// its own network namespace, the only address the worker can reach
// (worker_namespaces.h). A local file is opened here and its descriptor
// handed over: a worker can open no file (worker_sandbox.h). A raw PCM
// source's UDP socket (udp_input.h) is bound and read here, and each
// datagram passed on to the worker (udp_relay.h), which holds no socket of
// the bot's network.
//
// A probed input is read only by the demuxers of input_formats.h, which open
// nothing past the open hook that OpenOptions' checks rest on.
//
// Not thread-safe: the owner serialises calls. Only the stop flag it was made
// with may be set from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "decoder/decoder_contract.h"
#include "decoder/decoder_worker.h"
#include "util/fd.h"
#include "util/fetch_proxy.h"

namespace decoder {

class SampleRegion;
class UdpRelay;
class Worker;
namespace worker {
struct Tail;
}

class NativeDecoder : public DecoderContract {
public:
    // What opening a URL may read, through the proxy (guardAddresses): half
    // the worker's memory limit. An open holds what it read, a cover picture
    // above all, and a picture is copied once more into a reply: both fit,
    // so a file whose tags and cover ahead of the audio take up to about
    // this much plays from a URL as it does from a file. An endless answer
    // costs no more memory for it: its worker's limit ends it first (an
    // endless playlist runs out of memory after some 7 MiB).
    static constexpr std::uint64_t kOpenReadBudget = kWorkerDataLimit / 2;
    // How long past the watchdog a worker may take to answer.
    static constexpr unsigned kWorkerGraceSeconds = 5;

    struct OpenOptions : InputOptions {
        // The source is a local file (library, upload): opened here, by the
        // bot, and handed to the worker, which can open no file itself.
        bool localFile = true;
        // Addresses given by users: every connection, redirects and nested
        // inputs included, goes through a FetchProxy that refuses what the
        // fetch guard refuses; only http and https URLs are opened.
        bool guardAddresses = false;
        // The policy of the proxy, taken once when opening (guardAddresses).
        std::function<vcjuke::FetchPolicy()> policy;
    };

    // Where a worker comes from, given the descriptor of the sample region
    // it writes to: the decoder host (Worker::Start), or a stand-in peer in
    // tests.
    using WorkerStarter = std::function<std::unique_ptr<Worker>(int samples)>;

    // `stop` must outlive this object; when it reads true, every blocking
    // call is aborted (the worker is ended).
    explicit NativeDecoder(const std::atomic<bool>* stop, WorkerStarter startWorker = nullptr);
    ~NativeDecoder();
    NativeDecoder(const NativeDecoder&) = delete;
    NativeDecoder& operator=(const NativeDecoder&) = delete;

    // 0 on success; another of DecoderContract's results or a negative
    // FFmpeg error.
    int Open(const std::string& source, const OpenOptions& options);

    // Frames per channel now in Output() (0 or more), or a negative FFmpeg
    // error (end of input, read error, abort, a lost worker), or PlayRefused
    // of the refusal that ended the input. At the end of the input the codec
    // and the resampler are drained before the end is reported.
    int DecodeFrame();

    // 1 when no audio stream is open, 0 when sought, or the worker's
    // negative error when the input refused the seek, or could not be opened
    // again for it, and goes on where it was (with what was decoded ahead).
    // A seek that opens the input again is waited for as an open is. A stop
    // gives it up: AVERROR(ECHILD), as when the worker was lost (the next
    // DecodeFrame reports that).
    int Seek(int64_t microseconds);

    // Back to the state before Open (for a reconnect); keeps nothing open.
    void Reinit();

    // While a source plays, the ICY title and the "title" tag are those the
    // worker sent with its last batch; otherwise the worker is asked.
    std::optional<std::string> GetInfo(const std::string& key) const;
    std::optional<std::string> GetIcy() const;
    // The first attached picture; a second call, or one once decoding
    // started, yields an empty picture.
    std::optional<Picture> ExtractImage();

    // The samples of the last DecodeFrame, in the sample region: valid until
    // the next DecodeFrame, Open or the end of this object.
    std::span<const int16_t> Output(int frames) const {
        return {frame_, static_cast<std::size_t>(frames) * kOutputChannels};
    }

    bool Opened() const { return opened_; }
    bool TimedOut() const { return timeout_; }
    int AudioStreamId() const { return audioStreamId_; }
    int64_t CurrentPos() const { return currentPos_; }
    int64_t Duration() const { return duration_; }
    int SampleRate() const { return sampleRate_; }
    int Channels() const { return channels_; }
    int64_t BitRate() const { return bitRate_; }
    // The open input is an HLS playlist (as its worker says).
    bool Segmented() const { return segmented_; }
    const std::string& Filename() const { return filename_; }
    // The host the fetch guard refused during the last Open; empty when none.
    std::string RefusedHost() const;
    // The process id of the worker that holds the input; -1 when none.
    int WorkerPid() const;

private:
    // One request and its reply; false (the worker ended) when the worker
    // fails, breaks off, outlasts `seconds` plus the grace, or a stop comes.
    // With `tail`, the reply's bytes past its head go there.
    bool Call(const std::string& request, unsigned seconds, std::string* reply,
              const worker::Tail* tail = nullptr) const;
    // As above, waiting until `deadline` at most, or until `stalled`
    // (asked every 50 ms) says the worker makes no progress.
    bool Call(const std::string& request, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stalled, std::string* reply,
              const worker::Tail* tail = nullptr, int attached = -1) const;
    // A request that may open an input (an open, or a seek that opens it
    // again), waited for as the worker's watchdog waits for the open: until
    // its ceiling, unless no byte passed the proxy for the open's wait (a
    // source without proxy: until that wait from the start), each plus the
    // grace. `attached`: a descriptor sent along.
    bool CallOpening(const std::string& request, std::string* reply, int attached = -1) const;
    // A request answered by a text that may be absent (tags, ICY title).
    std::optional<std::string> CallForText(const std::string& request) const;
    void EndWorker() const;
    // The next frame of the batch in hand, as DecodeFrame answers it.
    int NextBatchedFrame();
    // Whether the `frames` frames of the batch in hand are what a worker
    // can send: sizes within the output buffer and together within the
    // sample region, positions and flags in range, an error or an empty
    // frame only last. `empty`: no frame brought samples or an error.
    bool CheckBatch(int32_t frames, bool* empty) const;
    // Whether the empty batches since the last one with samples have gone
    // on for longer than `limit`; starts counting at the first.
    bool NoProgressFor(std::chrono::steady_clock::duration limit) const;
    // Takes the titles of the batch in hand, which follow its frames at
    // `at`; false when they are not there or too long.
    bool ReadStreamTitles(std::size_t at) const;

    const std::atomic<bool>* stop_;
    WorkerStarter startWorker_;
    mutable std::mutex refusedLock_;  // the proxy reports from its threads
    std::string refusedHost_;         // outlives the proxy, which writes it
    // Declared before worker_: the worker's connections end first.
    std::unique_ptr<vcjuke::FetchProxy> proxy_;
    // A raw PCM source's socket (udp_input.h) and the source it is bound
    // for, kept across a reconnect.
    std::string udpSource_;
    vcjuke::Fd udpSocket_;
    mutable std::unique_ptr<Worker> worker_;
    // Passes udpSocket_'s datagrams to the worker while it lives; ends
    // before the socket closes.
    mutable std::unique_ptr<UdpRelay> relay_;

    std::string filename_;
    bool opened_ = false;
    bool timeout_ = false;
    int audioStreamId_ = -1;
    int64_t currentPos_ = 0;  // ms
    int64_t duration_ = 0;    // us; 0 when unknown
    int sampleRate_ = 0;
    int channels_ = 0;
    int64_t bitRate_ = 0;
    bool segmented_ = false;

    // The worker answers a decode request with a batch of frames (a round
    // trip per frame cost more than the decoding); they are handed out one
    // per DecodeFrame. Dropped with the worker and by a seek.
    mutable std::string batch_;
    mutable std::size_t batchRead_ = 0;
    mutable int32_t batchFrames_ = 0;
    mutable std::size_t samplesRead_ = 0;  // bytes of the region handed out
    // Since when the worker has sent only empty batches; none while it
    // sends samples.
    mutable std::optional<std::chrono::steady_clock::time_point> emptySince_;
    // The titles that came with the last batch (hasStreamTitles_).
    mutable bool hasStreamTitles_ = false;
    mutable std::optional<std::string> streamIcy_;
    mutable std::optional<std::string> streamTitle_;

    // Outlives the workers that write to it, so Output() stays readable
    // whatever ends a worker; shared by every worker of this object.
    std::unique_ptr<SampleRegion> samples_;
    const int16_t* frame_ = nullptr;
};

}  // namespace decoder
