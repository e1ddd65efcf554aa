// Owning handles for the FFmpeg objects the decoder uses. Each releases its
// object with the matching FFmpeg call, so no path can leak or double-free.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace decoder::ff {

// A format context that may or may not have an input open: an opened input
// must be closed with avformat_close_input, a bare context only freed.
class FormatContext {
public:
    FormatContext() = default;
    ~FormatContext() { Reset(); }
    FormatContext(const FormatContext&) = delete;
    FormatContext& operator=(const FormatContext&) = delete;

    AVFormatContext* get() const { return ctx_; }
    AVFormatContext* operator->() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }
    bool InputOpen() const { return inputOpen_; }

    // Takes a bare context (allocated, no input yet).
    void Adopt(AVFormatContext* ctx) {
        Reset();
        ctx_ = ctx;
    }

    // Opens the input on the held context. avformat_open_input frees the
    // context on failure, so on failure this handle ends up empty.
    int OpenInput(const char* url, const AVInputFormat* format, AVDictionary** options) {
        AVFormatContext* ctx = ctx_;
        ctx_ = nullptr;
        int ret = avformat_open_input(&ctx, url, format, options);
        ctx_ = ctx;
        inputOpen_ = ret >= 0 && ctx_ != nullptr;
        return ret;
    }

    void Reset() {
        if (ctx_ == nullptr) return;
        if (inputOpen_) {
            avformat_close_input(&ctx_);
        } else {
            avformat_free_context(ctx_);
        }
        ctx_ = nullptr;
        inputOpen_ = false;
    }

private:
    AVFormatContext* ctx_ = nullptr;
    bool inputOpen_ = false;
};

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// An I/O context made with avio_alloc_context, with its buffer.
struct IoContextFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);  // may have been replaced by FFmpeg
        avio_context_free(&io);
    }
};

// An I/O context opened on a URL (avio_open2 or a format context's io_open).
struct OpenedIoClose {
    void operator()(AVIOContext* io) const { avio_close(io); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using OpenedIoPtr = std::unique_ptr<AVIOContext, OpenedIoClose>;

// A dictionary of options; FFmpeg may replace or consume it through Slot().
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary() { av_dict_free(&dict_); }
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    AVDictionary** Slot() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

// A channel layout, uninitialised on destruction.
class ChannelLayout {
public:
    ChannelLayout() = default;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;

    int CopyFrom(const AVChannelLayout& other) { return av_channel_layout_copy(&layout_, &other); }
    AVChannelLayout* get() { return &layout_; }
    const AVChannelLayout* get() const { return &layout_; }

private:
    AVChannelLayout layout_{};
};

}  // namespace decoder::ff
