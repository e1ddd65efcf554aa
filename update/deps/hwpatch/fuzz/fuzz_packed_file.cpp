// The packed-file reader on arbitrary bytes; a successful unpack repacks to a file that
// unpacks to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwpatch/packed_file.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OutputBuffer result;
    if (!UnpackPackedBytes(InputCursor(data, size), result)) return 0;
    OutputBuffer repacked;
    if (!CreatePackedBytes(result.data(), result.length(), true, repacked)) __builtin_trap();
    InputCursor cursor;
    cursor.init(repacked);
    OutputBuffer again;
    if (!UnpackPackedBytes(cursor, again) || again.length() != result.length()) __builtin_trap();
    if (result.length() && std::memcmp(again.data(), result.data(), result.length()) != 0)
        __builtin_trap();
    return 0;
}
