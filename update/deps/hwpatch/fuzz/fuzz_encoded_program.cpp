// The encoded-program loader and assembler on arbitrary stream groups.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hwpatch/encoded_program.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputStreamGroup group;
    if (!group.init(data, size)) return 0;
    std::unique_ptr<EncodedProgram> program;
    if (LoadEncodedProgram(group, program) != PATCH_OK) return 0;
    OutputBuffer image;
    // A program that loads may still fail to assemble, so the status is ignored and whatever part
    // of the image was written is dropped.
    AssembleEncodedProgram(*program, image);
    return 0;
}
