// CreateDiff then ApplyDiff must give the new bytes back, for every method. Input: 1 method
// byte, 2 bytes old length, the old bytes, then the new bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwpatch/byte_diff.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int method = data[0] % 3;
    const bool header = data[0] & 4;
    size_t oldLength = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (oldLength > size) oldLength = size;
    InputCursor oldIn(data, oldLength), newIn(data + oldLength, size - oldLength);
    OutputBuffer diff;
    if (!CreateDiff(oldIn, newIn, diff, header, method)) __builtin_trap();
    const InputCursor old(data, oldLength);
    InputCursor diffCursor;
    diffCursor.init(diff);
    OutputBuffer result;
    if (!ApplyDiff(old, diffCursor, result, header) || !diffCursor.atEnd()) __builtin_trap();
    const size_t newLength = size - oldLength;
    if (result.length() != newLength) __builtin_trap();
    if (newLength && std::memcmp(result.data(), data + oldLength, newLength) != 0) __builtin_trap();
    return 0;
}
