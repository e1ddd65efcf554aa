#include "decoder/decoder_worker.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "decoder/ffmpeg_decoder.h"
#include "decoder/sample_region.h"
#include "decoder/worker_protocol.h"
#include "util/fd.h"
#include "util/sanitizer_build.h"
#include "util/utf8_cut.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace decoder {
namespace {

using worker::Reader;
using worker::Request;
using worker::Writer;

// Bytes of a size line of /proc/self/status now ("VmData:", "VmSize:").
unsigned long StatusBytes(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            unsigned long kib = 0;
            status >> kib;
            return kib << 10;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Lowers `resource`'s soft and hard limits to `most`; a lower limit stays.
void LowerLimit(decltype(RLIMIT_NOFILE) resource, rlim_t most) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) return;
    limit.rlim_cur = std::min(limit.rlim_cur, most);
    limit.rlim_max = std::min(limit.rlim_max, most);
    ::setrlimit(resource, &limit);
}

// A text that may be absent, cut to what the bot takes.
void AppendText(Writer& w, const std::optional<std::string>& value) {
    w.U8(value ? 1 : 0).Text(vcjuke::CutUtf8(value.value_or(""), DecoderContract::kMaxTextBytes));
}

bool Reply(int fd, const Writer& w) {
    return worker::Send(fd, w.body());
}

// `file`: the local file the bot opened for this source, if any.
bool HandleOpen(FfmpegDecoder& d, Reader& in, int fd, vcjuke::Fd file) {
    int32_t logLevel = 0;
    uint8_t rawPcm = 0, nested = 0;
    std::string protocols, proxy, source;
    if (!in.I32(&logLevel) || !in.U8(&rawPcm) || !in.U8(&nested) || !in.Text(&protocols) ||
        !in.Text(&proxy) || !in.Text(&source)) {
        return false;
    }
    av_log_set_level(logLevel);
    FfmpegDecoder::OpenOptions options;
    options.rawPcm = rawPcm != 0;
    options.allowNestedInputs = nested != 0;
    options.protocolWhitelist = protocols;
    options.proxyUrl = proxy;
    const int result = d.Open(source, options, std::move(file));
    Writer w;
    w.I32(result).U8(d.TimedOut() ? 1 : 0).I32(d.AudioStreamId()).I64(d.Duration());
    w.I32(d.SampleRate()).I32(d.Channels()).I64(d.BitRate()).U8(d.Segmented() ? 1 : 0);
    return Reply(fd, w);
}

// Decodes ahead up to a batch (worker_protocol.h): the bot asks once per
// batch instead of once per frame. Frames that come slowly (a live stream
// that is waiting) end the batch early, so nothing waits on a full one.
bool HandleDecode(FfmpegDecoder& d, SampleRegion& region, int fd) {
    const auto start = std::chrono::steady_clock::now();
    const std::span<std::byte> room = region.writable();
    std::size_t used = 0;
    Writer w;
    w.I32(0);  // the count, set below
    int32_t count = 0;
    int samples = 0;
    for (;;) {
        const int n = d.DecodeFrame();
        w.I32(n).I64(d.CurrentPos()).U8(d.TimedOut() ? 1 : 0);
        if (n > 0) {
            const auto out = d.Output(n);
            // Room for it by the batch's limits (kBatchSampleBytes).
            if (out.size_bytes() > room.size() - used) return false;
            std::memcpy(room.data() + used, out.data(), out.size_bytes());
            used += out.size_bytes();
            samples += n;
        }
        ++count;
        if (n <= 0 || samples >= worker::kBatchSamples || count >= worker::kMaxBatchFrames ||
            std::chrono::steady_clock::now() - start >= worker::kBatchWait) {
            break;
        }
    }
    w.Patch(0, &count, sizeof count);
    AppendText(w, d.GetIcy());
    AppendText(w, d.GetInfo("title"));
    return Reply(fd, w);
}

// Sends the picture from FFmpeg's packet: a copy of it could take the
// worker past its memory limit (and its tags with it) where the picture
// alone fits.
bool HandleExtractImage(FfmpegDecoder& d, int fd) {
    auto picture = d.AttachedPicture();
    if (picture && picture->bytes.size() > DecoderContract::kMaxPictureBytes) picture.reset();
    Writer w;
    w.U8(picture ? 1 : 0).I32(picture ? picture->streamIndex : -1);
    const bool sent =
        worker::Send(fd, w.body(), picture ? picture->bytes : std::span<const std::byte>());
    d.DropAttachedPicture();
    return sent;
}

bool HandleText(const std::optional<std::string>& value, int fd) {
    Writer w;
    AppendText(w, value);
    return Reply(fd, w);
}

// A seek that must open the input again takes the new input only once it
// is open: until then, and for good when it cannot be opened (the server
// refuses, answers an error or never answers), the old one plays on where
// it was.
int SeekOrOpenAgain(std::unique_ptr<FfmpegDecoder>& d, int64_t microseconds) {
    const int sought = d->Seek(microseconds);
    if (sought != FfmpegDecoder::kSeekByOpeningAgain) return sought;
    int opened = 0;
    std::unique_ptr<FfmpegDecoder> again = d->OpenAgainAt(microseconds, &opened);
    if (!again) return opened < 0 ? opened : AVERROR(EIO);
    d = std::move(again);
    return 0;
}

bool Handle(std::unique_ptr<FfmpegDecoder>& d, SampleRegion& region, const std::string& body,
            int fd, vcjuke::Fd attached) {
    Reader in(body);
    uint8_t kind = 0;
    if (!in.U8(&kind)) return false;
    switch (static_cast<Request>(kind)) {
        case Request::kOpen:
            return HandleOpen(*d, in, fd, std::move(attached));
        case Request::kDecode:
            return HandleDecode(*d, region, fd);
        case Request::kSeek: {
            int64_t us = 0;
            if (!in.I64(&us)) return false;
            return Reply(fd, Writer().I32(SeekOrOpenAgain(d, us)));
        }
        case Request::kGetInfo: {
            std::string key;
            if (!in.Text(&key)) return false;
            return HandleText(d->GetInfo(key), fd);
        }
        case Request::kGetIcy:
            return HandleText(d->GetIcy(), fd);
        case Request::kExtractImage:
            return HandleExtractImage(*d, fd);
    }
    return false;
}

}  // namespace

void LimitWorkerMemory() {
    if (!vcjuke::kSanitizedBuild) {
        const rlim_t data = StatusBytes("VmData:") + kWorkerDataLimit;
        const rlimit dataLimit{data, data};
        ::setrlimit(RLIMIT_DATA, &dataLimit);
        const rlim_t space = StatusBytes("VmSize:") + kWorkerAddressRoom;
        const rlimit spaceLimit{space, space};
        ::setrlimit(RLIMIT_AS, &spaceLimit);
    }
    LowerLimit(RLIMIT_STACK, kWorkerStackLimit);
    LowerLimit(RLIMIT_NOFILE, kWorkerOpenFiles);
}

void ServeWorker(int fd, SampleRegion& samples, WorkerNetwork network, bool landlocked) {
    const Writer hello = Writer().U8(network.walled ? 1 : 0).U8(landlocked ? 1 : 0);
    if (!worker::Send(fd, hello.body(), {}, network.listener.get())) return;
    network.listener.Reset();  // the bot's now: nothing here accepts
    auto d = std::make_unique<FfmpegDecoder>(nullptr);
    std::string body;
    for (;;) {
        vcjuke::Fd attached;
        if (worker::Receive(fd, &body, &attached) != worker::Received::kMessage) return;
        if (!Handle(d, samples, body, fd, std::move(attached))) return;
    }
}

}  // namespace decoder
