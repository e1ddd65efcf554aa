// Executable kinds: which reader takes an image, and the element kinds of ensemble patches.
#pragma once

#include <cstdint>

namespace hwpatch {

// Address of a byte of a loaded image relative to the image's base; arithmetic wraps.
using RVA = uint32_t;

enum ExecutableKind : uint32_t {
    EXE_UNKNOWN = 0,
    EXE_WIN_32_X86 = 1,
    EXE_ELF_32_X86 = 2,
    EXE_ELF_32_ARM = 3,
    EXE_WIN_32_X64 = 4,
    EXE_ELF_64_X64 = 5,
    EXE_MACHO_X86 = 6,
    EXE_MACHO_X64 = 7,
};

// "WIN_32_X86", ... , "MACHO_X64"; "UNKNOWN" for any other value.
const char* ExecutableKindName(uint32_t kind);

}  // namespace hwpatch
