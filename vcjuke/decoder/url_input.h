// The top input of a URL source, opened and probed before the demuxer is,
// so that an HLS master playlist plays one of its playlists
// (hls_master.h) instead of every variant at once.
//
// A playlist (the probe says HLS) is read whole (whole_playlist.h) and
// judged as a whole: a master is never handed to FFmpeg, and the media
// playlist it names, read whole in turn, is handed over from memory. Every
// other input is handed on as it came: the I/O context, rewound to its
// start with the probed bytes kept, becomes the format context's input
// (custom I/O). Nothing is fetched twice.
//
// Runs in a decoder worker, on the thread that opens the input; blocking
// reads are watched by the format context's interrupt callback.
#pragma once

#include <string>

#include "decoder/ffmpeg_handles.h"
#include "decoder/whole_playlist.h"

namespace decoder {

// What avformat_open_input is to open: `input` (set as the context's pb,
// which the caller closes after the format context) fetched from `url`, of
// `format` (what FFmpeg's probe made of it).
struct UrlInput {
    FetchedPtr input;
    std::string url;
    const AVInputFormat* format = nullptr;
};

// Opens `url` through `fmt`'s open hook (its io_open and io_close2: the
// proxy and the decoder's checks apply to each fetch), first applying to
// `fmt` the format options of `options` as avformat_open_input would.
// Returns 0, a negative FFmpeg error (the fetch's or the probe's, the
// decoder's checks'), or a refusal of DecoderContract: a playlist or a
// master past its bound, a master without a usable variant or naming a
// master again.
int OpenUrlInput(AVFormatContext* fmt, const std::string& url, AVDictionary* options,
                 UrlInput* out);

}  // namespace decoder
