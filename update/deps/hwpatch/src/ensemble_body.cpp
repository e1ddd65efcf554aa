#include "ensemble_body.h"

#include <algorithm>

#include "hwpatch/byte_diff.h"
#include "hwpatch/ensemble_patch.h"

namespace hwpatch {
namespace {

constexpr uint64_t kMaxVarintBytes = 5;
constexpr uint64_t kMaxEmptyGroupBytes = (2 + MAX_GROUP_STREAMS) * kMaxVarintBytes;
constexpr uint64_t kMaxEmptyNestedBytes = (1 + MAX_GROUP_STREAMS) * kMaxVarintBytes;

// The body's unpacked bytes at increasing offsets: from the front while it lasts, then from the
// reader, which drops whatever lies between.
class BodyBytes {
public:
    BodyBytes(Lzma2SectionReader& reader, const OutputBuffer& front)
        : reader_(reader), front_(front) {}

    // Copies [offset, offset + n) into `out`; false when the section fails.
    bool copy(uint64_t offset, uint8_t* out, uint64_t n) {
        uint64_t i = 0;
        for (; i < n && offset + i < front_.length(); ++i) out[i] = front_.data()[offset + i];
        if (i == n) return true;
        const uint64_t at = offset + i;
        if (at < reader_.position()) return false;  // offsets only grow
        return reader_.drop(at - reader_.position()) && reader_.read(out + i, n - i);
    }

private:
    Lzma2SectionReader& reader_;
    const OutputBuffer& front_;
};

struct Head {
    uint8_t bytes[1 + kMaxVarintBytes];
    uint64_t length;
};

}  // namespace

int CheckBodyStreams(Lzma2SectionReader& reader, const OutputBuffer& front, uint64_t oldLength) {
    InputCursor header(front.data(), front.length());
    uint32_t magic = 0, count = 0;
    uint32_t lengths[MAX_GROUP_STREAMS];
    if (!header.readVarint32(magic) || !header.readVarint32(count) || count > MAX_GROUP_STREAMS ||
        count < ENSEMBLE_MIN_STREAMS)
        return PATCH_BAD_HEADER;
    for (uint32_t i = 0; i < count; ++i)
        if (!header.readVarint32(lengths[i])) return PATCH_BAD_HEADER;
    for (uint32_t i = ENSEMBLE_MIN_STREAMS; i < count; ++i)
        if (lengths[i] != 0) return PATCH_BAD_HEADER;

    BodyBytes body(reader, front);
    uint64_t offset = header.size() - header.remaining();
    const auto readHead = [&](uint32_t stream, Head& head) {
        head.length = std::min<uint64_t>(lengths[stream], sizeof(head.bytes));
        return body.copy(offset, head.bytes, head.length);
    };

    // A stream too short to hold a whole head is small whatever it holds, and the steps that
    // read it fail; one long enough whose head does not parse cannot be read at all.
    Head head;
    if (!readHead(0, head)) return PATCH_STREAM_ERROR;
    InputCursor list(head.bytes, head.length);
    uint32_t elements = 0;
    if (!list.readVarint32(elements)) {
        if (head.length == sizeof(head.bytes)) return PATCH_BAD_HEADER;
    } else if (elements > oldLength ||
               lengths[0] > kMaxVarintBytes * (1 + 3 * uint64_t{elements})) {
        return PATCH_BAD_HEADER;
    }

    const uint64_t maxNewLength[ENSEMBLE_MIN_STREAMS] = {
        0, kMaxEmptyGroupBytes + kMaxEmptyNestedBytes * elements,
        elements == 0 ? kMaxEmptyGroupBytes : ~0ull, ~0ull};
    for (uint32_t stream = 1; stream < ENSEMBLE_MIN_STREAMS; ++stream) {
        offset += lengths[stream - 1];
        if (!readHead(stream, head)) return PATCH_STREAM_ERROR;
        InputCursor diff(head.bytes, head.length);
        uint8_t method = 0;
        uint32_t newLength = 0;
        if (!diff.readByte(method) || !diff.readVarint32(newLength)) {
            if (head.length == sizeof(head.bytes)) return PATCH_BAD_HEADER;
        } else if (newLength > maxNewLength[stream] ||
                   lengths[stream] > MaxDiffLength(method, newLength)) {
            return PATCH_BAD_HEADER;
        }
    }
    return PATCH_OK;
}

}  // namespace hwpatch
