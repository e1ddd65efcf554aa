// One FFmpeg input decoded and resampled to 48 kHz stereo signed 16-bit, in
// the calling process. Only decoder workers use it (decoder_worker.h): a
// hostile input may crash FFmpeg, which must never take the bot with it; the
// bot drives it through NativeDecoder.
//
// Opens a file, an HTTP/ICY stream or a raw PCM stream, picks the first audio
// stream, and converts each decoded frame into a fixed output buffer. Every
// blocking FFmpeg call is watched: a stop request aborts it at once, and a
// source that makes no progress is aborted with TimedOut() set, so the owner
// can Reinit and open again. While opening, progress is a byte of any of its
// inputs arriving (5 s without one, or 60 s in all, end the open); once open,
// a decoded packet (3 s without one).
//
// A probed input is read only by the demuxers of input_formats.h, which open
// nothing past the open hook that OpenOptions' checks rest on. A URL's HLS
// master playlist plays one of its playlists (url_input.h); whatever FFmpeg's
// HLS reader fetches later passes the hook too, where a playlist is read
// whole and a master refused (a refusal ends the source's fetches: every
// further one is refused unfetched, every blocking call aborted).
//
// Errors: FFmpeg's negative codes, or DecoderContract's other results.
//
// Not thread-safe: the owner serialises calls. Only the stop flag it was made
// with may be set from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder/decoder_contract.h"
#include "decoder/ffmpeg_handles.h"
#include "decoder/whole_playlist.h"
#include "util/fd.h"

namespace decoder {

class FfmpegDecoder : public DecoderContract {
public:
    struct OpenOptions : InputOptions {
        // Not empty for addresses given by users: every connection,
        // redirects and nested inputs included, goes through this HTTP proxy
        // (the bot's FetchProxy, which refuses what the fetch guard
        // refuses); only http and https URLs are opened.
        std::string proxyUrl;
    };

    // `stop` must outlive this object; when it reads true, every blocking
    // FFmpeg call is aborted.
    explicit FfmpegDecoder(const std::atomic<bool>* stop);
    FfmpegDecoder(const FfmpegDecoder&) = delete;
    FfmpegDecoder& operator=(const FfmpegDecoder&) = delete;

    // 0 on success; another of DecoderContract's results or a negative
    // FFmpeg error. With `file` (a local file the bot opened: a worker can open none), the
    // input is read from it, and `source` only names it for probing. For a
    // raw PCM source, `file` is the worker's end of the bot's relay of the
    // stream's datagrams (udp_relay.h: a worker has no network but its
    // proxy's, and holds no socket of the bot's), read a datagram at a time.
    int Open(const std::string& source, const OpenOptions& options, vcjuke::Fd file = vcjuke::Fd());

    // Frames per channel now in Output() (0 or more), or a negative FFmpeg
    // error (end of input, read error, abort), or PlayRefused of the
    // refusal that ended the input. At the end of the input the codec and
    // the resampler are drained before the end is reported.
    int DecodeFrame();

    // Seek's answer for a fetched input that FFmpeg cannot seek to the
    // target: a stream that cannot seek at all (a radio), an HLS stream of
    // fMP4 segments, or one whose seek FFmpeg refuses (a live playlist, a
    // target before the first time stamp). It is sought by opening it again
    // (OpenAgainAt).
    static constexpr int kSeekByOpeningAgain = 2;

    // 1 when no audio stream is open, else 0: lands on the key frame at or
    // before the target. kSeekByOpeningAgain for a fetched input that must
    // be opened again instead; a negative FFmpeg error when a local or raw
    // PCM input refuses the seek. In both cases nothing moved: decoding goes
    // on where it was.
    int Seek(int64_t microseconds);

    // A new decoder of this one's source, opened with the same options
    // (`stop` as this one's), that drops the audio ending before the target:
    // read forward to it. This one is left as it was, so that a source whose
    // server no longer answers, or answers with an error, costs no more than
    // the seek. Null when the open failed, with its result in `*result`.
    std::unique_ptr<FfmpegDecoder> OpenAgainAt(int64_t microseconds, int* result) const;

    // Back to the state before Open (for a reconnect); keeps nothing open.
    void Reinit();

    std::optional<std::string> GetInfo(const std::string& key) const;
    std::optional<std::string> GetIcy() const;

    // The first attached picture, where FFmpeg holds it (a picture may take
    // as much memory as all else a worker holds: it is never copied here).
    // Empty once taken (DropAttachedPicture) and once decoding started: a
    // playing source is never asked for its picture, so decoding gives back
    // what the pictures hold.
    struct PictureView {
        std::span<const std::byte> bytes;  // valid until DropAttachedPicture
        int streamIndex = -1;
    };
    std::optional<PictureView> AttachedPicture() const;
    // Frees the picture's bytes; it is then empty.
    void DropAttachedPicture();

    std::span<const int16_t> Output(int frames) const {
        return {out_.get(), static_cast<std::size_t>(frames) * kOutputChannels};
    }

    bool Opened() const { return fmt_.InputOpen(); }
    bool TimedOut() const { return timeout_; }
    int AudioStreamId() const { return audioStreamId_; }
    int64_t CurrentPos() const { return currentPos_; }
    int64_t Duration() const { return duration_; }
    int SampleRate() const { return sampleRate_; }
    int Channels() const { return channels_; }
    int64_t BitRate() const { return bitRate_; }
    // The input is an HLS playlist: read in segments, each fetched only once
    // the last was read.
    bool Segmented() const { return judgeHlsFetches_; }
    const std::string& Filename() const { return filename_; }

private:
    static int InterruptCallback(void* opaque);
    using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
    static int GuardedIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options);
    static int TrackedIoClose(AVFormatContext* s, AVIOContext* pb);
    // A fetch of FFmpeg's HLS reader, just opened in `*pb`: a playlist is
    // read whole and served from memory in its place, a master refused (the
    // refusal kept in refusal_); anything else is left as it came, rewound.
    // 0 or an error; on an error, `*pb` is still the caller's to close.
    int JudgeHlsFetch(const char* url, AVIOContext** pb);
    // How DecodeFrame reports an input that ended with `error`: by the
    // refusal, when one ended its fetches.
    int InputEnd(int error) const;
    static unsigned NowSeconds();

    // Bytes that arrived on the inputs opened so far by this open.
    int64_t BytesArrived() const;
    // Ends the open's tracking of its inputs, on every way out of Open.
    void EndOpening();
    // The input read from a handed file: its descriptor and where the
    // demuxer reads (pread, so nothing depends on the file's offset).
    struct FileInput {
        vcjuke::Fd fd;
        int64_t position = 0;
        FfmpegDecoder* owner = nullptr;  // whose watchdog a datagram wait asks
    };
    static int ReadFile(void* opaque, uint8_t* buffer, int size);
    // The next datagram from the relay; waits, asking the watchdog. The
    // relay's end: AVERROR_EOF.
    static int ReadDatagram(void* opaque, uint8_t* buffer, int size);
    static int64_t SeekFile(void* opaque, int64_t offset, int whence);
    // An I/O context on `file` for the next input (`datagrams`: the relay
    // of a raw stream); false when none could be made.
    bool UseFile(vcjuke::Fd file, bool datagrams);

    bool SkippedBySeek(const AVPacket& packet) const;

    void NewFormatContext();
    AVStream* PictureStream() const;
    void Close();
    int ConfigureResampler(const AVChannelLayout& layout, int rate, AVSampleFormat format);
    // Frames of out_ to offer the resampler for `inputFrames` more: enough
    // for all it can give, at most kOutputFrames.
    int OutputRoomFor(int inputFrames) const;
    int ConvertFrame();
    int FlushResampler();
    void ReleasePictures();

    const std::atomic<bool>* stop_;
    std::string proxyUrl_;
    // Before fmt_, which reads through them: it is closed first.
    std::unique_ptr<FileInput> file_;
    ff::IoContextPtr io_;
    FetchedPtr urlInput_;  // a URL's, opened before the demuxer (url_input.h)
    ff::FormatContext fmt_;
    ff::CodecContextPtr codec_;
    ff::FramePtr frame_;
    ff::PacketPtr packet_;
    ff::SwrPtr swr_;
    ff::ChannelLayout swrLayout_;
    int swrRate_ = 0;
    AVSampleFormat swrFormat_ = AV_SAMPLE_FMT_NONE;

    std::string filename_;
    OpenOptions options_;  // of the last Open, for OpenAgainAt
    int audioStreamId_ = -1;
    bool rawPcm_ = false;
    bool inputEnded_ = false;  // the demuxer reported its end; codec draining
    bool resamplerFlushed_ = false;
    bool picturesReleased_ = false;
    bool seekByOpeningAgain_ = false;
    int64_t skipBeforeUs_ = 0;  // opened again for a seek: its target

    int64_t currentPos_ = 0;   // ms
    int64_t nextFrameUs_ = 0;  // where a frame without time stamp starts
    int64_t duration_ = 0;     // us; 0 when unknown
    int sampleRate_ = 0;
    int channels_ = 0;
    int64_t bitRate_ = 0;

    IoOpen defaultIoOpen_ = nullptr;
    int (*defaultIoClose_)(AVFormatContext*, AVIOContext*) = nullptr;
    bool allowNestedInputs_ = true;
    int inputsOpened_ = 0;
    bool judgeHlsFetches_ = false;  // the input is HLS: its reader's fetches are judged
    int refusal_ = 0;               // why a fetch was refused, a DecoderContract result

    // While opening: the inputs open now, and what arrived on those closed.
    bool opening_ = false;
    std::vector<AVIOContext*> openingInputs_;
    int64_t closedInputBytes_ = 0;
    int64_t bytesSeen_ = 0;  // by the watchdog, when it last saw progress
    unsigned openStart_ = 0;

    unsigned waitTime_ = kOpenWaitSeconds;
    std::atomic<unsigned> lastTime_{0};
    std::atomic<bool> timeout_{false};

    // Not cleared: a page is only touched once a frame is written to it.
    std::unique_ptr<int16_t[]> out_;
};

}  // namespace decoder
