/*
 * Builds the new file in memory from the old file and a patch, and writes it out as the last step.
 * ApplyPatchFiles checks the patch header before it opens the old file; applyStreams then reads
 * the header again, unpacks the body and applies the final diff. Each stage stops at its first
 * error and hands back a PatchStatus. Success is PATCH_OK, which is 1, so results must be compared
 * with it and not tested for zero.
 */
#include "ensemblepatch.h"

#include <hwpatch/byte_diff.h>
#include <hwpatch/crc.h>
#include <hwpatch/lzma2_section.h>
#include <hwpatch/mapped_file.h>
#include <hwpatch/streams.h>

namespace ensemblepatch {

namespace {

using hwpatch::InputCursor;
using hwpatch::InputStreamGroup;
using hwpatch::OutputBuffer;
using hwpatch::OutputStreamGroup;

struct Header {
    uint32_t oldCrc = 0;
    uint32_t newCrc = 0;
    uint32_t sizePrediction = 0;
};

// Leaves the cursor just behind the five header values, where applyStreams goes on to decode the
// compressed section.
int readHeader(InputCursor& patch, Header* header) {
    uint32_t value = 0;
    if (!patch.readVarint32(value) || value != ENSEMBLE_MAGIC) return PATCH_BAD_MAGIC;
    if (!patch.readVarint32(value) || value != ENSEMBLE_VERSION) return PATCH_BAD_VERSION;
    if (!patch.readVarint32(header->oldCrc) || !patch.readVarint32(header->newCrc) ||
        !patch.readVarint32(header->sizePrediction))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

// Applies a correction diff to the serialized empty group the reader predicts for zero
// elements; the corrected group must have nothing left to read.
int correctEmptyGroup(InputCursor* diff) {
    OutputStreamGroup predicted;
    OutputBuffer scratch;
    if (!predicted.serialize(scratch)) return PATCH_STREAM_ERROR;
    InputCursor base;
    base.init(scratch);
    OutputBuffer corrected;
    if (!hwpatch::ApplyDiff(base, *diff, corrected, false)) return PATCH_DIFF_FAILED;
    InputStreamGroup group;
    if (!group.init(corrected.data(), corrected.length())) return PATCH_STREAM_ERROR;
    return group.allConsumed() ? PATCH_OK : PATCH_STREAM_NOT_CONSUMED;
}

int applyStreams(const InputCursor& old, InputCursor patch, OutputBuffer& result) {
    Header header;
    int status = readHeader(patch, &header);
    if (status != PATCH_OK) return status;
    // The diff only makes sense against the exact old file it was made from, so any other input is
    // refused before the body is unpacked.
    if (hwpatch::ComputeCrc(old.current(), old.remaining()) != header.oldCrc)
        return PATCH_CRC_MISMATCH;
    OutputBuffer body;
    if (!hwpatch::DecodeLzma2Section(patch, body)) return PATCH_STREAM_ERROR;
    InputStreamGroup group;
    // Streams 0 to 3 are used below, hence the minimum of four.
    if (!group.init(body.data(), body.length()) || group.count() < 4) return PATCH_BAD_HEADER;

    InputCursor* elements = group.stream(0);
    uint32_t count = 0;
    // A count of 3 is a well-formed patch this reader cannot apply, while a count of 0 with bytes
    // left behind it is malformed; the two get different statuses.
    if (!elements->readVarint32(count)) return PATCH_BAD_HEADER;
    if (count != 0) return PATCH_NO_DISASSEMBLER;
    if (!elements->atEnd()) return PATCH_BAD_HEADER;

    if ((status = correctEmptyGroup(group.stream(1))) != PATCH_OK) return status;
    if ((status = correctEmptyGroup(group.stream(2))) != PATCH_OK) return status;
    if (!hwpatch::ApplyDiff(old, *group.stream(3), result, false)) return PATCH_DIFF_FAILED;
    if (hwpatch::ComputeCrc(result.data(), result.length()) != header.newCrc)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

}  // namespace

int ApplyPatchFiles(const char* oldPath, const char* patchPath, const char* newPath) {
    hwpatch::MappedInputFile patchFile;
    if (!patchFile.open(patchPath)) return PATCH_CANNOT_READ_PATCH;
    // This cursor is used up by the header check, so applyStreams gets a new one from the start of
    // the patch. A bad header is reported even when the old file cannot be opened.
    InputCursor dryRun(patchFile.data(), patchFile.size());
    Header header;
    const int headerStatus = readHeader(dryRun, &header);
    if (headerStatus != PATCH_OK) return headerStatus;
    hwpatch::MappedInputFile oldFile;
    if (!oldFile.open(oldPath)) return PATCH_FILE_IO_ERROR;
    OutputBuffer result;
    const int status = applyStreams(InputCursor(oldFile.data(), oldFile.size()),
                                    InputCursor(patchFile.data(), patchFile.size()), result);
    if (status != PATCH_OK) return status;
    const hwpatch::WriteResult written =
        hwpatch::WriteWholeFile(newPath, result.data(), result.length());
    return written.complete(result.length()) ? PATCH_OK : PATCH_FILE_IO_ERROR;
}

}  // namespace ensemblepatch
