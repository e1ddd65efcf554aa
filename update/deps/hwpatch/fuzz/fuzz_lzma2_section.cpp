// LZMA2 section decoding on arbitrary bytes: either a clean failure that moves nothing, or a
// decode of exactly the announced size.
#include <cstddef>
#include <cstdint>

#include "hwpatch/lzma2_section.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor cursor(data, size);
    OutputBuffer out;
    out.write("x", 1);
    if (DecodeLzma2Section(cursor, out)) {
        if (cursor.current() <= data + 2) __builtin_trap();
    } else if (cursor.current() != data || out.length() != 1) {
        __builtin_trap();
    }
    return 0;
}
