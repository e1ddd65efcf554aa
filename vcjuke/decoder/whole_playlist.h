// An HLS playlist read whole from its fetch and handed to FFmpeg from
// memory, so that FFmpeg's HLS reader parses exactly the bytes the decoder
// judged (hls_master.h), however slowly or in whatever pieces they came.
//
// The memory context serves the bytes (seekable) and owns the fetch they
// were read from (its origin, at its end): FFmpeg's option look-ups on it
// (the address after redirects, which relative URIs resolve against; the
// fetch's options, which later fetches copy) pass on to the origin.
// FFmpeg's HLS reader must not keep a playlist's connection for its next
// request (its "http_persistent" off): that needs a context of FFmpeg's own.
//
// Runs on the thread that opens or reads the input; blocking reads are
// watched by the origin's interrupt callback.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avio.h>
}

namespace decoder {

// Reads `origin` from where it stands to its end into `body`, at most
// `limit` bytes. A fetched body ends at its stated length, at its last
// chunk, or, stating neither, when its connection closes; one cut short of
// its stated length fails. 0, AVERROR(EFBIG) when the body is longer, or
// the read's error.
int ReadWhole(AVIOContext* origin, std::size_t limit, std::string* body);

// The bytes `input` holds ahead of its reading position (after FFmpeg's
// probe, which rewinds with what it read kept: the start of the body).
std::string_view BufferedBytes(const AVIOContext* input);

// A context that serves `body` and owns `origin`, a context opened on a URL
// (closed with avio_close); nullptr when out of memory, `origin` then left
// to the caller.
AVIOContext* ServeFromMemory(std::string body, AVIOContext* origin);

// The context `input`'s bytes were fetched by: a memory context's origin,
// else `input` itself.
AVIOContext* OriginOf(AVIOContext* input);

// Closes `input`, a context opened on a URL or a memory context (and then
// its origin).
void CloseFetched(AVIOContext* input);

struct FetchedClose {
    void operator()(AVIOContext* input) const { CloseFetched(input); }
};
using FetchedPtr = std::unique_ptr<AVIOContext, FetchedClose>;

}  // namespace decoder
