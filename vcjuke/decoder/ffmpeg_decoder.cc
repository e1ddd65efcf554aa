#include "decoder/ffmpeg_decoder.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "decoder/ffmpeg_setup.h"
#include "decoder/hls_master.h"
#include "decoder/input_formats.h"
#include "decoder/url_input.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace decoder {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

// What a raw demuxer reads at a time (see Open).
constexpr const char* kRawPacketBytes = "65536";

// What FFmpeg's probe reads of a fetch at least (and here at most): enough
// to tell a playlist from a segment or a key.
constexpr unsigned kPeekBytes = 2048;

// Every audio decoder, as a list for the input's "codec_whitelist": while
// opening, FFmpeg decodes a frame of each stream to learn its parameters,
// and a cover picture decoded whole costs its pixels (width x height x 3
// bytes and more, whatever its size in the file) in memory that the open
// then lacks, for nothing: pictures are only ever handed on as they are.
const char* AudioDecoders() {
    static const std::string names = [] {
        std::string list;
        void* it = nullptr;
        while (const AVCodec* codec = av_codec_iterate(&it)) {
            if (codec->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(codec)) continue;
            if (!list.empty()) list += ',';
            list += codec->name;
        }
        return list;
    }();
    return names.c_str();
}

// Layouts that only give a channel count get FFmpeg's default for it.
void NormalisedLayout(const AVChannelLayout& in, AVChannelLayout* out) {
    if (in.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in) == 0) {
        av_channel_layout_default(out, in.nb_channels);
    } else {
        av_channel_layout_copy(out, &in);
    }
}

}  // namespace

FfmpegDecoder::FfmpegDecoder(const std::atomic<bool>* stop)
    : stop_(stop),
      out_(std::make_unique_for_overwrite<int16_t[]>(static_cast<std::size_t>(kOutputFrames) *
                                                     kOutputChannels)) {
    Init();
    NewFormatContext();
}

unsigned FfmpegDecoder::NowSeconds() {
    using namespace std::chrono;
    return static_cast<unsigned>(
        duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

int FfmpegDecoder::InterruptCallback(void* opaque) {
    auto* self = static_cast<FfmpegDecoder*>(opaque);
    if (self->stop_ != nullptr && self->stop_->load(std::memory_order_relaxed)) return 1;
    if (self->refusal_ != 0) return 1;  // a refused source: nothing more to wait for
    const unsigned now = NowSeconds();
    if (self->opening_) {
        // A slow link that keeps delivering opens, however long its head
        // (a large cover) takes, up to the ceiling.
        if (now - self->openStart_ > kOpenCeilingSeconds) {
            self->timeout_ = true;
            return 1;
        }
        const int64_t arrived = self->BytesArrived();
        if (arrived != self->bytesSeen_) {
            self->bytesSeen_ = arrived;
            self->lastTime_ = now;
        }
    }
    unsigned elapsed = now - self->lastTime_.load(std::memory_order_relaxed);
    if (elapsed <= self->waitTime_) return 0;
    self->timeout_ = true;
    return 1;
}

int64_t FfmpegDecoder::BytesArrived() const {
    int64_t bytes = closedInputBytes_;
    for (const AVIOContext* pb : openingInputs_) bytes += pb->bytes_read;
    return bytes;
}

void FfmpegDecoder::EndOpening() {
    opening_ = false;
    openingInputs_.clear();
    closedInputBytes_ = 0;
    bytesSeen_ = 0;
}

int FfmpegDecoder::GuardedIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                                 AVDictionary** options) {
    auto* self = static_cast<FfmpegDecoder*>(s->opaque);
    // A context FFmpeg made for a nested input with this hook but without
    // the decoder: nothing it asks for can be checked.
    if (self == nullptr) return AVERROR(EPERM);
    // A refused source fetches nothing more.
    if (self->refusal_ != 0) return AVERROR(EPERM);
    if (self->inputsOpened_++ > 0 && !self->allowNestedInputs_) return AVERROR(EPERM);
    ff::Dictionary proxied;
    if (!self->proxyUrl_.empty()) {
        // A playlist may name any protocol FFmpeg knows (tcp:// among them,
        // which the http protocol needs below itself): only web addresses
        // are opened, and each through the proxy.
        const std::string_view u(url);
        if (!u.starts_with("http://") && !u.starts_with("https://") &&
            !u.starts_with("crypto+http://") && !u.starts_with("crypto+https://")) {
            return AVERROR(EPERM);
        }
        // Some demuxers pass no options at all (image sequences, external
        // samples of QuickTime files).
        if (options == nullptr) options = proxied.Slot();
        av_dict_set(options, "http_proxy", self->proxyUrl_.c_str(), 0);
    }
    const int ret = self->defaultIoOpen_(s, pb, url, flags, options);
    if (ret >= 0 && self->opening_) self->openingInputs_.push_back(*pb);
    if (ret < 0 || !self->judgeHlsFetches_) return ret;
    const int judged = self->JudgeHlsFetch(url, pb);
    if (judged < 0) {
        TrackedIoClose(s, *pb);
        *pb = nullptr;
    }
    return judged;
}

int FfmpegDecoder::JudgeHlsFetch(const char* url, AVIOContext** pb) {
    // The probe reads the body's first bytes and rewinds with them kept, so
    // a segment streams on from its start, fetched once.
    const AVInputFormat* ignored = nullptr;
    int ret = av_probe_input_buffer2(*pb, &ignored, url, nullptr, 0, kPeekBytes);
    if (ret < 0 && ret != AVERROR_INVALIDDATA) return ret;
    if (!StartsAsPlaylist(BufferedBytes(*pb))) return 0;
    std::string playlist;
    ret = ReadWhole(*pb, kMaxMediaPlaylistBytes, &playlist);
    if (ret == AVERROR(EFBIG)) {
        refusal_ = kPlaylistTooLarge;
    } else if (ret < 0) {
        return ret;
    } else if (IsMasterPlaylist(playlist)) {
        refusal_ = kLaterMaster;
    }
    if (refusal_ != 0) return AVERROR(EPERM);
    AVIOContext* memory = ServeFromMemory(std::move(playlist), *pb);
    if (memory == nullptr) return AVERROR(ENOMEM);
    *pb = memory;
    return 0;
}

int FfmpegDecoder::TrackedIoClose(AVFormatContext* s, AVIOContext* pb) {
    auto* self = static_cast<FfmpegDecoder*>(s->opaque);
    AVIOContext* origin = OriginOf(pb);  // what the hook opened and tracks
    if (self != nullptr) {
        auto& inputs = self->openingInputs_;
        if (auto it = std::find(inputs.begin(), inputs.end(), origin); it != inputs.end()) {
            self->closedInputBytes_ += origin->bytes_read;
            inputs.erase(it);
        }
    }
    if (origin != pb) {
        CloseFetched(pb);  // a playlist served from memory, and its fetch
        return 0;
    }
    if (self != nullptr && self->defaultIoClose_ != nullptr) return self->defaultIoClose_(s, pb);
    return avio_close(pb);  // what FFmpeg's own does
}

void FfmpegDecoder::NewFormatContext() {
    fmt_.Adopt(avformat_alloc_context());
    if (fmt_) {
        fmt_->interrupt_callback.callback = &FfmpegDecoder::InterruptCallback;
        fmt_->interrupt_callback.opaque = this;
        // Every open of the input and of anything it refers to passes here.
        fmt_->opaque = this;
        defaultIoOpen_ = fmt_->io_open;
        fmt_->io_open = &FfmpegDecoder::GuardedIoOpen;
        // Nested inputs closed while opening keep counting as progress made.
        defaultIoClose_ = fmt_->io_close2;
        fmt_->io_close2 = &FfmpegDecoder::TrackedIoClose;
    }
}

void FfmpegDecoder::Close() {
    EndOpening();  // the top input is closed without the hook
    codec_.reset();
    swr_.reset();
    frame_.reset();
    packet_.reset();
    fmt_.Reset();
    urlInput_.reset();
    io_.reset();
    file_.reset();
    audioStreamId_ = -1;
}

int FfmpegDecoder::ReadFile(void* opaque, uint8_t* buffer, int size) {
    auto* file = static_cast<FileInput*>(opaque);
    ssize_t n;
    while ((n = ::pread(file->fd.get(), buffer, static_cast<std::size_t>(size), file->position)) <
               0 &&
           errno == EINTR) {
    }
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    file->position += n;
    return static_cast<int>(n);
}

int64_t FfmpegDecoder::SeekFile(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<FileInput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    struct stat st {};
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        if (::fstat(file->fd.get(), &st) != 0) return AVERROR(errno);
        if (!S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
        if (whence == AVSEEK_SIZE) return st.st_size;
    }
    int64_t target;
    switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = file->position + offset;
            break;
        case SEEK_END:
            target = st.st_size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    file->position = target;
    return target;
}

int FfmpegDecoder::ReadDatagram(void* opaque, uint8_t* buffer, int size) {
    // How long one wait lasts before the watchdog is asked again.
    constexpr int kWaitMs = 100;
    auto* file = static_cast<FileInput*>(opaque);
    for (;;) {
        const ssize_t n =
            ::recv(file->fd.get(), buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        // The relay passes on no empty datagram: this is its end.
        if (n == 0) return AVERROR_EOF;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return AVERROR(errno);
        }
        if (InterruptCallback(file->owner) != 0) return AVERROR_EXIT;
        pollfd ready{file->fd.get(), POLLIN, 0};
        ::poll(&ready, 1, kWaitMs);
    }
}

bool FfmpegDecoder::UseFile(vcjuke::Fd file, bool datagrams) {
    // The size FFmpeg's own file protocol reads with; for datagrams, room
    // for the largest, which a smaller read would cut.
    const int bufferSize = datagrams ? 65536 : 32768;
    file_ = std::make_unique<FileInput>();
    file_->fd = std::move(file);
    file_->owner = this;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (buffer == nullptr) return false;
    io_.reset(datagrams
                  ? avio_alloc_context(buffer, bufferSize, 0, file_.get(),
                                       &FfmpegDecoder::ReadDatagram, nullptr, nullptr)
                  : avio_alloc_context(buffer, bufferSize, 0, file_.get(), &FfmpegDecoder::ReadFile,
                                       nullptr, &FfmpegDecoder::SeekFile));
    if (!io_) {
        av_free(buffer);
        return false;
    }
    fmt_->pb = io_.get();  // FFmpeg never closes a context it was given
    return true;
}

void FfmpegDecoder::Reinit() {
    Close();
    NewFormatContext();
    filename_.clear();
    timeout_ = false;
    inputEnded_ = false;
    resamplerFlushed_ = false;
    currentPos_ = 0;
    nextFrameUs_ = 0;
    waitTime_ = kOpenWaitSeconds;
}

int FfmpegDecoder::Open(const std::string& source, const OpenOptions& options, vcjuke::Fd file) {
    if (fmt_.InputOpen() || !fmt_ || io_ || urlInput_) Reinit();
    if (!fmt_) return AVERROR(ENOMEM);
    filename_ = source;
    options_ = options;
    seekByOpeningAgain_ = false;
    skipBeforeUs_ = 0;
    rawPcm_ = options.rawPcm;
    allowNestedInputs_ = options.allowNestedInputs;
    inputsOpened_ = 0;
    judgeHlsFetches_ = false;
    refusal_ = 0;
    if (file.valid()) {
        if (!UseFile(std::move(file), rawPcm_)) return AVERROR(ENOMEM);
        inputsOpened_ = 1;  // the input itself: whatever the hook is asked is nested
    }
    timeout_ = false;
    waitTime_ = kOpenWaitSeconds;
    openStart_ = NowSeconds();
    lastTime_ = openStart_;
    proxyUrl_ = options.proxyUrl;
    opening_ = true;
    if (io_) openingInputs_.push_back(io_.get());  // the handed file counts as any input
    struct OpeningEnds {
        FfmpegDecoder* self;
        ~OpeningEnds() { self->EndOpening(); }
    } openingEnds{this};

    ff::Dictionary dict;
    dict.Set("icy", "1");
    std::string whitelist = options.protocolWhitelist;
    if (!proxyUrl_.empty()) whitelist += ",httpproxy";  // https reaches the proxy by CONNECT
    dict.Set("protocol_whitelist", whitelist.c_str());
    const AVInputFormat* format = nullptr;
    if (rawPcm_) {
        dict.Set("sample_rate", "48000");
        dict.Set("ch_layout", "stereo");
        format = av_find_input_format("s16le");
    } else {
        dict.Set("format_whitelist", kInputFormats);
        // FLAC and the other raw demuxers read 1 KiB at a time by default.
        // Fed that little, FFmpeg's FLAC parser loses track of frames above
        // some 100 KB (24-bit 192 kHz with 6 channels, which ffmpeg writes
        // without a seek table): its time stamp search then finds nothing,
        // the seek fails and leaves the input at its end, and frames above
        // some 200 KB do not even play. Larger reads keep it on track (tried
        // up to frames of 750 KB); a live stream still hands over what has
        // arrived at once.
        dict.Set("raw_packet_size", kRawPacketBytes);
    }
    dict.Set("codec_whitelist", AudioDecoders());
    std::string url = filename_;
    if (!proxyUrl_.empty() && !rawPcm_) {
        // Fetched and probed first: an HLS master playlist plays one playlist.
        UrlInput input;
        const int ret = OpenUrlInput(fmt_.get(), filename_, *dict.Slot(), &input);
        if (ret != 0) return ret;
        urlInput_ = std::move(input.input);
        fmt_->pb = urlInput_.get();  // closed here, after the input (custom I/O)
        url = std::move(input.url);
        format = input.format;  // as probed: only a playlist judged whole is HLS
        // The HLS reader's later fetches (the playlist again, segments,
        // keys) are judged in the hook. It must make each afresh: a
        // connection it kept for its next request would take that request
        // past the hook.
        judgeHlsFetches_ = std::strcmp(format->name, "hls") == 0;
        if (judgeHlsFetches_) dict.Set("http_persistent", "0");
    }
    int ret = fmt_.OpenInput(url.c_str(), format, dict.Slot());
    if (refusal_ != 0) return refusal_;
    if (ret < 0) return ret;
    ret = avformat_find_stream_info(fmt_.get(), nullptr);
    if (refusal_ != 0) return refusal_;
    if (ret < 0) return ret;

    AVStream* stream = nullptr;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream = fmt_->streams[i];
            break;
        }
    }
    if (stream == nullptr) return kNoAudioStream;
    AVCodecParameters* par = stream->codecpar;
    if (rawPcm_) {
        par->sample_rate = kOutputRate;
        av_channel_layout_uninit(&par->ch_layout);
        par->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    } else if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0 ||
               par->sample_rate > kMaxSampleRate || par->ch_layout.nb_channels > kMaxChannels) {
        Close();
        return kNoAudioStream;
    }

    channels_ = par->ch_layout.nb_channels;
    sampleRate_ = par->sample_rate;
    bitRate_ = par->bit_rate > 0 ? par->bit_rate : std::max<int64_t>(fmt_->bit_rate, 0);
    if (bitRate_ > kMaxBitRate) bitRate_ = 0;  // a claim past any real one: unknown
    // An unknown duration is 0, never a huge negative number.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        duration_ = av_rescale_q(stream->duration, stream->time_base, kMicroseconds);
    } else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0) {
        duration_ = fmt_->duration;  // already in AV_TIME_BASE (microseconds)
    } else {
        duration_ = 0;
    }
    if (duration_ < 0 || duration_ > kMaxDurationUs) duration_ = 0;
    audioStreamId_ = stream->index;

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) return kNoDecoder;
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_) return AVERROR(ENOMEM);
    ret = avcodec_parameters_to_context(codec_.get(), par);
    if (ret < 0) return ret;
    codec_->pkt_timebase = stream->time_base;
    ret = avcodec_open2(codec_.get(), codec, nullptr);
    if (ret < 0) return ret;

    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return AVERROR(ENOMEM);

    // Some decoders only learn their sample format from the first frame; the
    // resampler is then made when that frame arrives.
    if (codec_->sample_fmt != AV_SAMPLE_FMT_NONE && codec_->sample_rate > 0) {
        ret = ConfigureResampler(codec_->ch_layout, codec_->sample_rate, codec_->sample_fmt);
        if (ret < 0) return ret;
    }

    // FFmpeg's HLS demuxer cannot seek fMP4 segments: it rewinds its segment
    // reader, but the MP4 demuxer inside goes on at the byte offsets of what
    // it had read (init section included), finds no sample there and ends
    // the input. Such segments show by the brand of their init section,
    // which FFmpeg hands on as a tag of the stream.
    seekByOpeningAgain_ = !io_ && std::string_view(fmt_->iformat->name) == "hls" &&
                          av_dict_get(stream->metadata, "major_brand", nullptr, 0) != nullptr;
    inputEnded_ = false;
    resamplerFlushed_ = false;
    picturesReleased_ = false;
    currentPos_ = 0;
    nextFrameUs_ = 0;
    waitTime_ = kReadWaitSeconds;
    lastTime_ = NowSeconds();
    return 0;
}

int FfmpegDecoder::ConfigureResampler(const AVChannelLayout& layout, int rate,
                                      AVSampleFormat format) {
    swr_.reset();
    AVChannelLayout in{};
    NormalisedLayout(layout, &in);
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, kOutputRate, &in, format, rate, 0,
                                  nullptr);
    av_channel_layout_uninit(&in);
    if (ret < 0) return ret;
    swr_.reset(swr);
    ret = swr_init(swr);
    if (ret < 0) {
        swr_.reset();
        return ret;
    }
    av_channel_layout_uninit(swrLayout_.get());
    swrLayout_.CopyFrom(layout);
    swrRate_ = rate;
    swrFormat_ = format;
    return 0;
}

int FfmpegDecoder::OutputRoomFor(int inputFrames) const {
    // The resampler sizes two buffers of its own by the room it is offered
    // (and zeroes them): offering all of out_ would cost 1.5 MB per source
    // for frames that yield a few thousand samples.
    const int bound = swr_get_out_samples(swr_.get(), inputFrames);
    return std::clamp(bound, 0, kOutputFrames);
}

int FfmpegDecoder::ConvertFrame() {
    AVFrame* frame = frame_.get();
    auto format = static_cast<AVSampleFormat>(frame->format);
    // Streams may change rate or layout midway (radio); follow them.
    if (!swr_ || format != swrFormat_ || frame->sample_rate != swrRate_ ||
        av_channel_layout_compare(&frame->ch_layout, swrLayout_.get()) != 0) {
        int ret = ConfigureResampler(frame->ch_layout, frame->sample_rate, format);
        if (ret < 0) {
            av_frame_unref(frame);
            return ret;
        }
    }
    // A frame without time stamp follows the previous one.
    int64_t startUs = nextFrameUs_;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        startUs = av_rescale_q(frame->best_effort_timestamp,
                               fmt_->streams[audioStreamId_]->time_base, kMicroseconds);
    }
    nextFrameUs_ = startUs + av_rescale(frame->nb_samples, 1000000, frame->sample_rate);

    auto* out = reinterpret_cast<uint8_t*>(out_.get());
    int n = swr_convert(swr_.get(), &out, OutputRoomFor(frame->nb_samples),
                        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    av_frame_unref(frame);
    if (n < 0) return n;
    currentPos_ =
        std::clamp<int64_t>(startUs / 1000 - swr_get_delay(swr_.get(), 1000), 0, kMaxPositionMs);
    return n;
}

int FfmpegDecoder::FlushResampler() {
    auto* out = reinterpret_cast<uint8_t*>(out_.get());
    int n = swr_convert(swr_.get(), &out, OutputRoomFor(0), nullptr, 0);
    if (n > 0) currentPos_ = std::clamp<int64_t>(nextFrameUs_ / 1000, 0, kMaxPositionMs);
    return n;
}

int FfmpegDecoder::DecodeFrame() {
    if (!codec_ || !fmt_.InputOpen() || !packet_ || !frame_) return AVERROR(EINVAL);
    if (!picturesReleased_) ReleasePictures();
    // The watchdog measures a stall from the moment data is asked for, so
    // time the caller spends elsewhere never counts against the source.
    lastTime_ = NowSeconds();
    for (;;) {
        int ret = avcodec_receive_frame(codec_.get(), frame_.get());
        if (ret == 0) {
            if (frame_->nb_samples <= 0 || frame_->sample_rate <= 0) {
                av_frame_unref(frame_.get());
                continue;
            }
            lastTime_ = NowSeconds();
            return ConvertFrame();
        }
        if (ret == AVERROR_EOF || inputEnded_) {
            if (!resamplerFlushed_) {
                resamplerFlushed_ = true;
                if (swr_) {
                    int n = FlushResampler();
                    if (n > 0) return n;
                }
            }
            return InputEnd(AVERROR_EOF);
        }
        // EAGAIN, or a packet that did not decode (skipped): feed the next one.
        ret = av_read_frame(fmt_.get(), packet_.get());
        if (ret == AVERROR_EOF) {
            inputEnded_ = true;
            avcodec_send_packet(codec_.get(), nullptr);  // drain what the codec holds
            continue;
        }
        if (ret < 0) return InputEnd(ret);
        if (packet_->stream_index != audioStreamId_) {
            av_packet_unref(packet_.get());
            continue;
        }
        lastTime_ = NowSeconds();
        if (skipBeforeUs_ > 0) {
            if (SkippedBySeek(*packet_)) {
                av_packet_unref(packet_.get());
                continue;
            }
            skipBeforeUs_ = 0;
        }
        avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
    }
}

int FfmpegDecoder::InputEnd(int error) const {
    // FFmpeg's HLS reader ends at a refused fetch as at the end of its
    // input, or on the abort that the refusal makes of its next wait.
    return refusal_ != 0 ? PlayRefused(refusal_) : error;
}

void FfmpegDecoder::ReleasePictures() {
    picturesReleased_ = true;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        AVStream* stream = fmt_->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
            av_packet_unref(&stream->attached_pic);
        }
    }
}

int FfmpegDecoder::Seek(int64_t microseconds) {
    if (audioStreamId_ < 0 || !fmt_.InputOpen()) return 1;
    if (seekByOpeningAgain_) return kSeekByOpeningAgain;
    // A fetched stream that cannot seek (a radio): FFmpeg's attempt would
    // fail, and drop the frames it was parsing on the way.
    const bool fetched = !io_ && !rawPcm_;
    if (fetched && !judgeHlsFetches_ && fmt_->pb != nullptr &&
        (fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
        return kSeekByOpeningAgain;
    }
    AVStream* stream = fmt_->streams[audioStreamId_];
    int64_t target = av_rescale_q(microseconds, kMicroseconds, stream->time_base);
    lastTime_ = NowSeconds();
    const int sought = av_seek_frame(fmt_.get(), audioStreamId_, target, AVSEEK_FLAG_BACKWARD);
    if (sought < 0) {
        // A live stream, or an HLS playlist of TS segments whose time stamps
        // start past the target (ffmpeg's start at 1.4 s, while a URL item's
        // seek asks for 0): a fetched source starts again instead, as a seek
        // that is refused must not leave the caller dropping what was read
        // ahead of it. A file the bot handed over cannot be opened again.
        if (fetched) return kSeekByOpeningAgain;
        return sought;  // nothing moved: decoding goes on where it was
    }
    // Nothing decoded before the seek may come out after it.
    if (codec_) avcodec_flush_buffers(codec_.get());
    if (swr_) swr_init(swr_.get());
    inputEnded_ = false;
    resamplerFlushed_ = false;
    nextFrameUs_ = microseconds;
    return 0;
}

std::unique_ptr<FfmpegDecoder> FfmpegDecoder::OpenAgainAt(int64_t microseconds, int* result) const {
    // Every segment up to the target is fetched again, but only demuxed.
    auto again = std::make_unique<FfmpegDecoder>(stop_);
    *result = again->Open(filename_, options_);
    if (*result != 0) return nullptr;
    again->skipBeforeUs_ = microseconds;
    return again;
}

bool FfmpegDecoder::SkippedBySeek(const AVPacket& packet) const {
    const int64_t start = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    int64_t end = 0;
    if (start == AV_NOPTS_VALUE || packet.duration < 0 ||
        __builtin_add_overflow(start, packet.duration, &end)) {
        return false;
    }
    const AVRational base = fmt_->streams[audioStreamId_]->time_base;
    return av_rescale_q(end, base, kMicroseconds) <= skipBeforeUs_;
}

std::optional<std::string> FfmpegDecoder::GetInfo(const std::string& key) const {
    if (!fmt_) return std::nullopt;
    // Container tags first; formats such as Ogg keep their tags on the stream.
    if (const AVDictionaryEntry* e = av_dict_get(fmt_->metadata, key.c_str(), nullptr, 0)) {
        return std::string(e->value);
    }
    if (audioStreamId_ >= 0) {
        const AVDictionary* meta = fmt_->streams[audioStreamId_]->metadata;
        if (const AVDictionaryEntry* e = av_dict_get(meta, key.c_str(), nullptr, 0)) {
            return std::string(e->value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> FfmpegDecoder::GetIcy() const {
    if (!fmt_ || fmt_->pb == nullptr) return std::nullopt;
    uint8_t* value = nullptr;
    if (av_opt_get(fmt_.get(), "icy_metadata_packet", AV_OPT_SEARCH_CHILDREN, &value) < 0 ||
        value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    av_free(value);
    return text;
}

AVStream* FfmpegDecoder::PictureStream() const {
    if (!fmt_) return nullptr;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        AVStream* stream = fmt_->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) return stream;
    }
    return nullptr;
}

std::optional<FfmpegDecoder::PictureView> FfmpegDecoder::AttachedPicture() const {
    const AVStream* stream = PictureStream();
    if (stream == nullptr) return std::nullopt;
    PictureView view;
    view.streamIndex = stream->index;
    const AVPacket& pkt = stream->attached_pic;
    if (pkt.data != nullptr && pkt.size > 0) {
        view.bytes = {reinterpret_cast<const std::byte*>(pkt.data),
                      static_cast<std::size_t>(pkt.size)};
    }
    return view;
}

void FfmpegDecoder::DropAttachedPicture() {
    if (AVStream* stream = PictureStream()) av_packet_unref(&stream->attached_pic);
}

}  // namespace decoder
