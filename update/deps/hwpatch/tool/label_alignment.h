// Label alignment for the ensemble writer: gives the new program's labels the indexes of the
// old program's labels they correspond to, so that the address tables and index streams of the
// two encoded programs differ little. Any numbering gives a correct patch; a good one gives a
// small patch.
#pragma once

#include "hwpatch/instruction_program.h"

namespace hwpatch::tool {

void AlignLabels(const InstructionProgram& oldProgram, InstructionProgram& newProgram);

}  // namespace hwpatch::tool
