/*
 * Checks the byte diff in both directions: what the writer emits byte for byte, what the reader
 * rebuilds from it, and how the reader turns down damaged input. A diff begins with an optional
 * magic and CRC, then a method byte and the new length N; method 0 follows these with three block
 * lengths and the control, difference and extra blocks. The helpers makeDiff and applyDiff also
 * check how far the cursors moved. Tests that need a layout the writer would not choose spell the
 * diff out in hex or build it in an OutputBuffer. Random data comes from generators with fixed
 * seeds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "hwpatch/byte_diff.h"
#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "oversized_patches.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// Returns the diff that turns oldData into newData. It expects success, so a test of a refused
// method has to call CreateDiff itself. Both cursors must finish at their end: the writer takes in
// the whole of both inputs, also when one is empty.
Bytes makeDiff(const Bytes& oldData, const Bytes& newData, int method, bool header = false) {
    InputCursor o(oldData.data(), oldData.size()), n(newData.data(), newData.size());
    OutputBuffer out;
    EXPECT_TRUE(CreateDiff(o, n, out, header, method));
    EXPECT_TRUE(o.atEnd());
    EXPECT_TRUE(n.atEnd());
    return bytesOf(out);
}

// Returns the reader's verdict instead of expecting success, so malformed diffs can go through it
// too. `result` is written only on success; after a failure it keeps what the caller had in it.
// `consumed` is set either way and counts the diff bytes read from the front.
bool applyDiff(const Bytes& oldData, const Bytes& diff, Bytes& result, bool header = false,
               size_t* consumed = nullptr) {
    InputCursor o(oldData.data(), oldData.size()), d(diff.data(), diff.size());
    OutputBuffer out;
    const bool ok = ApplyDiff(o, d, out, header);
    // The old-data cursor must stay where the caller put it, also when applying fails; progress
    // shows in the diff cursor.
    EXPECT_EQ(o.current(), oldData.data());
    if (consumed) *consumed = static_cast<size_t>(d.current() - diff.data());
    if (ok) result = bytesOf(out);
    return ok;
}

// Read from the left: method 0, N = 4, then control, difference and extra lengths 3, 3 and 1.
// Signed control values carry their sign in the low bit, so 06 is a copy of 3 and 02 an extra run
// of 1. The differences 00 00 00 leave ABC as it is, and the extra byte 44 is the D.
TEST(ByteDiff, WriterMatchesTheGoldenVectors) {
    EXPECT_EQ(toHex(makeDiff(bytesOf("ABC"), bytesOf("ABCD"), 0)),
              "00 04 03 03 01 06 02 01 00 00 00 44");
    // An empty result needs no triple: method, N and the three block lengths are all zero, with or
    // without old data.
    EXPECT_EQ(toHex(makeDiff(bytesOf("ABC"), {}, 0)), "00 00 00 00 00");
    EXPECT_EQ(toHex(makeDiff({}, {}, 0)), "00 00 00 00 00");

    // The header is the eight magic bytes and the CRC of the new data, not of the old, as a
    // varint. The body behind it is the same 12 bytes as without a header.
    const Bytes withHeader = makeDiff(bytesOf("ABC"), bytesOf("ABCD"), 0, true);
    OutputBuffer expected;
    expected.write("HWDIFF10", 8);
    const Bytes abcd = bytesOf("ABCD");
    expected.writeVarint32(ComputeCrc(abcd.data(), abcd.size()));
    expected.write(hex("00 04 03 03 01 06 02 01 00 00 00 44").data(), 12);
    EXPECT_EQ(withHeader, bytesOf(expected));
}

TEST(ByteDiff, ReaderAppliesTheGoldenVectorAndStopsBehindIt) {
    // 99 is a stray byte behind the 12-byte diff. The block lengths tell the reader where the diff
    // ends, so a caller can go on reading at the next byte.
    Bytes diff = hex("00 04 03 03 01 06 02 01 00 00 00 44 99");
    Bytes result;
    size_t consumed = 0;
    ASSERT_TRUE(applyDiff(bytesOf("ABC"), diff, result, false, &consumed));
    EXPECT_EQ(result, bytesOf("ABCD"));
    EXPECT_EQ(consumed, 12u);
    ASSERT_TRUE(applyDiff(bytesOf("anything"), hex("00 00 00 00 00"), result));
    EXPECT_TRUE(result.empty());
}

TEST(ByteDiff, AllMethodsRoundTripOnEditedData) {
    std::mt19937_64 rng(5);
    // 12 rounds, 3 methods and both header settings make 72 round trips, with the last argument of
    // mutate growing from 1 to 34.
    for (int round = 0; round < 12; ++round) {
        const Bytes oldData = randomBytes(rng, rng() % 20000, round % 2 ? 256 : 3);
        const Bytes newData = mutate(rng, oldData, 1 + round * 3);
        Bytes reference;
        for (int method = 0; method < 3; ++method) {
            for (bool header : {false, true}) {
                const Bytes diff = makeDiff(oldData, newData, method, header);
                Bytes result;
                size_t consumed = 0;
                ASSERT_TRUE(applyDiff(oldData, diff, result, header, &consumed))
                    << round << " " << method;
                EXPECT_EQ(result, newData);
                EXPECT_EQ(consumed, diff.size());
            }
        }
    }
}

// Old data in two pieces gives what the joined copy gives, wherever the seam falls: at either
// end, inside a copied match, or where the diff seeks backwards across it.
TEST(ByteDiff, OldDataInTwoPiecesAppliesLikeItsJoinedCopy) {
    std::mt19937_64 rng(12);
    const Bytes oldData = randomBytes(rng, 20000, 8);
    Bytes newData = mutate(rng, oldData, 30);
    newData.insert(newData.end(), oldData.begin(), oldData.begin() + 3000);  // seeks back
    const Bytes diff = makeDiff(oldData, newData, 0);
    // Seam 0 leaves the front empty and the last seam leaves the back empty, so either piece may
    // hold nothing.
    for (size_t seam : {size_t{0}, size_t{1}, size_t{4999}, size_t{10000}, oldData.size()}) {
        SCOPED_TRACE(seam);
        InputCursor front(oldData.data(), seam);
        InputCursor back(oldData.data() + seam, oldData.size() - seam);
        InputCursor d(diff.data(), diff.size());
        OutputBuffer out;
        ASSERT_TRUE(ApplyDiffToJoined(front, back, d, out));
        EXPECT_TRUE(d.atEnd());
        EXPECT_EQ(bytesOf(out), newData);
    }
    // Both pieces together must still hold every byte the diff reads.
    InputCursor front(oldData.data(), 10000), shortBack(oldData.data() + 10000, 5000);
    // The pieces make 15000 bytes, while the diff was made against 20000.
    InputCursor d(diff.data(), diff.size());
    OutputBuffer out;
    EXPECT_FALSE(ApplyDiffToJoined(front, shortBack, d, out));
}

// A diff whose bytes are released as they are consumed still gives the new data, and the pages
// behind the reader are gone (they read as zero) only when asked for. Three copies of 2 MiB each
// add 1 to every old byte, so the releases happen between copies that still read their bytes.
TEST(ByteDiff, ReleasingConsumedDiffBytesKeepsTheResult) {
    std::mt19937_64 rng(13);
    constexpr uint32_t kPart = 2u << 20;
    const Bytes oldData = randomBytes(rng, 3 * kPart);
    Bytes newData = oldData;
    // uint8_t wraps, so 0xFF becomes 0x00, and the reader has to add its differences modulo 256 to
    // match.
    for (uint8_t& b : newData) ++b;
    newData.push_back('!');
    for (bool release : {false, true}) {
        SCOPED_TRACE(release);
        // Built anew in each round, since releasing wipes bytes in the very buffer that holds the
        // diff.
        OutputBuffer diff, control;
        // The triples are (2 MiB, 0, 0) twice and then (2 MiB, 1, 0), so the last one alone takes
        // the extra byte '!'. Writing them by hand fixes the number of copies and where each
        // begins.
        for (int part = 0; part < 3; ++part) {
            control.writeVarint32Signed(kPart);
            control.writeVarint32Signed(part == 2 ? 1 : 0);
            control.writeVarint32Signed(0);
        }
        diff.writeByte(0);
        diff.writeVarint32(static_cast<uint32_t>(newData.size()));
        diff.writeVarint32(static_cast<uint32_t>(control.length()));
        diff.writeVarint32(3 * kPart);
        diff.writeVarint32(1);
        // Offset of the first difference byte: the fields written so far plus the control block.
        // It has to be taken before the append below, which changes diff.length().
        const uint64_t differenceAt = diff.length() + control.length();
        diff.append(control);
        for (uint32_t i = 0; i < 3 * kPart; ++i) diff.writeByte(1);
        diff.writeByte('!');

        InputCursor old(oldData.data(), oldData.size()), d(diff.data(), diff.length());
        OutputBuffer out;
        ASSERT_TRUE(ApplyDiffToJoined(old, InputCursor(), d, out, release));
        EXPECT_TRUE(d.atEnd());
        EXPECT_EQ(bytesOf(out), newData);
        // This is the first difference byte of the second copy, 2 MiB into the block. Every
        // difference was written as 1, so a 0 here shows that its page was released.
        EXPECT_EQ(diff.data()[differenceAt + kPart], release ? 0 : 1);
    }
}

TEST(ByteDiff, WriterIsDeterministic) {
    std::mt19937_64 rng(6);
    const Bytes oldData = randomBytes(rng, 50000, 8);
    const Bytes newData = mutate(rng, oldData, 40);
    // Each call has its own cursors and output, so a difference could only come from something
    // besides the inputs.
    EXPECT_EQ(makeDiff(oldData, newData, 0), makeDiff(oldData, newData, 0));
}

TEST(ByteDiff, ToleratesTriplesAndBytesLeftOverOnceTheOutputIsComplete) {
    // N=1: triple (1,0,0) then a spare triple; one unused difference and one unused extra byte.
    const Bytes diff = hex("00 01 06 02 01 02 00 00 00 00 00 01 AA BB");
    Bytes result;
    // The difference 01 turns 'A' (0x41) into 'B'. That reaches N, so the reader asks for no
    // further triple and what is left in the blocks is no error.
    ASSERT_TRUE(applyDiff(bytesOf("A"), diff, result));
    EXPECT_EQ(result, bytesOf("B"));
}

TEST(ByteDiff, MethodTwoWrapsTheMethodZeroBodyAndMayCarryBytesAfterIt) {
    std::mt19937_64 rng(11);
    const Bytes oldData = randomBytes(rng, 3000, 4);
    const Bytes newData = mutate(rng, oldData, 5);
    const Bytes raw = makeDiff(oldData, newData, 0);
    const Bytes wrapped = makeDiff(oldData, newData, 2);
    // Method byte and N are the same; the section unpacks to exactly the method-0 body.
    InputCursor head(raw.data(), raw.size());
    uint8_t method;
    uint32_t n;
    // Moves head past the method byte and N to the block lengths, where the body begins. n is
    // needed again for the diff built by hand below.
    ASSERT_TRUE(head.readByte(method) && head.readVarint32(n));
    const Bytes body(head.current(), raw.data() + raw.size());
    const size_t prefix = static_cast<size_t>(head.current() - raw.data());
    ASSERT_EQ(wrapped[0], 2);
    // The comparison starts at 1 because the method byte is the one part of the prefix that
    // differs.
    EXPECT_TRUE(
        std::equal(raw.begin() + 1, raw.begin() + static_cast<long>(prefix), wrapped.begin() + 1));
    InputCursor section(wrapped.data() + prefix, wrapped.size() - prefix);
    OutputBuffer unpacked;
    ASSERT_TRUE(DecodeLzma2Section(section, unpacked));
    EXPECT_EQ(bytesOf(unpacked), body);

    // Bytes after the body inside the section are tolerated.
    Bytes padded = body;
    padded.insert(padded.end(), {1, 2, 3});
    OutputBuffer diff;
    diff.writeByte(2);
    diff.writeVarint32(n);
    ASSERT_TRUE(EncodeLzma2Section(padded.data(), padded.size(), diff));
    Bytes result;
    ASSERT_TRUE(applyDiff(oldData, bytesOf(diff), result));
    EXPECT_EQ(result, newData);
}

// One broken diff and what the reader must log about it. An empty `line` demands that nothing at
// all is logged.
struct MalformedDiff {
    const char* name;
    std::string bytes;  // hex
    // Handed to applyDiff: true makes the reader expect magic and CRC before the method byte.
    bool header;
    const char* line;  // expected log line, "" for none
};

TEST(ByteDiff, MalformedDiffsFailWithTheirLines) {
    const Bytes oldData = bytesOf("ABC");
    // Many cases are the golden vector with one thing changed. In "extra run past N" the triple
    // (1, 2, 0) would make 3 bytes where N is 2. In "control ends early" the two control bytes 06
    // 02 lack the seek. In "block lengths overflow 32 bits" the lengths are 0xFFFFFFFF, 0xFFFFFFFF
    // and 2; their sum is 2^33, which is 0 in 32 bits and would seem to fit. In "wrong result crc"
    // the body is valid, but the header stores 0 as the CRC.
    const MalformedDiff cases[] = {
        {"empty", "", false, ""},
        {"bad magic", "48 57 44 49 46 46 31 31 00 00 00", true, "Corrupt patch header"},
        {"short magic", "48 57 44", true, ""},
        {"no crc", "48 57 44 49 46 46 31 30", true, "Could not read crc"},
        {"method 3", "03 00", false, "Invalid compression method"},
        {"method 255", "FF 00", false, "Invalid compression method"},
        {"no length", "00", false, ""},
        {"no block lengths", "00 04 03 03", false, ""},
        {"blocks longer than the diff", "00 04 03 03 01 06 02 01 00 00 00", false, ""},
        {"block lengths overflow 32 bits", "00 04 FF FF FF FF 0F FF FF FF FF 0F 02 00 00", false,
         ""},
        {"control ends early", "00 04 02 03 01 06 02 00 00 00 44", false,
         "Corrupt patch reading control"},
        {"extra run past N", "00 02 03 01 02 02 04 00 00 41 42", false, "Corrupt patch"},
        {"copy past the old end", "00 04 03 04 00 08 00 00 00 00 00 00", false, ""},
        {"negative copy", "00 04 03 00 00 01 00 00", false, ""},
        {"negative extra", "00 04 03 00 00 00 01 00", false, ""},
        {"seek before the start", "00 04 06 01 00 00 00 03 02 00 00 00", false, ""},
        {"difference block exhausted", "00 04 03 01 00 04 00 00 00", false, ""},
        {"extra block exhausted", "00 04 03 00 00 00 08 00", false, ""},
        {"copy past N", "00 02 03 03 00 06 00 00 00 00 00", false, ""},
        {"method 1 without sections", "01 04", false, "Error read LZMA2 properties"},
        {"method 2 without a section", "02 04 1C", false, "Error read LZMA2 unpack size"},
        {"wrong result crc", "48 57 44 49 46 46 31 30 00 00 04 03 03 01 06 02 01 00 00 00 44", true,
         "crc mismatch"},
    };
    for (const auto& c : cases) {
        LogRecorder log;
        Bytes result;
        EXPECT_FALSE(applyDiff(oldData, hex(c.bytes), result, c.header)) << c.name;
        // Compared as a whole list, so a second message fails the case as well.
        const std::vector<std::string> expected =
            *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
        EXPECT_EQ(log.messages(), expected) << c.name;
    }
}

// A diff of new length N can use 15 (N + 1) control bytes and N difference and extra bytes, and
// a method-2 body of 15 more; a section that declares more is refused before it is decoded.
TEST(ByteDiff, SectionsBeyondWhatTheNewLengthCanUseAreRefused) {
    // Method 1 has no block lengths: after N come three LZMA2 sections, each stating its own
    // unpacked size. All of them unpack to zeros here.
    const auto sections = [](uint32_t n, uint64_t control, uint64_t difference, uint64_t extra) {
        OutputBuffer diff;
        EXPECT_TRUE(diff.writeByte(1) && diff.writeVarint32(n));
        for (uint64_t size : {control, difference, extra})
            EXPECT_TRUE(tool::WriteZeroSection(size, 40, diff));
        return bytesOf(diff);
    };
    const auto wrapped = [](uint32_t n, uint64_t body) {  // lengths 0, 0, 0, then zeros
        OutputBuffer diff;
        EXPECT_TRUE(diff.writeByte(2) && diff.writeVarint32(n) &&
                    tool::WriteZeroSection(body, 40, diff));
        return bytesOf(diff);
    };
    const uint64_t gib = 1ull << 30;
    const char* refused = "LZMA2 unpack size above its limit";
    // A triple is three varints of at most 5 bytes, hence 15. N = 0 allows 15 control bytes and N
    // = 2 allows 45. Difference and extra bytes are limited by their sum: for N = 2, one of each
    // passes, but two of each do not, though neither exceeds N. For method 2 with N = 0 the limit
    // is 15 control bytes plus 15 for the three block lengths, 30 in all.
    const struct {
        const char* what;
        Bytes diff;
        bool applies;
        const char* line;  // "" for none
    } cases[] = {
        {"N = 0, sections at the bound", sections(0, 15, 0, 0), true, ""},
        {"N = 0, a control byte more", sections(0, 16, 0, 0), false, refused},
        {"N = 0, a difference byte", sections(0, 0, 1, 0), false, refused},
        {"N = 0, an extra byte", sections(0, 0, 0, 1), false, refused},
        {"N = 0, three sections of 1 GiB", sections(0, gib, gib, gib), false, refused},
        // Decoded, and then zeros are no triples that make two bytes.
        {"N = 2, sections at the bound", sections(2, 45, 1, 1), false,
         "Corrupt patch reading control"},
        {"N = 2, a control byte more", sections(2, 46, 0, 0), false, refused},
        {"N = 2, three difference bytes", sections(2, 0, 3, 0), false, refused},
        {"N = 2, two difference and two extra bytes", sections(2, 0, 2, 2), false, refused},
        {"method 2, N = 0, at the bound", wrapped(0, 30), true, ""},
        {"method 2, N = 0, a byte more", wrapped(0, 31), false, refused},
        {"method 2, N = 0, 1 GiB", wrapped(0, gib), false, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder log;
        Bytes result;
        EXPECT_EQ(applyDiff(bytesOf("ABC"), c.diff, result), c.applies);
        const std::vector<std::string> expected =
            *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
        EXPECT_EQ(log.messages(), expected);
    }
}

TEST(ByteDiff, HeaderCrcCatchesTheWrongOldData) {
    // The diff itself is intact and "jello world" has the right length, so copying succeeds and
    // yields a wrong first byte. Only the CRC of the finished result can tell.
    const Bytes diff = makeDiff(bytesOf("hello world"), bytesOf("hello there world"), 0, true);
    LogRecorder log;
    Bytes result;
    EXPECT_FALSE(applyDiff(bytesOf("jello world"), diff, result, true));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"crc mismatch"});
}

TEST(ByteDiff, WriterRefusesAnUnknownMethod) {
    const Bytes a = bytesOf("a");
    InputCursor o(a.data(), a.size()), n(a.data(), a.size());
    OutputBuffer out;
    // Methods 0 to 2 exist. makeDiff cannot be used here because it expects success.
    EXPECT_FALSE(CreateDiff(o, n, out, false, 3));
}

}  // namespace
}  // namespace hwpatch::test
