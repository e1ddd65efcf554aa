#include "decoder/whole_playlist.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "decoder/ffmpeg_handles.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

namespace decoder {
namespace {

// A read of the body, or of the memory context's buffer.
constexpr int kChunkBytes = 64 * 1024;

struct MemoryPlaylist {
    std::string body;
    std::size_t position = 0;
    ff::OpenedIoPtr origin;
};

int ReadMemory(void* opaque, uint8_t* buffer, int size) {
    auto* playlist = static_cast<MemoryPlaylist*>(opaque);
    const std::size_t count =
        std::min(static_cast<std::size_t>(size), playlist->body.size() - playlist->position);
    if (count == 0) return AVERROR_EOF;
    std::memcpy(buffer, playlist->body.data() + playlist->position, count);
    playlist->position += count;
    return static_cast<int>(count);
}

int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
    auto* playlist = static_cast<MemoryPlaylist*>(opaque);
    const auto size = static_cast<int64_t>(playlist->body.size());
    int64_t from = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            from = static_cast<int64_t>(playlist->position);
            break;
        case SEEK_END:
            from = size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < -from || offset > size - from) return AVERROR(EINVAL);
    playlist->position = static_cast<std::size_t>(from + offset);
    return from + offset;
}

// Option look-ups search the origin, as they would the fetch itself.
void* OriginAsChild(void* object, void* previous) {
    if (previous != nullptr) return nullptr;
    auto* input = static_cast<AVIOContext*>(object);
    return static_cast<MemoryPlaylist*>(input->opaque)->origin.get();
}

const AVClass kMemoryPlaylistClass = [] {
    AVClass c{};
    c.class_name = "whole playlist";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.child_next = &OriginAsChild;
    return c;
}();

// Whether `error`, ending a read of `origin`, is the end of a body that
// states no length (neither Content-Length nor Content-Range), which ends
// when its connection closes: FFmpeg's HTTP reader reports that close as
// AVERROR(EIO), over TLS too, as it does a body cut short of its stated
// length. A chunked body states none either: FFmpeg reports its last chunk
// as the end of file, and a cut inside a chunk as this close (a cut
// between chunks as the end of file), which nothing here can tell apart.
bool EndedWithItsConnection(AVIOContext* origin, int error) {
    return error == AVERROR(EIO) && avio_size(origin) < 0;
}

bool ServedFromMemory(const AVIOContext* input) {
    return input != nullptr && input->read_packet == &ReadMemory;
}

}  // namespace

int ReadWhole(AVIOContext* origin, std::size_t limit, std::string* body) {
    body->clear();
    for (;;) {
        // One byte past the limit tells a body of exactly the limit from a longer one.
        const std::size_t room = limit + 1 - body->size();
        const std::size_t have = body->size();
        body->resize(have + std::min<std::size_t>(room, kChunkBytes));
        const int got = avio_read(origin, reinterpret_cast<unsigned char*>(body->data() + have),
                                  static_cast<int>(body->size() - have));
        body->resize(have + static_cast<std::size_t>(std::max(got, 0)));
        if (got == AVERROR_EOF || got == 0 || EndedWithItsConnection(origin, got)) return 0;
        if (got < 0) return got;
        if (body->size() > limit) return AVERROR(EFBIG);
    }
}

std::string_view BufferedBytes(const AVIOContext* input) {
    return {reinterpret_cast<const char*>(input->buf_ptr),
            static_cast<std::size_t>(input->buf_end - input->buf_ptr)};
}

AVIOContext* ServeFromMemory(std::string body, AVIOContext* origin) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kChunkBytes));
    auto* playlist = new (std::nothrow) MemoryPlaylist;
    AVIOContext* input = buffer != nullptr && playlist != nullptr
                             ? avio_alloc_context(buffer, kChunkBytes, 0, playlist, &ReadMemory,
                                                  nullptr, &SeekMemory)
                             : nullptr;
    if (input == nullptr) {
        av_free(buffer);
        delete playlist;
        return nullptr;
    }
    playlist->body = std::move(body);
    playlist->origin.reset(origin);
    input->av_class = &kMemoryPlaylistClass;
    return input;
}

AVIOContext* OriginOf(AVIOContext* input) {
    return ServedFromMemory(input) ? static_cast<MemoryPlaylist*>(input->opaque)->origin.get()
                                   : input;
}

void CloseFetched(AVIOContext* input) {
    if (!ServedFromMemory(input)) {
        avio_close(input);
        return;
    }
    delete static_cast<MemoryPlaylist*>(input->opaque);  // closes the origin
    ff::IoContextFree()(input);
}

}  // namespace decoder
