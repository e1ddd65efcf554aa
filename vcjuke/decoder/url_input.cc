#include "decoder/url_input.h"

#include <cstring>
#include <string_view>

#include "decoder/decoder_contract.h"
#include "decoder/hls_master.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace decoder {
namespace {

// A master playlist, then the playlist it names: a master naming a master
// is refused rather than followed on.
constexpr int kMostFetches = 2;

// A CODECS entry's sample entry ("mp4a" of "mp4a.40.2") as FFmpeg's MP4
// reader knows audio codecs, and a decoder for it.
bool DecodesAudio(std::string_view codec) {
    const std::string_view entry = codec.substr(0, codec.find('.'));
    if (entry.size() != 4) return false;
    const unsigned tag = MKTAG(entry[0], entry[1], entry[2], entry[3]);
    const AVCodecTag* const tables[] = {avformat_get_mov_audio_tags(), nullptr};
    const AVCodecID id = av_codec_get_id(tables, tag);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

// The URL `input` was read from, after redirects.
std::string LocationOf(AVIOContext* input, const std::string& requested) {
    uint8_t* location = nullptr;
    if (av_opt_get(input, "location", AV_OPT_SEARCH_CHILDREN, &location) < 0 ||
        location == nullptr) {
        return requested;
    }
    std::string url(reinterpret_cast<const char*>(location));
    av_free(location);
    return url.empty() ? requested : url;
}

}  // namespace

int OpenUrlInput(AVFormatContext* fmt, const std::string& url, AVDictionary* options,
                 UrlInput* out) {
    // The format's own options (its protocol list above all) apply to the
    // fetches below; the rest ("icy") goes to each fetch.
    ff::Dictionary rest;
    int ret = av_dict_copy(rest.Slot(), options, 0);
    if (ret < 0) return ret;
    ret = av_opt_set_dict(fmt, rest.Slot());
    if (ret < 0) return ret;
    std::string current = url;
    for (int fetch = 1;; ++fetch) {
        ff::Dictionary fetchOptions;
        ret = av_dict_copy(fetchOptions.Slot(), *rest.Slot(), 0);
        if (ret < 0) return ret;
        AVIOContext* raw = nullptr;
        // FFmpeg's own open compares the address with the input's; the
        // context gets its address for good in avformat_open_input.
        fmt->url = av_strdup(current.c_str());
        if (fmt->url == nullptr) return AVERROR(ENOMEM);
        ret = fmt->io_open(fmt, &raw, current.c_str(), AVIO_FLAG_READ | fmt->avio_flags,
                           fetchOptions.Slot());
        av_freep(&fmt->url);
        if (ret < 0) return ret;
        // Through the hook, so what was read still counts as the open's progress.
        auto closeThroughHook = [fmt](AVIOContext* input) { fmt->io_close2(fmt, input); };
        std::unique_ptr<AVIOContext, decltype(closeThroughHook)> input(raw, closeThroughHook);
        const AVInputFormat* format = nullptr;
        ret = av_probe_input_buffer2(input.get(), &format, current.c_str(), fmt, 0,
                                     fmt->format_probesize);
        if (ret < 0) return ret;
        // Only a playlist that is HLS to FFmpeg's probe is read by its HLS
        // reader. Whatever its head shows, its master lines may stand
        // anywhere after it.
        if (std::strcmp(format->name, "hls") != 0) {
            out->input.reset(input.release());
            out->url = std::move(current);
            out->format = format;
            return 0;
        }
        std::string playlist;
        ret = ReadWhole(input.get(), kMaxMediaPlaylistBytes, &playlist);
        if (ret == AVERROR(EFBIG)) return DecoderContract::kPlaylistTooLarge;
        if (ret < 0) return ret;
        const std::string location = LocationOf(input.get(), current);
        if (!IsMasterPlaylist(playlist)) {
            AVIOContext* memory = ServeFromMemory(std::move(playlist), input.get());
            if (memory == nullptr) return AVERROR(ENOMEM);
            input.release();  // the memory context's now
            out->input.reset(memory);
            out->url = std::move(current);
            out->format = format;
            return 0;
        }
        if (fetch == kMostFetches) return DecoderContract::kMasterNamesMaster;
        MediaPlaylistChoice choice = ChooseMediaPlaylist(playlist, location, DecodesAudio);
        if (choice.refusal != 0) return choice.refusal;
        current = std::move(choice.url);
    }
}

}  // namespace decoder
