/*
 * Sets up FFmpeg's process-wide state once and reports on the linked libraries: versions,
 * licenses, codec and format names. Functions that need that state run Init first, so callers need
 * no set order; the plain version and license getters skip it. The name lists are filled in that
 * single run and only read afterwards, so returned references stay valid without a lock.
 */
#include "decoder/ffmpeg_setup.h"

#include <cstdlib>
#include <mutex>

#include "decoder/process_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace decoder {
namespace {

constexpr int kQuietLogLevel = AV_LOG_QUIET;  // -8
constexpr int kDebugLogLevel = AV_LOG_DEBUG;  // 48

std::once_flag initOnce;
std::vector<std::string> codecNames;
std::vector<std::string> formatNames;

const char* NameOf(const char* longName, const char* name) {
    return longName != nullptr ? longName : (name != nullptr ? name : "");
}

void InitOnce() {
    // FFmpeg's http and tls protocols skip their proxy for hosts listed in
    // no_proxy; user-given URLs must always pass the fetch guard's proxy.
    ::unsetenv("no_proxy");
    avformat_network_init();
    av_log_set_level(kQuietLogLevel);
    void* it = nullptr;
    // Encoders and decoders both come up here, so a codec that has both adds two entries to the
    // count.
    while (const AVCodec* codec = av_codec_iterate(&it)) {
        codecNames.emplace_back(NameOf(codec->long_name, codec->name));
    }
    // The cursor belongs to the codec walk; the muxer walk must start from null.
    it = nullptr;
    while (const AVOutputFormat* format = av_muxer_iterate(&it)) {
        formatNames.emplace_back(NameOf(format->long_name, format->name));
    }
}

}  // namespace

void Init() {
    std::call_once(initOnce, InitOnce);
}

const std::vector<std::string>& Codecs() {
    Init();
    return codecNames;
}

const std::vector<std::string>& Formats() {
    Init();
    return formatNames;
}

// Opening a decoder fills its static tables, which outlast the context freed right after.
void PrepareCommonDecoders() {
    Init();
    for (const char* name : {"mp3float", "aac"}) {
        const AVCodec* codec = avcodec_find_decoder_by_name(name);
        if (codec == nullptr) continue;
        AVCodecContext* context = avcodec_alloc_context3(codec);
        if (context == nullptr) continue;
        avcodec_open2(context, codec, nullptr);  // a failure only costs the sharing
        avcodec_free_context(&context);
    }
}

void EnableLogging() {
    // Must come before the level is raised: a first Init afterwards would set it back to quiet.
    Init();
    av_log_set_level(kDebugLogLevel);
}

unsigned AVCodecVersion() {
    return avcodec_version();
}
unsigned AVFormatVersion() {
    return avformat_version();
}
std::string AVCodecLicense() {
    return avcodec_license();
}
std::string AVFormatLicense() {
    return avformat_license();
}

std::vector<std::string> FFmpegStatusLines() {
    return {
        "FFmpeg/avcodec v" + std::to_string(AVCodecVersion()) + "; license: " + AVCodecLicense() +
            "; " + std::to_string(Codecs().size()) + " codecs",
        "FFmpeg/avformat v" + std::to_string(AVFormatVersion()) + "; license: " +
            AVFormatLicense() + "; " + std::to_string(Formats().size()) + " formats",
    };
}

void FFmpegStatus() {
    for (const std::string& line : FFmpegStatusLines()) WriteProcessLog(line);
}

}  // namespace decoder
