// The updater's entry to ensemble patches, with the patch engine's status values.
//
// This build's reader takes ensemble patches without executable elements (their final byte
// diff maps the old file to the new one); a patch that lists elements ends with
// PATCH_NO_DISASSEMBLER. Once the engine provides its full reader this becomes a call to it.
// Thread-safe; writes newPath only after the result checked out.
#pragma once

namespace ensemblepatch {

enum PatchStatus {
    PATCH_OK = 1,
    PATCH_DIFF_FAILED = 2,
    PATCH_CANNOT_READ_PATCH = 3,
    PATCH_FILE_IO_ERROR = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_BAD_HEADER = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_NOT_CONSUMED = 21,
    PATCH_NO_DISASSEMBLER = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
};

const unsigned ENSEMBLE_MAGIC = 7696195;
const unsigned ENSEMBLE_VERSION = 20110216;

int ApplyPatchFiles(const char* oldPath, const char* patchPath, const char* newPath);

}  // namespace ensemblepatch
