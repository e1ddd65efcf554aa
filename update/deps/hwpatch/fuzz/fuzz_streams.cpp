// Varint readers, stream-group parsing and nested groups on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "hwpatch/streams.h"

using namespace hwpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor cursor(data, size);
    // Ends for any input: a successful read consumes at least one byte, and a failed one is
    // followed by a skip of one.
    while (!cursor.atEnd()) {
        uint32_t u;
        int32_t s;
        const uint8_t* before = cursor.current();
        if (!cursor.readVarint32(u)) {
            if (cursor.current() != before) __builtin_trap();  // a failed read must not move
            cursor.skip(1);
        } else if (cursor.readVarint32Signed(s)) {
            // A value that was just read must also be writable.
            OutputBuffer out;
            if (!out.writeVarint32Signed(s)) __builtin_trap();
        }
    }

    InputStreamGroup group;
    if (!group.init(data, size)) return 0;
    // The cap of 12 rounds bounds the work per input; the first failed nested read ends it sooner.
    for (int round = 0; round < 12; ++round) {
        InputStreamGroup nested;
        if (!group.readNested(nested)) break;
        OutputStreamGroup copy;
        for (uint32_t i = 0; i < MAX_GROUP_STREAMS; ++i) {
            InputCursor* in = nested.stream(i);
            // Copies the unread bytes without moving the nested cursor.
            copy.stream(i)->write(in->current(), in->remaining());
        }
        OutputBuffer serialized;
        // Streams that came out of a parsed group must serialize and parse again.
        if (!copy.serialize(serialized)) __builtin_trap();
        InputStreamGroup back;
        if (!back.init(serialized.data(), serialized.length())) __builtin_trap();
    }
    group.allConsumed();
    return 0;
}
