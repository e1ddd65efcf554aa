// Label alignment for the ensemble writer: gives the new program's labels the indexes of the
// old program's labels they correspond to, so that the address tables and index streams of the
// two encoded programs differ little. Any numbering gives a correct patch; a good one gives a
// small patch.
//
// Correspondence: a byte diff of the two elements maps new file offsets to old ones; each
// program's byte runs map its addresses to file offsets. A new label whose address maps onto
// an old label's address takes that label's index; the rest are filled in around them.
#pragma once

#include <cstdint>

#include "hwpatch/instruction_program.h"

namespace hwpatch::tool {

struct ElementBytes {
    const uint8_t* data;
    uint64_t length;
};

// Returns the number of labels matched.
uint64_t AlignLabels(const InstructionProgram& oldProgram, ElementBytes oldElement,
                     InstructionProgram& newProgram, ElementBytes newElement);

}  // namespace hwpatch::tool
