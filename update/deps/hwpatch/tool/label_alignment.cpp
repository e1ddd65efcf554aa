#include "label_alignment.h"

namespace hwpatch::tool {

void AlignLabels(const InstructionProgram&, InstructionProgram&) {}

}  // namespace hwpatch::tool
