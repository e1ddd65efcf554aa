/*
 * Checks the byte-level layers from the bottom up: varints, the cursor that reads them, the buffer
 * that writes them, and groups of streams built on both. A serialized group is a magic number, a
 * stream count, the lengths and then the streams' bytes back to back; parsing turns it into one
 * cursor per stream. A nested group has no magic of its own: its count and lengths go into the
 * host's stream 0 and its bytes into the host streams of the same number. Nested groups therefore
 * have to be read back in the order they were written.
 */
#include "hwpatch/streams.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace hwpatch::test {
namespace {

// Seven bits go into each byte, lowest first, and the top bit says that more follow. 300 is 2 *
// 128 + 44, so it becomes 0x2C | 0x80 = AC and then 02. The pairs 127/128 and 16383/16384 sit on
// either side of a length change.
TEST(Varint32, WriterEmitsTheShortestForm) {
    const struct {
        uint32_t value;
        const char* bytes;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {16383, "FF 7F"},
        {16384, "80 80 01"},
        {20090218, "EA 9A CA 09"},
        {132781929, "E9 AE A8 3F"},
        {0xFFFFFFFFu, "FF FF FF FF 0F"},
    };
    for (const auto& c : cases) {
        OutputBuffer out;
        ASSERT_TRUE(out.writeVarint32(c.value));
        EXPECT_EQ(toHex(out), c.bytes) << c.value;
    }
}

// In the row ending in 10, the fifth byte is shifted left by 28, which puts its one set bit at
// position 32, outside the result, so the value is 0.
TEST(Varint32, ReaderAcceptsWhatTheFormatAllows) {
    const struct {
        const char* bytes;
        bool ok;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"7F", true, 127, 1},
        {"80 01", true, 128, 2},
        {"80 00", true, 0, 2},  // non-minimal forms are accepted
        {"FF 80 80 80 00", true, 127, 5},
        {"FF FF FF FF 0F", true, 0xFFFFFFFFu, 5},
        {"FF FF FF FF 7F", true, 0xFFFFFFFFu, 5},  // the fifth byte's upper bits fall off
        {"80 80 80 80 10", true, 0, 5},
        {"FF FF FF FF 80", false, 0, 0},  // a fifth byte with its top bit set
        {"80 80", false, 0, 0},           // runs out of input
        {"", false, 0, 0},
        {"05 FF", true, 5, 1},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        InputCursor cursor(in.data(), in.size());
        uint32_t value = 12345;
        EXPECT_EQ(cursor.readVarint32(value), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.bytes;
        }
        // This is checked for failures too: a varint that cannot be read leaves the cursor where
        // it was.
        EXPECT_EQ(cursor.current() - in.data(), static_cast<long>(c.consumed)) << c.bytes;
    }
}

// Zigzag maps 0, -1, 1 to 0, 1, 2, so small negative numbers stay short. -64 becomes 127 and fits
// one byte, while 64 becomes 128 and needs two. INT32_MIN takes the largest unsigned value.
TEST(Varint32, ZigzagRoundTripsAndMatchesTheVectors) {
    const struct {
        int32_t value;
        const char* bytes;
    } cases[] = {{0, "00"},
                 {-1, "01"},
                 {1, "02"},
                 {-64, "7F"},
                 {64, "80 01"},
                 {INT32_MAX, "FE FF FF FF 0F"},
                 {INT32_MIN, "FF FF FF FF 0F"}};
    for (const auto& c : cases) {
        OutputBuffer out;
        ASSERT_TRUE(out.writeVarint32Signed(c.value));
        EXPECT_EQ(toHex(out), c.bytes) << c.value;
        InputCursor cursor;
        cursor.init(out);
        int32_t back = 0;
        ASSERT_TRUE(cursor.readVarint32Signed(back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(InputCursor, RangesAndSkipsStayInsideTheirBytes) {
    const Bytes in = hex("01 02 03 04 05");
    InputCursor cursor(in.data(), in.size());
    InputCursor part;
    // The arguments are offset and length: 1 + 4 ends exactly at the fifth byte, while 2 + 4 is
    // one too far.
    EXPECT_TRUE(cursor.peekRange(1, 4, part));
    EXPECT_EQ(part.remaining(), 4u);
    EXPECT_FALSE(cursor.peekRange(2, 4, part));
    // An empty range still has to start inside the data or at its end, and 6 is past the end of 5
    // bytes.
    EXPECT_FALSE(cursor.peekRange(6, 0, part));
    EXPECT_FALSE(cursor.peekRange(1, UINT64_MAX, part));  // no wrap-around
    EXPECT_TRUE(cursor.takeRange(2, part));
    // The first byte is still 1, so the peeks above did not move the cursor.
    EXPECT_EQ(*part.current(), 1);
    // Three bytes remain. The refused skip consumes nothing, which is why skipping 3 afterwards
    // lands exactly on the end.
    EXPECT_FALSE(cursor.skip(4));
    EXPECT_TRUE(cursor.skip(3));
    EXPECT_TRUE(cursor.atEnd());
    uint8_t b;
    EXPECT_FALSE(cursor.read(&b, 1));
    InputCursor empty;
    EXPECT_TRUE(empty.atEnd());
    EXPECT_TRUE(empty.skip(0));
}

// One byte allocates 256; the 301 bytes after the second write need one doubling to 512. An
// explicit reserve does not round up: 301 + 1000 gives 1301.
TEST(OutputBuffer, GrowsByDoublingAndReservesExactly) {
    OutputBuffer out;
    ASSERT_TRUE(out.write("x", 1));
    EXPECT_EQ(out.capacity(), 256u);
    const Bytes block(300, 7);
    ASSERT_TRUE(out.write(block.data(), block.size()));
    EXPECT_EQ(out.capacity(), 512u);
    ASSERT_TRUE(out.reserve(1000));
    EXPECT_EQ(out.capacity(), 1301u);  // exactly the length plus what was asked for
    EXPECT_EQ(out.length(), 301u);
    ASSERT_TRUE(out.write(nullptr, 0));
    EXPECT_EQ(out.length(), 301u);
    out.release();
    EXPECT_EQ(out.capacity(), 0u);
    EXPECT_EQ(out.data(), nullptr);
}

// After a failure the buffer drops its content and refuses further writes, even empty ones, and
// release does not clear the state. A caller can therefore make a run of writes and check for
// failure once at the end.
TEST(OutputBuffer, AFailedAllocationIsStickyAndNeverThrows) {
    OutputBuffer out;
    ASSERT_TRUE(out.write("abc", 3));
    EXPECT_FALSE(out.reserve(uint64_t{1} << 62));
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.length(), 0u);
    EXPECT_FALSE(out.write(nullptr, 0));
    EXPECT_FALSE(out.writeVarint32(1));
    EXPECT_FALSE(out.reserve(1));
    out.release();
    EXPECT_TRUE(out.failed());

    OutputBuffer other;
    other.write("z", 1);
    EXPECT_FALSE(out.append(other));
    EXPECT_EQ(other.length(), 1u);  // not released when the append failed
}

TEST(OutputBuffer, AReservationEndingExactlyAtTheOldSentinelFails) {
    OutputBuffer out;
    // The buffer is empty, so the end of the reservation is the constant itself.
    EXPECT_FALSE(out.reserve(BUFFER_FAILED));
    EXPECT_TRUE(out.failed());
}

TEST(OutputBuffer, AppendMovesTheBytesAndReleasesTheSource) {
    OutputBuffer a, b;
    a.write("ab", 2);
    b.write("cd", 2);
    ASSERT_TRUE(a.append(b));
    EXPECT_EQ(toHex(a), "61 62 63 64");
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.data(), nullptr);
}

// The body runs in a child process. 1 << 32 is the first size that does not fit 32 bits; if the
// call returned, the exit with 0 would not match the expected code 1.
TEST(OutputBufferDeathTest, ASizeAbove32BitsIsAFatalAssertion) {
    EXPECT_EXIT(
        {
            LogRecorder log;
            OutputBuffer out;
            out.writeSizeVarint32(uint64_t{1} << 32);
            std::fprintf(stderr, "not reached\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(StreamGroup, SerializesTheVectors) {
    OutputStreamGroup group;
    group.setCount(3);
    group.stream(0)->write("ab", 2);
    group.stream(2)->write("c", 1);
    OutputBuffer out;
    ASSERT_TRUE(group.serialize(out));
    // After the four magic bytes come count 3, lengths 2, 0 and 1, and then "ab" and "c" with
    // nothing between them.
    EXPECT_EQ(toHex(out), "EA 9A CA 09 03 02 00 01 61 62 63");
    // Serializing moves the bytes out, so the group's streams are empty afterwards.
    EXPECT_EQ(group.stream(0)->length(), 0u);

    // A group starts with ten streams (0A), and their zero lengths are written out. Ten is also
    // the maximum, as the refused setCount(11) shows.
    OutputStreamGroup empty;
    OutputBuffer emptyOut;
    ASSERT_TRUE(empty.serialize(emptyOut));
    EXPECT_EQ(toHex(emptyOut), "EA 9A CA 09 0A 00 00 00 00 00 00 00 00 00 00");

    OutputStreamGroup none;
    none.setCount(0);
    OutputBuffer noneOut;
    ASSERT_TRUE(none.serialize(noneOut));
    EXPECT_EQ(toHex(noneOut), "EA 9A CA 09 00");
    EXPECT_FALSE(none.setCount(11));
}

// The lengths must account for the input exactly, so one byte too many or too few fails. The count
// column is compared only for rows that parse.
TEST(StreamGroup, ParsesOnlyExactGroups) {
    const struct {
        const char* bytes;
        bool ok;
        uint32_t count;
    } cases[] = {
        {"EA 9A CA 09 03 02 00 01 61 62 63", true, 3},
        {"EA 9A CA 09 03 02 00 01 61 62 63 64", false, 3},  // a trailing byte
        {"EA 9A CA 09 03 02 00 01 61 62", false, 3},        // a missing byte
        {"EA 9A CA 09 03 02 00", false, 3},                 // a missing length
        {"EA 9A CA 09 00", true, 0},
        {"EA 9A CA 09 00 00", false, 0},
        {"EA 9A CA 09 0B", false, 10},                               // count 11 is too many
        {"EA 9A CA 0A 00", false, 10},                               // wrong magic
        {"EA 9A CA 09 02 FF FF FF FF 0F FF FF FF FF 0F", false, 2},  // lengths summed in 64 bits
        {"", false, 10},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.bytes);
        InputStreamGroup group;
        EXPECT_EQ(group.init(in.data(), in.size()), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(group.count(), c.count) << c.bytes;
        }
    }
    const Bytes in = hex("EA 9A CA 09 03 02 00 01 61 62 63");
    InputStreamGroup group;
    ASSERT_TRUE(group.init(InputCursor(in.data(), in.size())));
    EXPECT_EQ(group.stream(0)->remaining(), 2u);
    EXPECT_EQ(group.stream(1)->remaining(), 0u);
    EXPECT_EQ(group.stream(2)->remaining(), 1u);
    // Asking for a stream beyond the count gives a null pointer, not an empty cursor.
    EXPECT_EQ(group.stream(3), nullptr);
    EXPECT_FALSE(group.allConsumed());
    group.stream(0)->skip(2);
    group.stream(2)->skip(1);
    EXPECT_TRUE(group.allConsumed());
}

// A group's front: the same checks against the whole length, cursors for the streams at hand.
TEST(StreamGroup, AFrontHasCursorsForTheStreamsItHoldsWhole) {
    const Bytes in = hex("EA 9A CA 09 03 02 00 01 61 62 63");  // header of 8 bytes, then 2, 0, 1
    // The header's lengths sum to 3, so the only valid total is 8 + 3 = 11. With 10 bytes at hand,
    // streams 0 and 1 are whole. With 9, stream 0 is cut, and counting stops there even though
    // stream 1 is empty. With 7, the header itself is incomplete.
    const struct {
        uint64_t available, length;
        bool ok;
        uint32_t complete;
    } cases[] = {
        {11, 11, true, 3}, {10, 11, true, 2},  {9, 11, true, 0},   {8, 11, true, 0},
        {7, 11, false, 0}, {10, 12, false, 0}, {10, 10, false, 0}, {11, 10, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.available << " of " << c.length);
        InputStreamGroup group;
        uint32_t complete = 99;
        EXPECT_EQ(group.initFront(in.data(), c.available, c.length, complete), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(complete, c.complete);
        // The count is that of the whole group. Streams not yet at hand have empty cursors, just
        // like a truly empty stream, so only complete tells the two apart.
        EXPECT_EQ(group.count(), 3u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(group.stream(i)->remaining(), i < complete ? (i == 0   ? 2u
                                                                    : i == 2 ? 1u
                                                                             : 0u)
                                                                 : 0u);
    }
}

TEST(NestedGroup, WritesCountAndLengthsIntoStreamZeroAndOmitsTrailingEmptyStreams) {
    OutputStreamGroup host;
    host.stream(0)->write("H", 1);
    host.stream(2)->write("h", 1);
    OutputStreamGroup nested;
    nested.stream(2)->write("xyz", 3);
    ASSERT_TRUE(host.writeNested(nested));
    // 48 is the host's own "H"; 03 is the nested count and 00 00 03 are its lengths. The "xyz"
    // itself lands in host stream 2, behind the "h".
    EXPECT_EQ(toHex(*host.stream(0)), "48 03 00 00 03");
    EXPECT_EQ(toHex(*host.stream(2)), "68 78 79 7A");
    EXPECT_EQ(nested.stream(2)->length(), 0u);

    OutputStreamGroup blank;
    ASSERT_TRUE(host.writeNested(blank));
    // A group with nothing in it adds a single 00, the count, and no lengths.
    EXPECT_EQ(toHex(*host.stream(0)), "48 03 00 00 03 00");
}

TEST(NestedGroup, RoundTripsThroughASerializedHost) {
    OutputStreamGroup host;
    for (int element = 0; element < 3; ++element) {
        OutputStreamGroup nested;
        nested.stream(0)->write("a", 1);
        // Only the middle element uses stream 4, so the written counts are 1, 5 and 1, yet the
        // reader presents ten streams for each, with the unwritten ones empty.
        if (element == 1) nested.stream(4)->write("bcd", 3);
        ASSERT_TRUE(host.writeNested(nested));
    }
    OutputBuffer serialized;
    ASSERT_TRUE(host.serialize(serialized));
    InputStreamGroup in;
    ASSERT_TRUE(in.init(serialized.data(), serialized.length()));
    for (int element = 0; element < 3; ++element) {
        InputStreamGroup nested;
        ASSERT_TRUE(in.readNested(nested));
        EXPECT_EQ(nested.count(), 10u);
        EXPECT_EQ(nested.stream(0)->remaining(), 1u);
        EXPECT_EQ(nested.stream(4)->remaining(), element == 1 ? 3u : 0u);
        EXPECT_EQ(nested.stream(9)->remaining(), 0u);
    }
    // Nothing may be left over in the host, which shows that the three reads took exactly what the
    // three writes put in.
    EXPECT_TRUE(in.allConsumed());
}

// The hosts are well-formed groups, so only the nested read can fail. In the first row, stream 0
// is 01 01 78: the count and length are read first, and then the data byte from the same stream.
// In the fourth, both nested streams are empty, but the read still fails because the host has no
// stream 1.
TEST(NestedGroup, ReaderRejectsWhatTheHostCannotSupply) {
    const struct {
        const char* host;  // a serialized host group
        bool ok;
    } cases[] = {
        {"EA 9A CA 09 01 03 01 01 78", true},   // n=1, length 1, byte x
        {"EA 9A CA 09 01 02 0B 00", false},     // nested count 11
        {"EA 9A CA 09 01 02 01 05", false},     // stream 0 too short
        {"EA 9A CA 09 01 03 02 00 00", false},  // host has no stream 1
        {"EA 9A CA 09 01 01 02", false},        // lengths missing
        {"EA 9A CA 09 00", false},              // no stream 0 at all
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.host);
        InputStreamGroup host;
        ASSERT_TRUE(host.init(in.data(), in.size())) << c.host;
        InputStreamGroup nested;
        EXPECT_EQ(host.readNested(nested), c.ok) << c.host;
    }
}

}  // namespace
}  // namespace hwpatch::test
