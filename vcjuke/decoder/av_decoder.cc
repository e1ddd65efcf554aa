/*
 * Wraps one native decoder behind lock_: Init makes it, Open picks the protocol rules for the
 * source, GetSamples pulls frames and Free lets it go. The public methods that use the native
 * object take the lock and check initialized_ first, so after Free they return an error or an
 * empty value instead of following a null pointer. Stop writes only an atomic flag that the native
 * decoder also holds a pointer to. Open remembers the source for Reconnect, and GetSamples keeps
 * its error code for FailureReason to put into words.
 */
#include "decoder/av_decoder.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "core/fetch_policy.h"
#include "decoder/hls_master.h"
#include "decoder/image_type.h"
#include "decoder/process_log.h"
#include "util/url_check.h"

extern "C" {
#include <libavutil/error.h>
}

namespace decoder {
namespace {

constexpr const char* kRawPcmPrefix = "udp://";

bool IsRawPcm(const std::string& source) {
    return source.size() >= 6 && source.compare(0, 6, kRawPcmPrefix) == 0;
}

NativeDecoder::OpenOptions OptionsFor(const std::string& source, SourceKind kind) {
    NativeDecoder::OpenOptions options;
    options.rawPcm = IsRawPcm(source);
    options.localFile = kind == SourceKind::kLocalFile;
    if (kind == SourceKind::kLocalFile) {
        options.protocolWhitelist = "file";
        options.allowNestedInputs = false;
    } else if (options.rawPcm) {
        options.protocolWhitelist = "udp";
    } else {
        options.protocolWhitelist = "http,https,tcp,tls,crypto";
        // Also makes OpenLocked rewrite the source into a request URL and ask whether it is read
        // in segments.
        options.guardAddresses = true;
        options.policy = vcjuke::CurrentFetchPolicy;
    }
    return options;
}

// A negative result of the native decoder in words.
std::string ErrorText(int error) {
    // Not FFmpeg's: the worker crashed, stalled or broke off (the watchdog,
    // when it ended the worker, says why in the process log).
    if (error == AVERROR(ECHILD)) return "its decoder worker ended";
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// "256 KiB", "4 MiB".
std::string SizeText(std::size_t bytes) {
    // Only whole multiples are given in MiB: 4194304 gives "4 MiB", while 1572864 gives "1536
    // KiB". Odd bytes below a KiB are cut off.
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes / 1024) + " KiB";
}

// A result of the native decoder that is no success, in words.
std::string ResultText(int result) {
    switch (result) {
        case DecoderContract::kNoAudioStream:
            return "no audio stream";
        case DecoderContract::kNoDecoder:
            return "no decoder for its audio";
        case DecoderContract::kPlaylistTooLarge:
            return "the playlist is larger than " + SizeText(kMaxMediaPlaylistBytes);
        case DecoderContract::kMasterTooLarge:
            return "the master playlist is larger than " + SizeText(kMaxMasterPlaylistBytes);
        case DecoderContract::kNoVariant:
            return "the master playlist names no variant";
        case DecoderContract::kNoVariantDecoded:
            return "no variant of the master playlist has audio the bot decodes";
        case DecoderContract::kVariantNotHttp:
            return "the master playlist names a playlist that is no http(s) URL";
        case DecoderContract::kMasterNamesMaster:
            return "the master playlist names another master playlist";
        case DecoderContract::kLaterMaster:
            return "a later fetch for the playlist gave a master playlist";
        default:
            return ErrorText(result);
    }
}

// Why an open that gave `result` failed, in words.
std::string OpenFailure(int result, bool timedOut, const std::string& refusedHost) {
    // A refused host goes first because it names the exact cause; a timeout or result code
    // reported beside it would say less.
    if (!refusedHost.empty()) return "the address " + refusedHost + " is refused";
    if (timedOut) return "nothing arrived in time";
    return ResultText(result);
}

}  // namespace

std::shared_ptr<AVDecoder> AVDecoder::Create() {
    // std::make_shared could not reach the private constructor.
    return std::shared_ptr<AVDecoder>(new AVDecoder);
}

AVDecoder::~AVDecoder() = default;

void AVDecoder::Init() {
    std::lock_guard lock(lock_);
    if (initialized_) return;  // a running source keeps its native object
    // Cleared before the native decoder gets the flag's address, so the new object does not start
    // out stopped.
    stop_ = false;
    d_ = std::make_unique<NativeDecoder>(&stop_);
    autoFree_ = true;
    // Set last, since Initialized() reads it without the lock.
    initialized_ = true;
}

AVDecoder::Status AVDecoder::Open(const std::string& source, SourceKind kind) {
    std::lock_guard lock(lock_);
    if (!initialized_) return {kNotInitialized};
    // Kept even when the open fails; Reconnect has no other record of what to open.
    url_ = source;
    kind_ = kind;
    return OpenLocked(source, kind);
}

AVDecoder::Status AVDecoder::OpenLocked(const std::string& source, SourceKind kind) {
    const NativeDecoder::OpenOptions options = OptionsFor(source, kind);
    // A pasted address may hold blanks or non-ASCII letters that a request
    // line cannot carry.
    const std::string input = options.guardAddresses ? vcjuke::RequestUrl(source) : source;
    const int result = d_->Open(input, options);
    // A failed open or an unguarded source sets this to false, so no value from an earlier open
    // survives.
    segmented_ = result == 0 && options.guardAddresses && d_->Segmented();
    if (result == 0) return {};
    const std::string refused = d_->RefusedHost();
    return {kCouldNotOpen, refused, OpenFailure(result, d_->TimedOut(), refused)};
}

void AVDecoder::Free() {
    std::lock_guard lock(lock_);
    if (!initialized_) return;
    // Cleared before the reset, so Initialized(), which takes no lock, does not report an object
    // that is already gone.
    initialized_ = false;
    d_.reset();
}

AVDecoder::Samples AVDecoder::GetSamples() {
    std::lock_guard lock(lock_);
    if (!initialized_) return {{}, kNotInitialized};
    int n = d_->DecodeFrame();
    // Zero is no failure: it yields an empty span, and the decode loop simply asks again.
    if (n < 0) {
        // Not cleared by a later success, so FailureReason is meaningful only right after a failed
        // call.
        lastError_ = n;
        return {{}, kCouldNotDecode, seeks_.load()};
    }
    position_.store(d_->CurrentPos(), std::memory_order_relaxed);
    // Seek raises the count under the same lock, so the number returned belongs to exactly these
    // samples. Deliver compares it to drop a partial block left from before a seek.
    return {d_->Output(n), {}, seeks_.load()};
}

void AVDecoder::Stop() {
    // Never skipped: a source whose decoding has ended may still have
    // seconds queued, which only this flag silences.
    stop_ = true;
}

bool AVDecoder::Seek(int64_t microseconds) {
    std::lock_guard lock(lock_);
    if (!initialized_ || stop_) return false;
    // Starts as a failure, so an exception from the native seek leaves it nonzero and the seek is
    // not counted.
    int result = 1;
    try {
        result = d_->Seek(microseconds);
    } catch (const std::exception& e) {
        WriteProcessLog(std::string("!!! Recovered from panic: ") + e.what());
    }
    if (result != 0) return false;
    // Counted under the lock, so every block decoded from here on carries
    // it; a source the mixer has retired meanwhile has not moved.
    std::lock_guard control(controlLock_);
    if (stop_) return false;
    ++seeks_;
    return true;
}

// Does not take lock_, so a blocked read cannot delay it. With `seeks` at 2, a Seek that has
// already counted to 3 makes this return false; if the count is still 2, the flag is set and a
// Seek waiting for controlLock_ then finds it and fails.
bool AVDecoder::StopUnlessSoughtSince(uint64_t seeks) {
    std::lock_guard control(controlLock_);
    if (seeks_ != seeks) return false;
    stop_ = true;
    return true;
}

std::string AVDecoder::GetInfo(const std::string& key) {
    std::lock_guard lock(lock_);
    if (!initialized_) return {};
    return d_->GetInfo(key).value_or("");
}

std::string AVDecoder::GetIcyInfo() {
    std::lock_guard lock(lock_);
    if (!initialized_) return {};
    // A missing value and an empty one look alike to the caller; the decode loop falls back to the
    // "title" tag for both.
    return d_->GetIcy().value_or("");
}

AVDecoder::Image AVDecoder::GetImage() {
    std::lock_guard lock(lock_);
    if (!initialized_) return {};
    auto picture = d_->ExtractImage();
    if (!picture) return {};
    Image image;
    image.bytes = std::move(picture->bytes);
    // Must follow the move and read image.bytes, as the picture's own buffer has been given away
    // by then.
    image.extension = ImageExtension(image.bytes);
    return image;
}

int64_t AVDecoder::Duration() {
    std::lock_guard lock(lock_);
    // Integer division to milliseconds drops the rest: 2500999 becomes 2500.
    return initialized_ ? d_->Duration() / 1000 : 0;
}

int64_t AVDecoder::Bitrate() {
    std::lock_guard lock(lock_);
    return initialized_ ? d_->BitRate() : 0;
}

int64_t AVDecoder::Samplerate() {
    std::lock_guard lock(lock_);
    return initialized_ ? d_->SampleRate() : 0;
}

int64_t AVDecoder::Channels() {
    std::lock_guard lock(lock_);
    return initialized_ ? d_->Channels() : 0;
}

bool AVDecoder::TimedOut() {
    std::lock_guard lock(lock_);
    return initialized_ && d_->TimedOut();
}

std::string AVDecoder::FailureReason() {
    std::lock_guard lock(lock_);
    // A stop can itself make a read fail, so it is ruled out before the code is looked at. A code
    // of 0 or more means no decode has failed yet.
    if (stop_ || lastError_ >= 0 || lastError_ == AVERROR_EOF) return {};
    if (const int refusal = DecoderContract::RefusalOf(lastError_); refusal != 0) {
        return ResultText(refusal);
    }
    return ErrorText(lastError_);
}

int AVDecoder::WorkerPid() {
    std::lock_guard lock(lock_);
    return initialized_ ? d_->WorkerPid() : -1;
}

bool AVDecoder::Reconnect() {
    std::lock_guard lock(lock_);
    if (!initialized_) return false;
    // Give the server a moment; a stop during the wait ends the source.
    using namespace std::chrono_literals;
    // Twenty waits of 50 ms make one second, and a stop is noticed after about one of them. lock_
    // is held throughout, so other locked calls wait too; Stop gets through because it takes no
    // lock.
    for (int i = 0; i < 20; ++i) {
        if (stop_) return false;
        std::this_thread::sleep_for(50ms);
    }
    // The seek count is left alone, so the decode loop keeps its partial block across the
    // reconnect.
    d_->Reinit();
    return OpenLocked(url_, kind_).ok();
}

}  // namespace decoder
