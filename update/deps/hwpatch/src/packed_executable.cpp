// The disassemblers and the encoded program are not part of the engine yet: no file is
// recognised as an executable, so the packer writes every file in the plain form and a file in
// the executable form fails to unpack (cleanly, with "could not read encoded program").
#include "packed_executable.h"

namespace hwpatch {

namespace {
constexpr int kNothingRecognised = 24;
}

int FindPackedElements(const uint8_t*, uint64_t, std::vector<PackedElement>& elements) {
    elements.clear();
    return kNothingRecognised;
}

bool BuildExecutableBody(const uint8_t*, uint64_t, const std::vector<PackedElement>&,
                         OutputBuffer&) {
    return false;
}

ProgramResult AssembleStoredProgram(InputStreamGroup&, OutputBuffer&) {
    return ProgramResult::READ_FAILED;
}

}  // namespace hwpatch
