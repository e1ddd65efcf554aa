// The top input of a URL source, opened and probed before the demuxer is,
// so that an HLS master playlist plays one of its playlists
// (hls_master.h) instead of every variant at once.
//
// Every other input is handed on as it came: the I/O context, rewound to
// its start with the probed bytes kept, becomes the format context's input
// (custom I/O), and FFmpeg's own probe in avformat_open_input reads those
// bytes again without a second fetch.
//
// Runs in a decoder worker, on the thread that opens the input; blocking
// reads are watched by the format context's interrupt callback.
#pragma once

#include <string>

#include "decoder/ffmpeg_handles.h"

namespace decoder {

// What avformat_open_input is to open: `input` (set as the context's pb,
// which the caller closes after the format context) fetched from `url`.
struct UrlInput {
    ff::OpenedIoPtr input;
    std::string url;
};

// Opens `url` through `fmt`'s open hook (its io_open and io_close2: the
// proxy and the decoder's checks apply to each fetch), first applying to
// `fmt` the format options of `options` as avformat_open_input would.
// Returns 0, or a negative FFmpeg error: the fetch's or the probe's, the
// decoder's checks', AVERROR_INVALIDDATA for a master playlist past its
// bound, without a usable URI or naming a master again,
// AVERROR_DECODER_NOT_FOUND for one without audio the bot decodes (the
// reason is logged to `fmt`).
int OpenUrlInput(AVFormatContext* fmt, const std::string& url, AVDictionary* options,
                 UrlInput* out);

}  // namespace decoder
