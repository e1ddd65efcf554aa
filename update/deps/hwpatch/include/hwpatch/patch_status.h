// Status values of the patch engine's executable path: ensemble patches, disassemblers,
// instruction and encoded programs. Only PATCH_OK means success.
#pragma once

namespace hwpatch {

enum PatchStatus : int {
    PATCH_OK = 1,
    PATCH_DIFF_FAILED = 2,
    PATCH_CANNOT_READ_PATCH = 3,
    PATCH_FILE_IO_ERROR = 4,
    PATCH_BAD_MAGIC = 5,
    PATCH_BAD_VERSION = 6,
    PATCH_BAD_HEADER = 7,
    PATCH_CRC_MISMATCH = 8,
    PATCH_BAD_BASE_REGION = 12,
    PATCH_STREAM_ERROR = 20,
    PATCH_STREAM_NOT_CONSUMED = 21,
    PATCH_PROGRAM_READ_FAILED = 23,
    PATCH_NO_DISASSEMBLER = 24,
    PATCH_DISASSEMBLY_FAILED = 25,
    PATCH_ASSEMBLY_FAILED = 26,
    PATCH_TRIM_FAILED = 28,
};

// The constant's name of a status ("PATCH_CRC_MISMATCH"), for logs and messages; "UNKNOWN" for a
// value that is none of them. Thread-safe; the text is static.
const char* StatusName(int status);

}  // namespace hwpatch
