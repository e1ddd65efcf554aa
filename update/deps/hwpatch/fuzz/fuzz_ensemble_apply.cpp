// Ensemble patch application on arbitrary input: two bytes give the old file's length, the old
// file follows, and the rest is the patch.
#include <cstddef>
#include <cstdint>

#include "hwpatch/ensemble_patch.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t oldLength = data[0] | (size_t{data[1]} << 8);
    if (oldLength > size - 2) return 0;
    OutputBuffer result;
    ApplyPatchStreams(InputCursor(data + 2, oldLength),
                      InputCursor(data + 2 + oldLength, size - 2 - oldLength), result);
    return 0;
}
