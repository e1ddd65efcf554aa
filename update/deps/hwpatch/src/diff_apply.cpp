#include <algorithm>
#include <cstring>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

struct Blocks {
    InputCursor control, difference, extra;
};

// Reads C, D, E and splits the next C + D + E bytes of `body` into the three blocks.
bool takeRawBlocks(InputCursor& body, Blocks& blocks) {
    uint32_t c = 0, d = 0, e = 0;
    if (!body.readVarint32(c) || !body.readVarint32(d) || !body.readVarint32(e)) return false;
    const uint64_t total = uint64_t{c} + d + e;
    if (total > body.remaining()) return false;
    body.takeRange(c, blocks.control);
    body.takeRange(d, blocks.difference);
    body.takeRange(e, blocks.extra);
    return true;
}

bool runControl(const InputCursor& old, Blocks& blocks, uint32_t newLength, OutputBuffer& out) {
    const uint8_t* oldData = old.current();
    const int64_t oldLength = static_cast<int64_t>(old.remaining());
    const uint64_t bound =
        std::min<uint64_t>(newLength, blocks.difference.remaining() + blocks.extra.remaining());
    if (!out.reserve(bound)) return false;

    int64_t position = 0;
    while (out.length() < newLength) {
        int32_t x = 0, y = 0, z = 0;
        if (!blocks.control.readVarint32Signed(x) || !blocks.control.readVarint32Signed(y) ||
            !blocks.control.readVarint32Signed(z)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (x < 0 || position < 0 || position + x > oldLength ||
            out.length() + uint64_t(x) > newLength || uint64_t(x) > blocks.difference.remaining())
            return false;
        const uint64_t start = out.length();
        if (!out.write(blocks.difference.current(), uint64_t(x))) return false;
        blocks.difference.skip(uint64_t(x));
        uint8_t* added = out.data() + start;
        const uint8_t* source = oldData + position;
        for (int32_t i = 0; i < x; ++i) added[i] = static_cast<uint8_t>(added[i] + source[i]);

        if (y >= 0 && out.length() + uint64_t(y) > newLength) {
            LogError("Corrupt patch");
            return false;
        }
        if (y < 0 || uint64_t(y) > blocks.extra.remaining()) return false;
        if (!out.write(blocks.extra.current(), uint64_t(y))) return false;
        blocks.extra.skip(uint64_t(y));
        position += int64_t{x} + z;
    }
    return true;
}

}  // namespace

bool ApplyDiff(const InputCursor& old, InputCursor& diff, OutputBuffer& out, bool withHeader) {
    InputCursor cursor = diff;
    uint32_t expectedCrc = 0;
    if (withHeader) {
        char magic[sizeof(DIFF_MAGIC)];
        if (!cursor.read(magic, sizeof(magic))) return false;
        if (std::memcmp(magic, DIFF_MAGIC, sizeof(magic)) != 0) {
            LogError("Corrupt patch header");
            return false;
        }
        if (!cursor.readVarint32(expectedCrc)) {
            LogError("Could not read crc");
            return false;
        }
    }
    uint8_t method = 0;
    if (!cursor.readByte(method)) return false;
    if (method >= 3) {
        LogError("Invalid compression method");
        return false;
    }
    uint32_t newLength = 0;
    if (!cursor.readVarint32(newLength)) return false;

    Blocks blocks;
    OutputBuffer sections[3];
    if (method == 1) {
        for (OutputBuffer& section : sections)
            if (!DecodeLzma2Section(cursor, section)) return false;
        blocks.control.init(sections[0]);
        blocks.difference.init(sections[1]);
        blocks.extra.init(sections[2]);
    } else if (method == 2) {
        if (!DecodeLzma2Section(cursor, sections[0])) return false;
        InputCursor body;
        body.init(sections[0]);
        if (!takeRawBlocks(body, blocks)) return false;  // bytes after the body are tolerated
    } else if (!takeRawBlocks(cursor, blocks)) {
        return false;
    }

    if (!runControl(old, blocks, newLength, out)) return false;
    if (withHeader && ComputeCrc(out.data(), out.length()) != expectedCrc) {
        LogError("crc mismatch");
        return false;
    }
    diff = cursor;
    return true;
}

}  // namespace hwpatch
