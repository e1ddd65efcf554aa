#include "ensemble_body.h"

#include <algorithm>
#include <optional>

#include "hwpatch/byte_diff.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"

namespace hwpatch {
namespace {

constexpr uint64_t kMaxVarintBytes = 5;
constexpr uint64_t kMaxEmptyGroupBytes = (2 + MAX_GROUP_STREAMS) * kMaxVarintBytes;
constexpr uint64_t kMaxEmptyNestedBytes = (1 + MAX_GROUP_STREAMS) * kMaxVarintBytes;

// The body's unpacked bytes at increasing offsets: from the front while it lasts, then from a
// reader, which drops whatever lies between. Its dictionary reaches as far as it was asked to
// read; a read further on starts it again with a larger one (the caller asks only for bytes
// that what it has judged so far allows).
class BodyBytes {
public:
    BodyBytes(const InputCursor& section, const OutputBuffer& front)
        : section_(section), front_(front) {}

    // Readies the decoder for the first `reach` bytes at least.
    bool start(uint64_t reach) {
        reader_.emplace();
        return reader_->open(section_, NO_SECTION_LIMIT, reach);
    }
    Lzma2SectionReader& reader() { return *reader_; }

    // Copies [offset, offset + n) into `out`; false when the section fails.
    bool copy(uint64_t offset, uint8_t* out, uint64_t n) {
        uint64_t i = 0;
        for (; i < n && offset + i < front_.length(); ++i) out[i] = front_.data()[offset + i];
        if (i == n) return true;
        const uint64_t at = offset + i;
        if ((at < reader_->position() || offset + n > reader_->reach()) && !start(offset + n))
            return false;
        return reader_->drop(at - reader_->position()) && reader_->read(out + i, n - i);
    }

    // Decodes the rest with the section's own dictionary; `patch` moves behind the section.
    bool finish(InputCursor& patch) {
        if (reader_->reach() < reader_->unpackedSize() && !start(NO_SECTION_LIMIT)) return false;
        return reader_->finish(patch);
    }

private:
    const InputCursor section_;
    const OutputBuffer& front_;
    std::optional<Lzma2SectionReader> reader_;
};

struct Head {
    uint8_t bytes[1 + kMaxVarintBytes];
    uint64_t length;
};

// The streams' lengths against what they can use (see the header), reading their heads.
int checkStreams(BodyBytes& body, const OutputBuffer& front, uint64_t oldLength) {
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

}  // namespace

int CheckBody(InputCursor& patch, uint64_t oldLength, uint64_t frontLength, OutputBuffer& front,
              uint32_t& unpackedSize) {
    BodyBytes body(patch, front);
    if (!body.start(frontLength)) return PATCH_STREAM_ERROR;
    unpackedSize = body.reader().unpackedSize();
    if (!body.reader().append(front, std::min<uint64_t>(frontLength, unpackedSize)))
        return PATCH_STREAM_ERROR;
    InputStreamGroup group;
    uint32_t complete = 0;
    if (!group.initFront(front.data(), front.length(), unpackedSize, complete) ||
        group.count() < ENSEMBLE_MIN_STREAMS)
        return PATCH_BAD_HEADER;
    const int status = checkStreams(body, front, oldLength);
    if (status != PATCH_OK) return status;
    return body.finish(patch) ? PATCH_OK : PATCH_STREAM_ERROR;
}

}  // namespace hwpatch
