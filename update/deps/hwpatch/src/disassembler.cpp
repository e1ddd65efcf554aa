/*
 * Finds out which executable format a block of bytes holds and turns it into an instruction
 * program. Readers are created one after another until one accepts the header, and that same
 * object then reports its kind and length or builds the program. The two entry points at the end
 * turn a missing reader, a failed build or exhausted memory into status codes.
 */
#include "hwpatch/disassembler.h"

#include <new>

#include "disassembler_elf.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"

namespace hwpatch {

// A value outside the enumeration matches no case and gives null.
std::unique_ptr<Disassembler> MakeDisassembler(ExecutableReader reader, const uint8_t* bytes,
                                               uint64_t length) {
    switch (reader) {
        case ExecutableReader::WIN32_X86:
            return std::make_unique<DisassemblerWin32>(bytes, length, false);
        case ExecutableReader::WIN32_X64:
            return std::make_unique<DisassemblerWin32>(bytes, length, true);
        case ExecutableReader::ELF32_X86:
            return std::make_unique<DisassemblerElf32X86>(bytes, length);
        case ExecutableReader::ELF64_X64:
            return std::make_unique<DisassemblerElf64X64>(bytes, length);
        case ExecutableReader::ELF32_ARM:
            return std::make_unique<DisassemblerElf32ARM>(bytes, length);
        case ExecutableReader::MACHO:
            return std::make_unique<DisassemblerMacho>(bytes, length);
    }
    return nullptr;
}

// The first reader whose CheckHeader succeeds wins. It is returned with the state that check left
// in it, which the ELF readers need before BuildProgram.
std::unique_ptr<Disassembler> DetectExecutable(const uint8_t* bytes, uint64_t length) {
    for (ExecutableReader reader :
         {ExecutableReader::WIN32_X86, ExecutableReader::WIN32_X64, ExecutableReader::ELF32_X86,
          ExecutableReader::ELF64_X64, ExecutableReader::ELF32_ARM, ExecutableReader::MACHO}) {
        std::unique_ptr<Disassembler> disassembler = MakeDisassembler(reader, bytes, length);
        if (disassembler->CheckHeader()) return disassembler;
    }
    return nullptr;
}

int DetectExecutableKind(const uint8_t* bytes, uint64_t length, uint32_t& kind,
                         uint64_t& detectedLength) {
    // Set before detection, so each failure leaves an unknown kind and a zero length.
    kind = EXE_UNKNOWN;
    detectedLength = 0;
    try {
        const std::unique_ptr<Disassembler> disassembler = DetectExecutable(bytes, length);
        if (!disassembler) return PATCH_NO_DISASSEMBLER;
        kind = disassembler->Kind();
        detectedLength = disassembler->length();
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_NO_DISASSEMBLER;
    }
}

int ParseExecutable(const uint8_t* bytes, uint64_t length,
                    std::unique_ptr<InstructionProgram>& program) {
    program.reset();
    try {
        const std::unique_ptr<Disassembler> disassembler = DetectExecutable(bytes, length);
        if (!disassembler) return PATCH_NO_DISASSEMBLER;
        auto built = std::make_unique<InstructionProgram>(disassembler->Kind());
        // The program keeps its own failure flag, so it is tested even when the reader reports
        // success. The caller's pointer was reset above and is filled only after both tests pass.
        if (!disassembler->BuildProgram(*built) || built->failed()) return PATCH_DISASSEMBLY_FAILED;
        program = std::move(built);
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        // Running out of memory during detection also ends here, so it is reported as a failed
        // disassembly, whereas DetectExecutableKind reports no reader.
        return PATCH_DISASSEMBLY_FAILED;
    }
}

}  // namespace hwpatch
