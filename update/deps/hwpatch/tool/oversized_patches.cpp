/*
 * Builds patches for an old file whose LZMA2 sections unpack to long stretches of zeros. One
 * writer hides such sections inside a correction stream and compresses the whole body normally;
 * the other writes the body section piece by piece so that the body itself is huge. Both get their
 * zeros from appendZeroChunks, which never holds more than 2 MiB of them unpacked. Output is
 * appended to the caller's buffer, so after a false return it may hold part of a patch.
 */
#include "oversized_patches.h"

#include <algorithm>
#include <vector>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/lzma2_section.h"

namespace hwpatch::tool {
namespace {

constexpr uint64_t kRun = 2u << 20;  // the most one LZMA2 chunk unpacks to
constexpr uint8_t kLargestDictionary = 40;

// The raw chunks of `n` bytes, without the end marker, appended to `out`.
bool appendChunks(const uint8_t* data, uint64_t n, OutputBuffer& out) {
    OutputBuffer section;
    if (!EncodeLzma2Section(data, n, section)) return false;
    // Skips the property byte and the size, and leaves off the last byte, the end marker. Several
    // chunk series can then be joined under one size and closed by a single marker. The check for
    // at least one remaining byte keeps the subtraction from wrapping.
    InputCursor cursor(section.data(), section.length());
    uint8_t property = 0;
    uint32_t size = 0;
    if (!cursor.readByte(property) || !cursor.readVarint32(size) || cursor.remaining() < 1)
        return false;
    return out.write(cursor.current(), cursor.remaining() - 1);
}

// Chunks of `size` zero bytes: one encoded run, repeated.
bool appendZeroChunks(uint64_t size, OutputBuffer& out) {
    // One buffer serves both the full run and the remainder, as neither exceeds min(size, kRun).
    // For 5 MiB, the encoded 2 MiB run is written twice and then 1 MiB is encoded once; for 0,
    // nothing is written.
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min(size, kRun)), 0);
    OutputBuffer run;
    if (size >= kRun && !appendChunks(zeros.data(), kRun, run)) return false;
    for (uint64_t i = 0; i < size / kRun; ++i)
        if (!out.write(run.data(), run.length())) return false;
    const uint64_t rest = size % kRun;
    return rest == 0 || appendChunks(zeros.data(), rest, out);
}

bool writeHeader(const uint8_t* old, uint64_t oldLength, uint32_t targetCrc, OutputBuffer& patch) {
    return patch.writeVarint32(ENSEMBLE_MAGIC) && patch.writeVarint32(ENSEMBLE_VERSION) &&
           patch.writeVarint32(ComputeCrc(old, oldLength)) && patch.writeVarint32(targetCrc) &&
           patch.writeVarint32(0);
}

// The correction a patch without elements needs for an empty group (parameters or elements):
// a diff from its serialized form to itself.
bool writeIdentityCorrection(OutputBuffer& out) {
    OutputStreamGroup empty;
    OutputBuffer serialized;
    if (!empty.serialize(serialized)) return false;
    InputCursor from(serialized.data(), serialized.length()), to = from;
    return CreateDiff(from, to, out, false, 0);
}

}  // namespace

bool WriteZeroSection(uint64_t size, uint8_t property, OutputBuffer& out) {
    return out.writeByte(property) && out.writeSizeVarint32(size) && appendZeroChunks(size, out) &&
           out.writeByte(0);
}

bool WriteOversizedSectionsPatch(const uint8_t* old, uint64_t oldLength, uint64_t sectionSize,
                                 OutputBuffer& patch) {
    OutputStreamGroup body;
    // The count has to be set before any stream is used.
    body.setCount(ENSEMBLE_MIN_STREAMS);
    OutputBuffer& diff = *body.stream(1);
    if (!body.stream(0)->writeVarint32(0) || !diff.writeByte(1) || !diff.writeVarint32(0))
        return false;
    for (int i = 0; i < 3; ++i)
        if (!WriteZeroSection(sectionSize, kLargestDictionary, diff)) return false;
    // The sections are already encoded inside the stream, so this second encoding works on their
    // repeated chunks, not on the unpacked zeros.
    OutputBuffer serialized;
    return body.serialize(serialized) && writeHeader(old, oldLength, 0, patch) &&
           EncodeLzma2Section(serialized.data(), serialized.length(), patch);
}

// Lays out the stream group by hand, because serializing it would need all the zeros in memory.
// Returns false if `bodySize` is too small for the header and the real streams.
bool WriteOversizedBodyPatch(const uint8_t* old, uint64_t oldLength, uint64_t bodySize,
                             OutputBuffer& patch) {
    OutputStreamGroup body;
    body.setCount(ENSEMBLE_MIN_STREAMS);
    const uint8_t emptyDiff[] = {0, 0, 0, 0, 0};  // method 0, new length 0, no blocks
    if (!body.stream(0)->writeVarint32(0) || !writeIdentityCorrection(*body.stream(1)) ||
        !writeIdentityCorrection(*body.stream(2)) ||
        !body.stream(3)->write(emptyDiff, sizeof(emptyDiff)))
        return false;
    // The header states stream 3's length with the zeros; the streams themselves go without.
    uint64_t streamsLength = 0;
    for (uint32_t i = 0; i < ENSEMBLE_MIN_STREAMS; ++i) streamsLength += body.stream(i)->length();
    OutputBuffer header;
    uint64_t zeros = 0;
    // Say the first header takes 9 bytes, the streams 41 (stream 3 being 5 of them) and `bodySize`
    // is 1000. Pass one yields 950 zeros; stream 3's length of 955 then needs a second varint
    // byte, so pass two yields 949, and pass three confirms it. If eight passes settle on nothing,
    // the call fails.
    for (int attempt = 0;; ++attempt) {  // the header's own length settles in a step or two
        OutputBuffer probe;
        if (attempt == 8 || !probe.writeVarint32(STREAM_GROUP_MAGIC) ||
            !probe.writeVarint32(ENSEMBLE_MIN_STREAMS))
            return false;
        for (uint32_t i = 0; i < ENSEMBLE_MIN_STREAMS; ++i)
            if (!probe.writeSizeVarint32(body.stream(i)->length() + (i == 3 ? zeros : 0)))
                return false;
        // Keeps the unsigned subtraction below from wrapping.
        if (bodySize < probe.length() + streamsLength) return false;
        const uint64_t settled = bodySize - probe.length() - streamsLength;
        if (settled == zeros) {
            header = std::move(probe);
            break;
        }
        zeros = settled;
    }
    OutputBuffer front;
    if (!front.write(header.data(), header.length())) return false;
    for (uint32_t i = 0; i < ENSEMBLE_MIN_STREAMS; ++i)
        if (!front.write(body.stream(i)->data(), body.stream(i)->length())) return false;
    if (front.length() + zeros != bodySize) return false;

    const uint32_t emptyFileCrc = ComputeCrc(nullptr, 0);
    // The section is assembled in its encoded order: property, total size, chunks of the real
    // streams, chunks of zeros, then the one end marker that closes both series.
    return writeHeader(old, oldLength, emptyFileCrc, patch) &&
           patch.writeByte(kLargestDictionary) && patch.writeSizeVarint32(bodySize) &&
           appendChunks(front.data(), front.length(), patch) && appendZeroChunks(zeros, patch) &&
           patch.writeByte(0);
}

}  // namespace hwpatch::tool
