// Every executable reader on arbitrary bytes; a program that is read is encoded, stored, loaded,
// stored again (identical) and assembled.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"

using namespace hwpatch;

namespace {

void storeLoadAssemble(const EncodedProgram& encoded) {
    OutputStreamGroup group;
    if (StoreEncodedProgram(encoded, group) != PATCH_OK) __builtin_trap();
    OutputBuffer first;
    if (!group.serialize(first)) __builtin_trap();
    InputStreamGroup input;
    std::unique_ptr<EncodedProgram> loaded;
    if (!input.init(first.data(), first.length()) || LoadEncodedProgram(input, loaded) != PATCH_OK)
        __builtin_trap();
    OutputStreamGroup again;
    OutputBuffer second;
    // The lengths are compared before memcmp, which therefore never reads past the end of the
    // shorter buffer.
    if (StoreEncodedProgram(*loaded, again) != PATCH_OK || !again.serialize(second) ||
        second.length() != first.length() ||
        std::memcmp(second.data(), first.data(), first.length()) != 0)
        __builtin_trap();
    OutputBuffer image;
    // Assembly changes the program (it fills abs32RelocPositions), so it runs after the
    // comparison. Its status is ignored because a failure is an accepted outcome here.
    AssembleEncodedProgram(*loaded, image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Tries each reader on the same bytes and does not stop at the first that accepts, as
    // detection would.
    for (ExecutableReader reader :
         {ExecutableReader::WIN32_X86, ExecutableReader::WIN32_X64, ExecutableReader::ELF32_X86,
          ExecutableReader::ELF64_X64, ExecutableReader::ELF32_ARM, ExecutableReader::MACHO}) {
        std::unique_ptr<Disassembler> disassembler = MakeDisassembler(reader, data, size);
        if (!disassembler->CheckHeader()) continue;
        // CheckHeader may only shrink the length; a greater one would claim bytes outside the
        // input.
        if (disassembler->length() > size) __builtin_trap();
        InstructionProgram program(disassembler->Kind());
        if (!disassembler->BuildProgram(program)) continue;
        if (TrimProgramLabels(program) != PATCH_OK) continue;
        std::unique_ptr<EncodedProgram> encoded;
        // A failed build or trim is normal for arbitrary bytes, but a program that passed both
        // must encode, which requires that its labels have indexes.
        if (EncodeInstructionProgram(program, encoded) != PATCH_OK) __builtin_trap();
        storeLoadAssemble(*encoded);
    }
    uint32_t kind = 0;
    uint64_t length = 0;
    // Run only to exercise detection; either status is fine.
    DetectExecutableKind(data, size, kind, length);
    return 0;
}
