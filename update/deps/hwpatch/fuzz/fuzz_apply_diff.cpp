// ApplyDiff on arbitrary diffs. Input: 1 flag byte (bit 0: header form), 2 bytes old length,
// the old bytes, then the diff.
#include <cstddef>
#include <cstdint>

#include "hwpatch/byte_diff.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool header = data[0] & 1;
    size_t oldLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (oldLength > size) oldLength = size;
    const InputCursor old(data, oldLength);
    InputCursor diff(data + oldLength, size - oldLength);
    OutputBuffer out;
    ApplyDiff(old, diff, out, header);
    return 0;
}
