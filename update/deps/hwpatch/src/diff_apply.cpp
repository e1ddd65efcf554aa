/*
 * Rebuilds a new file from old data and a diff made of control triples, difference bytes and extra
 * bytes. applyDiff reads the optional header, the method byte and the new length, then obtains the
 * three blocks either in place or by decoding LZMA2 sections. runControl follows the triples,
 * adding old bytes to difference bytes and copying extra bytes until the new length is reached.
 * The public functions differ in how the old data is supplied, whether a header with a CRC is
 * expected, and whether consumed diff pages are given back.
 */
#include <algorithm>
#include <cstring>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

constexpr uint64_t kMaxVarintBytes = 5;
constexpr uint64_t kMaxTripleBytes = 3 * kMaxVarintBytes;

// Cursors only: the bytes lie in the diff itself or in applyDiff's decoded sections, which must
// live until runControl returns.
struct Blocks {
    InputCursor control, difference, extra;
};

// Reads C, D, E and splits the next C + D + E bytes of `body` into the three blocks.
bool takeRawBlocks(InputCursor& body, Blocks& blocks) {
    uint32_t c = 0, d = 0, e = 0;
    if (!body.readVarint32(c) || !body.readVarint32(d) || !body.readVarint32(e)) return false;
    // Summed in 64 bits so that three large lengths cannot wrap past the check. Once the total
    // fits, none of the takeRange calls can fail.
    const uint64_t total = uint64_t{c} + d + e;
    if (total > body.remaining()) return false;
    body.takeRange(c, blocks.control);
    body.takeRange(d, blocks.difference);
    body.takeRange(e, blocks.extra);
    return true;
}

// The old data: `front` followed by `back`, read in place.
struct Source {
    const uint8_t* front;
    uint64_t frontLength;
    const uint8_t* back;
    uint64_t backLength;

    // added[i] += source[position + i] for i < n; the range lies inside the source.
    void addTo(uint8_t* added, uint64_t position, uint64_t n) const {
        // With frontLength 10, position 8 and n 5, two bytes come from the front and three from
        // the start of `back`. A null `back` is never touched when backLength is 0, because the
        // range then ends inside the front.
        const uint64_t inFront = position < frontLength ? std::min(n, frontLength - position) : 0;
        if (inFront > 0) addBytes(added, front + position, inFront);
        if (inFront < n)
            addBytes(added + inFront, back + (position + inFront - frontLength), n - inFront);
    }
    static void addBytes(uint8_t* added, const uint8_t* source, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) added[i] = static_cast<uint8_t>(added[i] + source[i]);
    }
};

// Returns the pages a block's cursor has moved past to the system, some MiB at a time, when the
// diff lies in a buffer that is not read again (see DiscardPages).
class ConsumedPages {
public:
    ConsumedPages(const InputCursor& cursor, bool enabled)
        : cursor_(cursor), from_(cursor.current()), enabled_(enabled) {}
    // Call this only once the bytes behind the cursor have been copied, as discarded pages read as
    // zero. Bytes still ahead of the cursor are never in the discarded range.
    void update() {
        const uint64_t consumed = static_cast<uint64_t>(cursor_.current() - from_);
        if (!enabled_ || consumed < kStep) return;
        DiscardPages(from_, consumed);
        from_ = cursor_.current();
    }

private:
    static constexpr uint64_t kStep = 4u << 20;
    const InputCursor& cursor_;
    const uint8_t* from_;
    bool enabled_;
};

// `out` must be empty on entry: its length is compared with newLength and serves as the position
// in the new file.
bool runControl(const Source& old, Blocks& blocks, uint32_t newLength, OutputBuffer& out,
                bool releaseConsumed) {
    constexpr uint64_t kPiece = 1u << 20;
    ConsumedPages consumed[] = {{blocks.control, releaseConsumed},
                                {blocks.difference, releaseConsumed},
                                {blocks.extra, releaseConsumed}};
    const int64_t oldLength = static_cast<int64_t>(old.frontLength + old.backLength);
    // The reservation is capped by the bytes that can really be supplied, so a diff claiming a 4
    // GB result with 10 data bytes reserves only 10.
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
        // The old position is checked here rather than after the seek, so the last triple may
        // leave it out of range without harm. Passing this check also keeps it within 0 and
        // oldLength, so the signed sum below cannot overflow.
        if (x < 0 || position < 0 || position + x > oldLength ||
            out.length() + uint64_t(x) > newLength || uint64_t(x) > blocks.difference.remaining())
            return false;
        // Long runs go in pieces, so that their consumed bytes are released as they go.
        for (uint64_t done = 0; done < uint64_t(x);) {
            const uint64_t n = std::min<uint64_t>(uint64_t(x) - done, kPiece);
            const uint64_t start = out.length();
            if (!out.write(blocks.difference.current(), n)) return false;
            blocks.difference.skip(n);
            // The difference bytes are already in `out`, and the old bytes are added in place
            // modulo 256: difference 0xFF plus old 0x02 gives 0x01. out.data() is fetched after
            // the write, which may have moved the block.
            old.addTo(out.data() + start, static_cast<uint64_t>(position) + done, n);
            consumed[1].update();
            done += n;
        }

        if (y >= 0 && out.length() + uint64_t(y) > newLength) {
            LogError("Corrupt patch");
            return false;
        }
        if (y < 0 || uint64_t(y) > blocks.extra.remaining()) return false;
        for (uint64_t done = 0; done < uint64_t(y);) {
            const uint64_t n = std::min<uint64_t>(uint64_t(y) - done, kPiece);
            if (!out.write(blocks.extra.current(), n)) return false;
            blocks.extra.skip(n);
            consumed[2].update();
            done += n;
        }
        // From position 0, the triple (3, 2, -1) adds three old bytes, copies two extra bytes and
        // moves to position 2. Extra bytes do not advance the old position.
        position += int64_t{x} + z;
        for (ConsumedPages& pages : consumed) pages.update();
    }
    return true;
}

bool applyDiff(const Source& old, InputCursor& diff, OutputBuffer& out, bool withHeader,
               bool releaseConsumed) {
    // All reading goes through a copy, so the caller's cursor stays put on failure. `out` may
    // still hold partial output then.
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
    // The extra limit cannot underflow, because the difference section was already held to
    // newLength. With newLength 100 and 70 difference bytes, at most 30 extra bytes are accepted.
    if (method == 1) {
        // Every difference and extra byte becomes a new byte: together they are at most N.
        if (!DecodeLzma2Section(cursor, sections[0], MaxDiffControlLength(newLength)) ||
            !DecodeLzma2Section(cursor, sections[1], newLength) ||
            !DecodeLzma2Section(cursor, sections[2], newLength - sections[1].length()))
            return false;
        blocks.control.init(sections[0]);
        blocks.difference.init(sections[1]);
        blocks.extra.init(sections[2]);
    } else if (method == 2) {
        if (!DecodeLzma2Section(cursor, sections[0], MaxDiffRawBodyLength(newLength))) return false;
        InputCursor body;
        body.init(sections[0]);
        if (!takeRawBlocks(body, blocks)) return false;  // bytes after the body are tolerated
    } else if (!takeRawBlocks(cursor, blocks)) {
        return false;
    }

    if (!runControl(old, blocks, newLength, out, releaseConsumed)) return false;
    if (withHeader && ComputeCrc(out.data(), out.length()) != expectedCrc) {
        LogError("crc mismatch");
        return false;
    }
    diff = cursor;
    return true;
}

}  // namespace

uint64_t MaxDiffControlLength(uint32_t newLength) {
    // Allows one triple of three 5-byte varints per new byte, plus one more: 1515 bytes for a
    // newLength of 100.
    return kMaxTripleBytes * (uint64_t{newLength} + 1);
}

uint64_t MaxDiffRawBodyLength(uint32_t newLength) {
    return 3 * kMaxVarintBytes + MaxDiffControlLength(newLength) + newLength;
}

uint64_t MaxDiffLength(uint8_t method, uint32_t newLength) {
    // Magic, CRC and new length varints, and the method byte. It counts the header even though a
    // diff may come without one.
    constexpr uint64_t kFront = sizeof(DIFF_MAGIC) + 2 * kMaxVarintBytes + 1;
    switch (method) {
        case 0:
            return kFront + MaxDiffRawBodyLength(newLength);
        case 1:
            return kFront + MaxLzma2SectionLength(MaxDiffControlLength(newLength)) +
                   2 * MaxLzma2SectionLength(newLength);
        case 2:
            return kFront + MaxLzma2SectionLength(MaxDiffRawBodyLength(newLength));
        default:
            return kFront;
    }
}

bool ApplyDiff(const InputCursor& old, InputCursor& diff, OutputBuffer& out, bool withHeader) {
    return applyDiff({old.current(), old.remaining(), nullptr, 0}, diff, out, withHeader, false);
}

bool ApplyDiffToJoined(const InputCursor& front, const InputCursor& back, InputCursor& diff,
                       OutputBuffer& out, bool releaseConsumed) {
    // No header is read on this path, so the result's CRC is not checked here.
    return applyDiff({front.current(), front.remaining(), back.current(), back.remaining()}, diff,
                     out, false, releaseConsumed);
}

}  // namespace hwpatch
