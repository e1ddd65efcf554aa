#include "decoder/native_decoder.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "decoder/sample_region.h"
#include "decoder/udp_input.h"
#include "decoder/udp_relay.h"
#include "decoder/worker_host.h"
#include "decoder/worker_protocol.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace decoder {

using worker::Reader;
using worker::Request;
using worker::Writer;

namespace {

// A local source as FFmpeg's file protocol names it: a path, or "file:"
// and a path. Never blocks (a FIFO opens at once, and reads nothing).
vcjuke::Fd OpenLocalFile(const std::string& source) {
    constexpr std::string_view kScheme = "file:";
    const std::string path = source.starts_with(kScheme) ? source.substr(kScheme.size()) : source;
    return vcjuke::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

}  // namespace

NativeDecoder::NativeDecoder(const std::atomic<bool>* stop, WorkerStarter startWorker)
    : stop_(stop),
      startWorker_(startWorker ? std::move(startWorker) : WorkerStarter(Worker::Start)) {}

NativeDecoder::~NativeDecoder() = default;

bool NativeDecoder::Call(const std::string& request, unsigned seconds, std::string* reply,
                         const worker::Tail* tail) const {
    return Call(
        request,
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds + kWorkerGraceSeconds),
        nullptr, reply, tail);
}

bool NativeDecoder::Call(const std::string& request, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& stalled, std::string* reply,
                         const worker::Tail* tail, int attached) const {
    if (!worker_) return false;
    if (!worker::Send(worker_->socket(), request, {}, attached)) {
        EndWorker();
        return false;
    }
    // Every request starts with its kind; the reply may be no larger than
    // an honest worker's answer to it.
    const auto kind = static_cast<Request>(request.front());
    const worker::Received got = worker::Receive(
        worker_->socket(), reply, worker::MaxReplyBytes(kind), deadline,
        [&] {
            return (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
                   (stalled && stalled());
        },
        tail);
    if (got == worker::Received::kMessage) return true;
    // Crashed, stuck or stopped: what it was doing is abandoned.
    EndWorker();
    return false;
}

void NativeDecoder::EndWorker() const {
    relay_.reset();
    worker_.reset();
    batch_.clear();
    batchRead_ = 0;
    batchFrames_ = 0;
    hasStreamTitles_ = false;
    emptySince_.reset();
}

bool NativeDecoder::CallOpening(const std::string& request, std::string* reply,
                                int attached) const {
    // The worker's watchdog ends an open once no byte arrived for a while,
    // or at the ceiling; the bot waits the grace past either. It sees the
    // bytes the proxy passes; files and raw streams, which take no time to
    // arrive, are waited for from the start as any request is.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point progress = start;
    std::uint64_t passed = proxy_ ? proxy_->BytesPassed() : 0;
    const auto stalled = [&] {
        const Clock::time_point now = Clock::now();
        if (proxy_ && proxy_->BytesPassed() != passed) {
            passed = proxy_->BytesPassed();
            progress = now;
        }
        return now - progress > std::chrono::seconds(kOpenWaitSeconds + kWorkerGraceSeconds);
    };
    return Call(request, start + std::chrono::seconds(kOpenCeilingSeconds + kWorkerGraceSeconds),
                stalled, reply, nullptr, attached);
}

std::string NativeDecoder::RefusedHost() const {
    std::lock_guard lock(refusedLock_);
    return refusedHost_;
}

int NativeDecoder::WorkerPid() const {
    return worker_ ? worker_->pid() : -1;
}

void NativeDecoder::Reinit() {
    EndWorker();
    proxy_.reset();
    filename_.clear();
    opened_ = false;
    timeout_ = false;
    audioStreamId_ = -1;
    currentPos_ = 0;
}

int NativeDecoder::Open(const std::string& source, const OpenOptions& options) {
    Reinit();
    filename_ = source;
    duration_ = 0;
    sampleRate_ = channels_ = 0;
    bitRate_ = 0;
    segmented_ = false;
    {
        std::lock_guard lock(refusedLock_);
        refusedHost_.clear();
    }
    // The input's descriptor, for a worker that can open nothing itself.
    vcjuke::Fd file;
    int handed = -1;
    if (options.localFile) {
        file = OpenLocalFile(source);
        if (!file.valid()) return AVERROR(errno);
        handed = file.get();
    } else if (options.rawPcm) {
        // Kept for a reconnect to the same source: the port stays bound,
        // and what arrives meanwhile waits in it.
        if (!udpSocket_.valid() || udpSource_ != source) {
            udpSocket_ = OpenUdpInput(source);
            udpSource_ = source;
            if (!udpSocket_.valid()) return AVERROR(errno);
        }
    }
    if (!samples_) samples_ = SampleRegion::Create();
    if (samples_) worker_ = startWorker_(samples_->fd());
    if (!worker_) return AVERROR(ECHILD);
    if (options.rawPcm) {
        // The worker gets the datagrams, never the socket.
        relay_ = UdpRelay::Start(udpSocket_.get(), &file);
        if (!relay_) {
            const int error = errno;
            EndWorker();
            return AVERROR(error);
        }
        handed = file.get();
    }
    std::string proxyUrl;
    if (options.guardAddresses) {
        // Taken once, here: the proxy's threads touch nothing outside the
        // proxy and this decoder, which both outlive them.
        auto policy = [policy = options.policy()] { return policy; };
        auto refused = [this](const std::string& host) {
            std::lock_guard lock(refusedLock_);
            if (refusedHost_.empty()) refusedHost_ = host;
        };
        // On the worker's own listener, which only it can reach; a worker
        // adopted from elsewhere has none.
        vcjuke::Fd listener = worker_->TakeListener();
        proxy_ = listener.valid() ? vcjuke::FetchProxy::Serve(std::move(listener), policy, refused)
                                  : vcjuke::FetchProxy::Start(policy, refused);
        if (!proxy_) {
            EndWorker();
            return AVERROR(EIO);
        }
        proxyUrl = proxy_->Url();
        proxy_->ArmReadBudget(kOpenReadBudget);
    }
    Writer w;
    w.U8(static_cast<uint8_t>(Request::kOpen)).I32(av_log_get_level());
    w.U8(options.rawPcm ? 1 : 0).U8(options.allowNestedInputs ? 1 : 0);
    w.Text(options.protocolWhitelist).Text(proxyUrl).Text(source);
    std::string reply;
    if (!CallOpening(w.body(), &reply, handed)) {
        proxy_.reset();
        return AVERROR(ECHILD);
    }
    int32_t result = AVERROR(ECHILD);
    uint8_t timedOut = 0, segmented = 0;
    int32_t streamId = -1, rate = 0, channels = 0;
    int64_t duration = 0, bitRate = 0;
    Reader in(reply);
    if (!in.I32(&result) || !in.U8(&timedOut) || !in.I32(&streamId) || !in.I64(&duration) ||
        !in.I32(&rate) || !in.I32(&channels) || !in.I64(&bitRate) || !in.U8(&segmented) ||
        timedOut > 1 || segmented > 1 || result > kLastOpenResult ||
        (result == 0 && (streamId < 0 || rate < 1 || rate > kMaxSampleRate || channels < 1 ||
                         channels > kMaxChannels || duration < 0 || duration > kMaxDurationUs ||
                         bitRate < 0 || bitRate > kMaxBitRate))) {
        // Not what a decoder reports: the worker is broken.
        result = AVERROR(ECHILD);
        timedOut = 0;
    }
    timeout_ = timedOut != 0;
    if (result == 0) {
        audioStreamId_ = streamId;
        duration_ = duration;
        sampleRate_ = rate;
        channels_ = channels;
        bitRate_ = bitRate;
        segmented_ = segmented != 0;
    }
    // Open: a stream plays on. An open that ran past the budget was cut
    // short, and fails rather than play the little it got.
    if (proxy_ && !proxy_->LiftReadBudget() && result == 0) result = AVERROR(EFBIG);
    if (result != 0) {
        // Nothing of a failed open is kept, the worker's memory included.
        EndWorker();
        proxy_.reset();
        audioStreamId_ = -1;
        return result;
    }
    opened_ = true;
    return 0;
}

int NativeDecoder::DecodeFrame() {
    if (!opened_ || !worker_) return AVERROR(EINVAL);
    if (batchFrames_ == 0) {
        if (!Call(Writer().U8(static_cast<uint8_t>(Request::kDecode)).body(), kReadWaitSeconds,
                  &batch_)) {
            timeout_ = false;
            return stop_ != nullptr && stop_->load() ? AVERROR_EXIT : AVERROR(ECHILD);
        }
        int32_t frames = 0;
        bool empty = true;
        if (!Reader(batch_).I32(&frames) || frames < 1 || frames > worker::kMaxBatchFrames ||
            !CheckBatch(frames, &empty) ||
            !ReadStreamTitles(sizeof frames + frames * worker::kFrameHeaderBytes)) {
            EndWorker();
            return AVERROR(ECHILD);
        }
        if (!empty) {
            emptySince_.reset();
        } else if (NoProgressFor(std::chrono::seconds(kReadWaitSeconds))) {
            // Empty batches are no progress: the source ends as one whose
            // worker stopped answering does (opening the same input again
            // would bring the same answers).
            EndWorker();
            timeout_ = false;
            return AVERROR(ECHILD);
        }
        batchFrames_ = frames;
        batchRead_ = sizeof frames;
        samplesRead_ = 0;
    }
    return NextBatchedFrame();
}

bool NativeDecoder::CheckBatch(int32_t frames, bool* empty) const {
    Reader in(std::string_view(batch_).substr(sizeof frames));
    const std::size_t room = samples_->bytes().size();
    std::size_t bytes = 0;
    for (int32_t i = 0; i < frames; ++i) {
        int32_t n = 0;
        int64_t position = 0;
        uint8_t timedOut = 0;
        if (!in.I32(&n) || !in.I64(&position) || !in.U8(&timedOut) || n > kOutputFrames ||
            position < 0 || position > kMaxPositionMs || timedOut > 1) {
            return false;
        }
        // An error or an empty frame ends a batch.
        if (n <= 0 && i != frames - 1) return false;
        if (n > 0) {
            bytes += static_cast<std::size_t>(n) * kOutputChannels * sizeof(int16_t);
            if (bytes > room) return false;
        }
        // An error is no empty frame: it ends the source.
        if (n != 0) *empty = false;
    }
    return true;
}

bool NativeDecoder::NoProgressFor(std::chrono::steady_clock::duration limit) const {
    const auto now = std::chrono::steady_clock::now();
    if (!emptySince_) emptySince_ = now;
    return now - *emptySince_ > limit;
}

int NativeDecoder::NextBatchedFrame() {
    // The batch's frames were checked when it came (CheckBatch).
    Reader in(std::string_view(batch_).substr(batchRead_));
    int32_t n = 0;
    int64_t position = 0;
    uint8_t timedOut = 0;
    in.I32(&n);
    in.I64(&position);
    in.U8(&timedOut);
    const std::size_t bytes =
        n > 0 ? static_cast<std::size_t>(n) * kOutputChannels * sizeof(int16_t) : 0;
    // Whatever the worker writes there meanwhile is only ever samples.
    frame_ = reinterpret_cast<const int16_t*>(samples_->bytes().data() + samplesRead_);
    samplesRead_ += bytes;
    batchRead_ = batch_.size() - in.Remaining();
    --batchFrames_;
    currentPos_ = position;
    timeout_ = timedOut != 0;
    return n;
}

int NativeDecoder::Seek(int64_t microseconds) {
    if (audioStreamId_ < 0 || !opened_) return 1;
    std::string reply;
    // A fetched source may be opened again for it.
    if (!CallOpening(Writer().U8(static_cast<uint8_t>(Request::kSeek)).I64(microseconds).body(),
                     &reply)) {
        return AVERROR(ECHILD);  // stopped, or the worker lost: nothing moved
    }
    int32_t result = AVERROR(ECHILD);
    if (!Reader(reply).I32(&result) || result > 1) {
        EndWorker();  // not what a decoder answers
        return AVERROR(ECHILD);
    }
    // What the worker decoded ahead is from before the seek; a refused seek
    // goes on with it.
    if (result == 0) batchFrames_ = 0;
    return result;
}

std::optional<std::string> NativeDecoder::CallForText(const std::string& request) const {
    std::string reply;
    if (!Call(request, kReadWaitSeconds, &reply)) return std::nullopt;
    Reader in(reply);
    uint8_t present = 0;
    std::string value;
    if (!in.U8(&present) || !in.Text(&value) || value.size() > kMaxTextBytes) {
        EndWorker();
        return std::nullopt;
    }
    if (present == 0) return std::nullopt;
    return value;
}

bool NativeDecoder::ReadStreamTitles(std::size_t at) const {
    if (at > batch_.size()) return false;
    Reader in(std::string_view(batch_).substr(at));
    uint8_t icy = 0, title = 0;
    std::string icyText, titleText;
    if (!in.U8(&icy) || !in.Text(&icyText) || !in.U8(&title) || !in.Text(&titleText) ||
        icyText.size() > kMaxTextBytes || titleText.size() > kMaxTextBytes) {
        return false;
    }
    streamIcy_ = icy != 0 ? std::optional(std::move(icyText)) : std::nullopt;
    streamTitle_ = title != 0 ? std::optional(std::move(titleText)) : std::nullopt;
    hasStreamTitles_ = true;
    return true;
}

std::optional<std::string> NativeDecoder::GetInfo(const std::string& key) const {
    if (hasStreamTitles_ && key == "title") return streamTitle_;
    return CallForText(Writer().U8(static_cast<uint8_t>(Request::kGetInfo)).Text(key).body());
}

std::optional<std::string> NativeDecoder::GetIcy() const {
    if (hasStreamTitles_) return streamIcy_;
    return CallForText(Writer().U8(static_cast<uint8_t>(Request::kGetIcy)).body());
}

std::optional<NativeDecoder::Picture> NativeDecoder::ExtractImage() {
    // The bytes go straight into the picture's own buffer.
    Picture picture;
    const worker::Tail tail{worker::kPictureHeadBytes, &picture.bytes};
    std::string head;
    if (!Call(Writer().U8(static_cast<uint8_t>(Request::kExtractImage)).body(), kReadWaitSeconds,
              &head, &tail)) {
        return std::nullopt;
    }
    Reader in(head);
    uint8_t present = 0;
    int32_t index = -1;
    if (!in.U8(&present) || !in.I32(&index) || picture.bytes.size() > kMaxPictureBytes) {
        EndWorker();
        return std::nullopt;
    }
    if (present == 0) return std::nullopt;
    picture.streamIndex = index;
    return picture;
}

}  // namespace decoder
