// Ensemble patches: an old file becomes a new one through its executable elements. Each
// element of the old file is disassembled and encoded; byte diffs correct the element list's
// parameters and the encoded programs; the programs are assembled again behind the old file,
// and a last byte diff turns that into the new file.
//
//   Varint ENSEMBLE_MAGIC, Varint ENSEMBLE_VERSION, Varint CRC(old), Varint CRC(new),
//   Varint size prediction, LZMA2 section with a stream group of at least four streams:
//   0 element list, 1 parameter correction, 2 element correction, 3 final correction.
//
// Element regions must lie inside the old file, in file order and without overlap (else
// PATCH_BAD_BASE_REGION), so that all elements together read at most the old file once: the
// work of any patch stays linear in the sizes of the old file, the new file and the patch.
//
// Likewise no section is decoded further than the patch can use: the body's streams are held
// against what they can use (the element list against its count, each correction against its
// diff's new length, streams behind the fourth against nothing) before the body is decoded past
// its front, and a longer one gives PATCH_BAD_HEADER; a correction's own sections are held
// against its new length (byte_diff.h), and a larger one gives PATCH_DIFF_FAILED. A patch of a
// few hundred bytes so costs no more than its front, whatever its sections declare.
//
// Every call is self-contained: no shared state, no locks, nothing thrown, nothing logged
// except the LZMA2 decoder's lines. Two calls may run at once on different files.
#pragma once

#include <cstdint>

#include "hwpatch/patch_status.h"
#include "hwpatch/streams.h"

namespace hwpatch {

constexpr uint32_t ENSEMBLE_MAGIC = 7696195;
constexpr uint32_t ENSEMBLE_VERSION = 20110216;
constexpr uint32_t ENSEMBLE_MIN_STREAMS = 4;

// Applies the patch at patchPath to oldPath and writes newPath only when every check passed
// (an existing newPath is left untouched on failure). Returns a PatchStatus. When writeError is
// given, it gets the errno of a failed write of newPath, and 0 otherwise (also when the patch
// failed before anything was written).
int ApplyPatchFiles(const char* oldPath, const char* patchPath, const char* newPath,
                    int* writeError = nullptr);

// The same in memory: `patch` from its first header byte; `result` (empty on entry) holds the
// new file when the status is PATCH_OK.
int ApplyPatchStreams(InputCursor old, InputCursor patch, OutputBuffer& result);

struct EnsemblePatchHeader {
    uint32_t sourceCrc = 0;
    uint32_t targetCrc = 0;
    uint32_t sizePrediction = 0;
};

// Reads the five header fields; PATCH_OK, PATCH_BAD_MAGIC, PATCH_BAD_VERSION or
// PATCH_BAD_HEADER. On PATCH_OK the cursor stands behind the fifth field.
int ReadPatchHeader(InputCursor& patch, EnsemblePatchHeader& header);

}  // namespace hwpatch
