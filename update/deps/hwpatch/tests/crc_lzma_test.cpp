/*
 * Tests the CRC function against zlib, and the LZMA2 section coder with round trips, damaged
 * input, size limits, reading in pieces and the xz command. A section is a property byte, the
 * unpacked size as a varint and LZMA2 chunks closed by a zero byte. Many tests put extra bytes
 * behind a section to see that decoding stops at its end, or bytes in the output beforehand to see
 * that they survive. The last test runs xz through the shell and needs it installed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <thread>

#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

TEST(Crc, IsTheRegisterWithoutTheFinalInversion) {
    // No input leaves the register at its starting value, all ones; a null pointer is fine with
    // length 0.
    EXPECT_EQ(ComputeCrc(nullptr, 0), 0xFFFFFFFFu);
    const Bytes abc = bytesOf("abc");
    // The usual CRC-32 of "abc" is 0x352441C2, and this is its bitwise complement.
    EXPECT_EQ(ComputeCrc(abc.data(), abc.size()), 0xCADBBE3Du);

    std::mt19937_64 rng(1);
    // Sizes just below, at and above 8, and around 64 and 65536, catch mistakes with leftover
    // bytes if the input is taken in larger steps.
    for (size_t n : {1, 7, 8, 9, 63, 64, 1000, 65537}) {
        const Bytes data = randomBytes(rng, n);
        const uint32_t zlibCrc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(n)));
        // zlib inverts the register at the end; the XOR undoes that.
        EXPECT_EQ(ComputeCrc(data.data(), n), zlibCrc ^ 0xFFFFFFFFu) << n;
    }
}

TEST(Crc, FirstUseFromTwoThreadsAgrees) {
    const Bytes data(100000, 0x5A);
    uint32_t a = 0, b = 0;
    // Each thread writes a variable of its own. Only agreement is checked here, as the test above
    // covers the value itself.
    std::thread first([&] { a = ComputeCrc(data.data(), data.size()); });
    std::thread second([&] { b = ComputeCrc(data.data(), data.size()); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
}

Bytes section(const Bytes& data) {
    OutputBuffer out;
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // Bytes.
    EXPECT_TRUE(EncodeLzma2Section(data.data(), data.size(), out));
    return bytesOf(out);
}

TEST(Lzma2Section, RoundTripsAndStopsRightBehindTheEndMarker) {
    std::mt19937_64 rng(2);
    for (size_t n : {0, 1, 100, 5000, 300000}) {
        Bytes data = randomBytes(rng, n, 4);
        Bytes packed = section(data);
        // Even empty data needs a property byte and a size byte; 40 is the highest property LZMA2
        // defines.
        ASSERT_GE(packed.size(), 2u);
        EXPECT_LE(packed[0], 40);
        packed.push_back(0xAB);  // belongs to whatever follows the section
        packed.push_back(0xCD);
        InputCursor cursor(packed.data(), packed.size());
        OutputBuffer out;
        // Bytes written beforehand show that decoding appends and does not overwrite.
        out.write("pre", 3);
        ASSERT_TRUE(DecodeLzma2Section(cursor, out)) << n;
        EXPECT_EQ(Bytes(out.data() + 3, out.data() + out.length()), data);
        EXPECT_EQ(cursor.remaining(), 2u);
        EXPECT_EQ(*cursor.current(), 0xAB);
    }
}

// Only the front is kept, but the whole section is decoded: the cursor ends behind it.
TEST(Lzma2Section, AFrontIsThePrefixOfTheWholeSection) {
    std::mt19937_64 rng(4);
    const Bytes data = randomBytes(rng, 200000, 4);
    Bytes packed = section(data);
    packed.push_back(0xAB);
    // Covers nothing, one byte, a part, exactly the whole and far more than the whole; the last
    // must act like the whole. The reported unpacked size stays the full one each time.
    for (uint64_t keep : {0ull, 1ull, 65536ull, 200000ull, ~0ull}) {
        SCOPED_TRACE(keep);
        InputCursor cursor(packed.data(), packed.size());
        OutputBuffer out;
        uint32_t unpacked = 0;
        ASSERT_TRUE(DecodeLzma2SectionFront(cursor, keep, out, unpacked));
        EXPECT_EQ(unpacked, data.size());
        const size_t kept = static_cast<size_t>(std::min<uint64_t>(keep, data.size()));
        EXPECT_EQ(bytesOf(out), Bytes(data.begin(), data.begin() + kept));
        EXPECT_EQ(cursor.remaining(), 1u);
    }
}

// This overload consumes its input through the cursor, so the caller can see that all of it was
// encoded.
TEST(Lzma2Section, EncoderInputCursorEndsAtItsEnd) {
    const Bytes data(1000, 1);
    InputCursor in(data.data(), data.size());
    OutputBuffer out;
    ASSERT_TRUE(EncodeLzma2Section(in, out));
    EXPECT_TRUE(in.atEnd());
}

TEST(Lzma2Section, PropertyByteNamesTheDictionary) {
    EXPECT_EQ(Lzma2DictionarySize(0), 4096u);
    EXPECT_EQ(Lzma2DictionarySize(1), 6144u);
    // Sizes alternate between 2 and 3 times a power of two: (2 | (p & 1)) << (p / 2 + 11). 0x1C is
    // 28, so 2 << 25 = 64 MiB. 40 is the exception and means 4 GiB less one byte.
    EXPECT_EQ(Lzma2DictionarySize(0x1C), 64u << 20);
    EXPECT_EQ(Lzma2DictionarySize(40), 0xFFFFFFFFu);
    // Small inputs get the smallest dictionary that holds them; level 9's own is the ceiling.
    EXPECT_EQ(section(Bytes(10, 0))[0], 0);
    // 5000 bytes do not fit in 4096 but fit in 6144, which is property 1; 1 MiB is exactly 2 <<
    // 19, property 16.
    EXPECT_EQ(section(Bytes(5000, 0))[0], 1);
    EXPECT_EQ(section(Bytes(1 << 20, 0))[0], 16);
}

// One way to break a section: make builds the bad bytes from a good section, and line is the
// single log line expected for them.
struct MalformedSection {
    const char* name;
    std::function<Bytes(const Bytes& good)> make;
    const char* line;
};

TEST(Lzma2Section, MalformedSectionsFailWithTheirLineAndMoveNothing) {
    // 3004 bytes, whose size is stored as BC 17 (60 + 23 * 128). The low group can go up or down
    // by one without a carry, so the edits below give 3005 and 3003.
    const Bytes data = bytesOf(std::string(3000, 'q') + "tail");
    const MalformedSection cases[] = {
        {"empty", [](const Bytes&) { return Bytes{}; }, "Error read LZMA2 properties"},
        {"only a property byte", [](const Bytes&) { return Bytes{0x10}; },
         "Error read LZMA2 unpack size"},
        {"unterminated size", [](const Bytes&) { return hex("10 80 80"); },
         "Error read LZMA2 unpack size"},
        {"property 41",
         [](const Bytes& g) {
             Bytes b = g;
             b[0] = 41;
             return b;
         },
         "Error uncompressing data 4"},
        {"size one more",
         [](const Bytes& g) {
             Bytes b = g;
             b[1] += 1;  // the size 3004 is two Varint bytes; bump the low group
             return b;
         },
         "Error uncompressing data 0"},
        {"size one less",
         [](const Bytes& g) {
             Bytes b = g;
             b[1] -= 1;
             return b;
         },
         "Error uncompressing data 1"},
        {"truncated data", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 1); },
         "Error uncompressing data 6"},
        {"garbage data",
         [](const Bytes& g) {
             // Keeps the property byte and both size bytes, so the fault lies in the chunk data
             // alone.
             return Bytes{g[0], g[1], g[2], 0x05, 0x00}; /* no chunk type */
         },
         "Error uncompressing data 1"},
    };
    const Bytes good = section(data);
    // The edits above rely on a size of two bytes; this stops the test if the data ever changes
    // that.
    ASSERT_EQ(good[1] & 0x80, 0x80);
    for (const auto& c : cases) {
        LogRecorder log;
        const Bytes bad = c.make(good);
        InputCursor cursor(bad.data(), bad.size());
        OutputBuffer out;
        out.write("keep", 4);
        EXPECT_FALSE(DecodeLzma2Section(cursor, out)) << c.name;
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.name;
        // A failed decode must leave the cursor at the start, and the front decode below depends
        // on it, since it uses the same cursor and output again.
        EXPECT_EQ(cursor.current(), bad.data()) << c.name;
        EXPECT_EQ(out.length(), 4u) << c.name;
        // Keeping only a front checks the same: a fault behind it fails the same way.
        LogRecorder frontLog;
        uint32_t unpacked = 0;
        EXPECT_FALSE(DecodeLzma2SectionFront(cursor, 10, out, unpacked)) << c.name;
        EXPECT_EQ(frontLog.messages(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(cursor.current(), bad.data()) << c.name;
        EXPECT_EQ(out.length(), 4u) << c.name;
    }
}

// A caller's limit is held against the declared size before anything is allocated or decoded.
TEST(Lzma2Section, ASizeAboveTheLimitIsRefusedUndecoded) {
    const Bytes data(5000, 'x');
    const Bytes packed = section(data);
    // Property 40, then a size varint of 0xFFFFFFFF: four full groups and 0F for the top four
    // bits. The chunks come from the real section, behind its property byte and two size bytes.
    Bytes declaresFourGiB = {40, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    declaresFourGiB.insert(declaresFourGiB.end(), packed.begin() + 3, packed.end());
    const struct {
        const Bytes& bytes;
        uint64_t limit;
        bool decodes;
    } cases[] = {{packed, 5000, true}, {packed, 4999, false}, {declaresFourGiB, 1u << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        LogRecorder log;
        InputCursor cursor(c.bytes.data(), c.bytes.size());
        OutputBuffer out;
        out.write("keep", 4);
        EXPECT_EQ(DecodeLzma2Section(cursor, out, c.limit), c.decodes);
        if (c.decodes) {
            EXPECT_TRUE(cursor.atEnd());
            continue;
        }
        EXPECT_EQ(log.messages(), std::vector<std::string>{"LZMA2 unpack size above its limit"});
        EXPECT_EQ(cursor.current(), c.bytes.data());
        EXPECT_EQ(out.length(), 4u);
        // 256 is the smallest block OutputBuffer allocates, made here for the four bytes of
        // "keep". A larger capacity would mean that space was reserved for the refused section.
        EXPECT_EQ(out.capacity(), 256u);  // nothing reserved for the section
    }
}

// Pieces appended and dropped in any sizes make up the section; finish checks its end.
TEST(Lzma2Section, AReaderDeliversTheSectionInPieces) {
    std::mt19937_64 rng(5);
    const Bytes data = randomBytes(rng, 300000, 8);
    Bytes packed = section(data);
    packed.push_back(0xAB);
    InputCursor cursor(packed.data(), packed.size());
    Lzma2SectionReader reader;
    ASSERT_TRUE(reader.open(cursor));
    EXPECT_EQ(reader.unpackedSize(), data.size());
    OutputBuffer kept;
    ASSERT_TRUE(reader.append(kept, 1000));
    ASSERT_TRUE(reader.drop(150000));
    ASSERT_TRUE(reader.append(kept, 100000));
    // 1000 appended, 150000 dropped and 100000 appended make 251000: dropped bytes count towards
    // the position but do not reach the output.
    EXPECT_EQ(reader.position(), 251000u);
    // The reader keeps its own place in the input, and the caller's cursor moves only with
    // finish().
    EXPECT_EQ(cursor.current(), packed.data());
    // 49000 bytes have not been asked for yet; finish() still has to end behind the whole section,
    // leaving just the extra byte.
    ASSERT_TRUE(reader.finish(cursor));
    EXPECT_EQ(cursor.remaining(), 1u);
    Bytes expected(data.begin(), data.begin() + 1000);
    // Skips positions 1000 to 150999, the part that was dropped.
    expected.insert(expected.end(), data.begin() + 151000, data.begin() + 251000);
    EXPECT_EQ(bytesOf(kept), expected);
    EXPECT_EQ(reader.reach(), data.size());

    // A dictionary for the first 100,000 bytes decodes those as the section's own would.
    Lzma2SectionReader front;
    ASSERT_TRUE(
        front.open(cursor = InputCursor(packed.data(), packed.size()), NO_SECTION_LIMIT, 100000));
    EXPECT_EQ(front.reach(), 100000u);
    OutputBuffer first;
    ASSERT_TRUE(front.append(first, 100000));
    EXPECT_EQ(bytesOf(first), Bytes(data.begin(), data.begin() + 100000));
}

TEST(Lzma2Section, AForgedPropertyByteDoesNotInflateTheDecoder) {
    // Property 40 asks for a 4 GiB dictionary; the section still decodes (the dictionary is
    // clamped to the unpacked size).
    Bytes packed = section(bytesOf("hello hello hello"));
    // Only the property byte changes. The chunks still decode because a larger dictionary can hold
    // every distance the encoder used.
    packed[0] = 40;
    InputCursor cursor(packed.data(), packed.size());
    OutputBuffer out;
    ASSERT_TRUE(DecodeLzma2Section(cursor, out));
    EXPECT_EQ(bytesOf(out), bytesOf("hello hello hello"));
}

TEST(Lzma2Section, AgreesWithTheXzCommandInBothDirections) {
    TempDir dir;
    std::mt19937_64 rng(3);
    Bytes data = randomBytes(rng, 200000, 16);
    // A long run behind the random bytes adds data that compresses very well.
    data.insert(data.end(), 50000, 'z');
    writeFile(dir.path("data"), data);

    // xz writes the raw chunks; we frame them as a section and decode.
    ASSERT_EQ(
        run("xz --format=raw --lzma2=preset=9 -c " + dir.path("data") + " > " + dir.path("xz.raw")),
        0);
    // 0x1C names 64 MiB, the dictionary size of xz preset 9, which wrote the chunks. Raw output
    // has no header, so property and size are added here.
    Bytes framed{0x1C};
    OutputBuffer size;
    size.writeVarint32(static_cast<uint32_t>(data.size()));
    framed.insert(framed.end(), size.data(), size.data() + size.length());
    const Bytes raw = readFile(dir.path("xz.raw"));
    // Calling back() on an empty vector is undefined, so the test has to stop here if xz wrote
    // nothing.
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), 0x00);  // the end marker
    framed.insert(framed.end(), raw.begin(), raw.end());
    framed.push_back(0x77);
    InputCursor cursor(framed.data(), framed.size());
    OutputBuffer out;
    ASSERT_TRUE(DecodeLzma2Section(cursor, out));
    EXPECT_EQ(bytesOf(out), data);
    EXPECT_EQ(cursor.remaining(), 1u);

    // We write a section; xz decodes its chunk stream.
    const Bytes ours = section(data);
    InputCursor header(ours.data(), ours.size());
    uint8_t property;
    uint32_t unpacked;
    // After the property byte and size have been read, the cursor stands at the first chunk, and
    // what remains is the raw stream that xz expects.
    ASSERT_TRUE(header.readByte(property) && header.readVarint32(unpacked));
    writeFile(dir.path("ours.raw"), Bytes(header.current(), ours.data() + ours.size()));
    // A raw stream does not name its dictionary, so xz must be told. Preset 9 gives 64 MiB, ample
    // for 250000 bytes of data.
    ASSERT_EQ(run("xz --format=raw --lzma2=preset=9 -d -c " + dir.path("ours.raw") + " > " +
                  dir.path("back")),
              0);
    EXPECT_EQ(readFile(dir.path("back")), data);
    EXPECT_EQ(unpacked, data.size());
}

}  // namespace
}  // namespace hwpatch::test
