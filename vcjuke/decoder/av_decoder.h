// The lockable handle around one NativeDecoder: opens a source, reads facts
// and tags, or streams it to a mixer as 10 ms blocks on a thread of its own.
//
// Always held by shared ownership (Create): the decode thread, the mixer's
// source and the player each keep a reference, so a Stop from any thread can
// never reach a freed decoder.
//
// Calling order: Init, Open, then either Stream (the decode thread frees the
// decoder once the source has ended and all it queued was played, or it
// was stopped) or the fact and tag readers followed by Free.
// Operations other than Stop, StopUnlessSoughtSince and Position take the
// decoder's lock for their whole run; Stop only sets a flag, so it never
// waits on a blocked read. Lock order: lock_ before controlLock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "decoder/chan_info.h"
#include "decoder/native_decoder.h"

namespace decoder {

// Where a source comes from; it decides which FFmpeg protocols it may use.
enum class SourceKind {
    kLocalFile,  // library and temporary files: "file" only
    kUrl,        // URL items: http, https, tcp, tls, crypto, each connection through
                 // the fetch guard's proxy; "udp://" raw PCM: a socket the bot binds
                 // and reads, its datagrams relayed to the worker
};

class AVDecoder : public std::enable_shared_from_this<AVDecoder> {
public:
    // Error texts.
    static constexpr const char* kNotInitialized = "Not initialized";
    static constexpr const char* kCouldNotOpen = "Could not open file!";
    static constexpr const char* kCouldNotDecode = "Could not decode frame";

    struct Status {
        std::string error;  // empty: success
        // The host of a URL source (or of one of its redirects) that the
        // fetch guard refused; nothing was sent to it.
        std::string refusedHost;
        // Why the source could not be opened, for the instance log
        // ("Server returned 404 Not Found", "no audio stream", ...).
        std::string reason;
        bool ok() const { return error.empty(); }
    };
    struct Samples {
        std::span<const int16_t> samples;  // view valid until the next GetSamples
        std::string error;
        uint64_t seeks = 0;  // Seeks() when they were decoded (or the read failed)
    };
    struct StreamResult {
        std::shared_ptr<ChanInfo> source;
        std::string error;
    };
    struct Image {
        std::vector<uint8_t> bytes;
        std::string extension;  // "jpg", "png", "bmp" or empty
    };

    static std::shared_ptr<AVDecoder> Create();
    ~AVDecoder();
    AVDecoder(const AVDecoder&) = delete;
    AVDecoder& operator=(const AVDecoder&) = delete;

    // Makes the native object; AutoFree on. No effect while initialized.
    void Init();
    Status Open(const std::string& source, SourceKind kind);
    // Releases the native object (closing the input); a second call does nothing.
    void Free();
    // The next decoded audio frame (may be empty when the resampler keeps it).
    Samples GetSamples();
    // Hands the source to `consumer` and starts its decode thread.
    StreamResult Stream(AudioConsumer& consumer, const SourceAttributes& attributes);
    // Ends the source: aborts any blocking read now; the decode thread ends
    // and frees the decoder. Final: a stopped decoder stays stopped. Also
    // once decoding has ended while blocks are still queued (the mixer
    // then drops them), and on a freed decoder (until the next Init).
    void Stop();
    // Jumps to the key frame at or before `microseconds` (a fetched source
    // that cannot seek there is opened again and read forward to the
    // target; the old input is let go only once the new one is open).
    // False when nothing moved: no input open, an input that refused the
    // seek or could not be opened again for it (it goes on where it was),
    // or a Stop that came meanwhile, which gives the seek up at once; only
    // a true one counts in Seeks().
    bool Seek(int64_t microseconds);
    // Stops the decoder unless a seek counted since Seeks() read `seeks`;
    // true when stopped. One step with Seek's count: a seek that lands
    // during it either counts and keeps the source, or fails.
    bool StopUnlessSoughtSince(uint64_t seeks);
    // Seeks so far: samples decoded before the last one are not to be heard
    // (the mixer drops the blocks read ahead of it).
    uint64_t Seeks() const { return seeks_.load(); }

    std::string GetInfo(const std::string& key);
    std::string GetIcyInfo();
    Image GetImage();

    int64_t Duration();  // ms; 0 when unknown
    int64_t Bitrate();
    int64_t Samplerate();
    int64_t Channels();

    bool Initialized() const { return initialized_.load(); }
    bool AutoFree() const { return autoFree_.load(); }
    void SetAutoFree(bool on) { autoFree_ = on; }
    bool StopRequested() const { return stop_.load(); }
    // Position in ms of the last decoded frame.
    int64_t Position() const { return position_.load(std::memory_order_relaxed); }
    // The source as given to Open; stable once Open returned.
    const std::string& Url() const { return url_; }
    // Whether the source is an HLS playlist fetched over HTTP(S), read in
    // segments that are each fetched only once the last was read; stable
    // once Open returned.
    bool FetchedInSegments() const { return segmented_.load(); }

    // For the decode thread: whether the last failure was the watchdog, and
    // the reconnect (wait 1 s, reset, open the same source again).
    bool TimedOut();
    bool Reconnect();
    // Why the last GetSamples failed, in words; empty when the input ended
    // or the decoder was stopped.
    std::string FailureReason();
    // The process id of the worker that decodes the source; -1 when none.
    int WorkerPid();

private:
    AVDecoder() = default;
    Status OpenLocked(const std::string& source, SourceKind kind);

    std::mutex lock_;
    std::unique_ptr<NativeDecoder> d_;
    std::string url_;
    SourceKind kind_ = SourceKind::kLocalFile;
    std::atomic<bool> stop_{false};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> autoFree_{false};
    std::atomic<int64_t> position_{0};
    // Guards the step from a stop or a seek count to the other (Seek,
    // StopUnlessSoughtSince); taken only for that step, after lock_.
    std::mutex controlLock_;
    std::atomic<uint64_t> seeks_{0};  // changed under lock_ and controlLock_
    std::atomic<bool> segmented_{false};
    int lastError_ = 0;  // of the last DecodeFrame that failed
};

}  // namespace decoder
