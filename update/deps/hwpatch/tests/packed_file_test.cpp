/*
 * Packs data in memory or from files, unpacks it again, and checks the format in between: a magic
 * number, a CRC and a directive as varints, then one LZMA2 section. The CRC covers the unpacked
 * data, so a round trip exercises both the compression and the checksum. Damaged inputs are built
 * by hand around a valid header, so that an intended later stage of unpacking is the one that
 * fails. Those failures are judged by the exact log lines, and by whether the output path is left
 * as it was.
 */
#include "hwpatch/packed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hwpatch/crc.h"
#include "hwpatch/lzma2_section.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// Preprocessing is on here, yet the short texts the callers pass are not executables and still get
// the plain form. The check is an EXPECT because a gtest ASSERT returns without a value and cannot
// be used in a function that returns one.
Bytes packBytes(const Bytes& data) {
    OutputBuffer out;
    EXPECT_TRUE(CreatePackedBytes(data.data(), data.size(), true, out));
    return bytesOf(out);
}

TEST(PackedFile, PlainFilesRoundTripWhateverTheyHold) {
    TempDir dir;
    std::mt19937_64 rng(7);
    // The position in this list matters: even indexes are packed with preprocessing on, and index
    // 4, the shell binary, is the one expected to take the executable form. Inserting or
    // reordering entries means adjusting the header check below.
    const std::vector<Bytes> inputs = {bytesOf("x"), randomBytes(rng, 100000),
                                       randomBytes(rng, 300000, 2), Bytes(1 << 20, 0),
                                       readFile("/bin/sh")};
    for (size_t i = 0; i < inputs.size(); ++i) {
        writeFile(dir.path("in"), inputs[i]);
        ASSERT_TRUE(
            CreatePackedFile(dir.path("in").c_str(), dir.path("packed").c_str(), i % 2 == 0))
            << i;
        const Bytes packed = readFile(dir.path("packed"));
        OutputBuffer header;
        header.writeVarint32(PACKED_MAGIC);
        header.writeVarint32(ComputeCrc(inputs[i].data(), inputs[i].size()));
        // With preprocessing an executable takes the executable form.
        header.writeVarint32(i == 4 ? PACKED_EXECUTABLE : PACKED_PLAIN);
        // This must hold before the header comparison, which would otherwise build a range running
        // past the end of the packed bytes.
        ASSERT_GT(packed.size(), header.length());
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + static_cast<long>(header.length())),
                  bytesOf(header));
        // Four bytes print as eight digits and three spaces, hence 11 characters. Spelling the
        // magic out catches a mistake in the varint writer, which the expected header above shares
        // with the packer.
        EXPECT_EQ(toHex(packed).substr(0, 11), "E9 AE A8 3F");
        ASSERT_TRUE(UnpackPackedFile(dir.path("packed").c_str(), dir.path("out").c_str())) << i;
        EXPECT_EQ(readFile(dir.path("out")), inputs[i]) << i;
    }
}

// The two entry points differ on empty data: the in-memory one produces a valid packed form of
// zero bytes, while the file one reports that it could not open the file and creates no output.
TEST(PackedFile, EmptyInputPacksInMemoryButNotFromAFile) {
    const Bytes packed = packBytes({});
    OutputBuffer out;
    ASSERT_TRUE(UnpackPackedBytes(InputCursor(packed.data(), packed.size()), out));
    EXPECT_EQ(out.length(), 0u);

    TempDir dir;
    writeFile(dir.path("empty"), {});
    LogRecorder log;
    EXPECT_FALSE(CreatePackedFile(dir.path("empty").c_str(), dir.path("p").c_str(), false));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not open file"});
    EXPECT_FALSE(fileExists(dir.path("p")));
}

// Guards against a packer and unpacker that agree only with each other. The script XORs zlib's CRC
// with 0xFFFFFFFF to undo zlib's final inversion, because the header stores the value without it.
// It also appends stray bytes after the section, which the unpacker has to ignore.
TEST(PackedFile, AFileMadeByPythonsRawLzmaUnpacks) {
    TempDir dir;
    std::mt19937_64 rng(8);
    Bytes data = randomBytes(rng, 150000, 5);
    writeFile(dir.path("data"), data);
    // Independent writer: the header fields and the section framing by hand, the chunks by
    // Python's lzma module in raw mode.
    const std::string script = R"PY(
import lzma, sys, zlib
data = open(sys.argv[1], 'rb').read()
def varint(v):
    out = bytearray()
    while v >= 128:
        out.append((v & 0x7F) | 0x80); v >>= 7
    out.append(v)
    return bytes(out)
chunks = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 9}])
crc = zlib.crc32(data) ^ 0xFFFFFFFF
open(sys.argv[2], 'wb').write(varint(132781929) + varint(crc) + varint(1) + bytes([0x1C]) + varint(len(data)) + chunks + b'trailing')
)PY";
    writeFile(dir.path("make.py"), bytesOf(script));
    ASSERT_EQ(
        run("python3 " + dir.path("make.py") + " " + dir.path("data") + " " + dir.path("packed")),
        0);
    ASSERT_TRUE(UnpackPackedFile(dir.path("packed").c_str(), dir.path("out").c_str()));
    EXPECT_EQ(readFile(dir.path("out")), data);
}

// One broken input: make derives it from a good packed file or builds it from scratch, and lines
// is the complete log expected, in order. A std::function is needed because some of the lambdas
// capture local data.
struct MalformedPacked {
    const char* name;
    std::function<Bytes(const Bytes& good)> make;
    std::vector<std::string> lines;
};

// The magic is correct here, so unpacking gets past that check and the failure comes from the
// directive, the CRC or the body.
Bytes withDirective(uint32_t directive, const Bytes& body, uint32_t crc) {
    OutputBuffer out;
    out.writeVarint32(PACKED_MAGIC);
    out.writeVarint32(crc);
    out.writeVarint32(directive);
    out.write(body.data(), body.size());
    return bytesOf(out);
}

// Wrapping the bytes in a real section lets decompression succeed, so the unpacker goes on to
// reject the contents.
Bytes sectionOf(const Bytes& data) {
    OutputBuffer out;
    EncodeLzma2Section(data.data(), data.size(), out);
    return bytesOf(out);
}

TEST(PackedFile, MalformedFilesFailWithTheirLinesAndLeaveTheOutputAlone) {
    const Bytes payload = bytesOf(std::string(5000, 'p') + "end");
    const uint32_t crc = ComputeCrc(payload.data(), payload.size());
    const Bytes good = packBytes(payload);
    // A group with count 1 and a single stream of length 0, one stream fewer than the executable
    // form needs.
    const Bytes oneStream = hex("EA 9A CA 09 01 00");
    // Two streams of lengths 5 and 0. The five bytes of stream 0 are themselves a group with count
    // 0, so the program opens as a group but holds nothing to read.
    const Bytes twoStreams = hex("EA 9A CA 09 02 05 00 EA 9A CA 09 00");
    // Stream 0 holds 01 02, which does not start with the group magic, so opening the program as a
    // group fails.
    const Bytes badProgramGroup = hex("EA 9A CA 09 02 02 00 01 02");
    const MalformedPacked cases[] = {
        {"empty", [](const Bytes&) { return Bytes{}; }, {"could not open lzma file"}},
        {"two header bytes",
         [](const Bytes&) { return hex("E9 AE"); },
         {"could not read lzma header"}},
        {"no directive",
         [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 6); },
         {"could not read lzma header"}},
        {"wrong magic",
         [](const Bytes& g) {
             // 0xE8 keeps the continuation bit of 0xE9, so the varint still reads as four bytes
             // and only its value is wrong.
             Bytes b = g;
             b[0] = 0xE8;
             return b;
         },
         {"not lzma file"}},
        {"directive 3",
         [&](const Bytes&) { return withDirective(3, sectionOf(payload), crc); },
         {"Unknown preprocessing dirrective"}},
        {"directive 0",
         [&](const Bytes&) { return withDirective(0, sectionOf(payload), crc); },
         {"Unknown preprocessing dirrective"}},
        {"truncated section",
         [](const Bytes& g) { return Bytes(g.begin(), g.end() - 3); },
         {"Error uncompressing data 6", "could not decompress file"}},
        {"crc mismatch",
         [&](const Bytes&) { return withDirective(1, sectionOf(payload), crc ^ 1); },
         {"crc mismatch"}},
        {"executable form: body not a group",
         [&](const Bytes&) { return withDirective(2, sectionOf(payload), crc); },
         {"could not init dif_and_dis set"}},
        {"executable form: one stream",
         [&](const Bytes&) { return withDirective(2, sectionOf(oneStream), crc); },
         {"dis_and_diff too small"}},
        {"executable form: program not a group",
         [&](const Bytes&) { return withDirective(2, sectionOf(badProgramGroup), crc); },
         {"could not init program_source set"}},
        {"executable form: program",
         [&](const Bytes&) { return withDirective(2, sectionOf(twoStreams), crc); },
         {"could not read encoded program"}},
        {"executable form: truncated section",
         [&](const Bytes&) {
             const Bytes s = sectionOf(twoStreams);
             return withDirective(2, Bytes(s.begin(), s.end() - 1), crc);
         },
         {"Error uncompressing data 6", "could not decompress file"}},
    };
    TempDir dir;
    const Bytes previous = bytesOf("previous content");
    for (const auto& c : cases) {
        writeFile(dir.path("bad"), c.make(good));
        writeFile(dir.path("out"), previous);
        LogRecorder log;
        EXPECT_FALSE(UnpackPackedFile(dir.path("bad").c_str(), dir.path("out").c_str())) << c.name;
        EXPECT_EQ(log.messages(), c.lines) << c.name;
        EXPECT_EQ(readFile(dir.path("out")), previous) << c.name;
        // A path with no file yet must stay absent. This second run comes after the log
        // comparison, so its messages do not take part in it.
        EXPECT_FALSE(UnpackPackedFile(dir.path("bad").c_str(), dir.path("fresh").c_str()))
            << c.name;
        EXPECT_FALSE(fileExists(dir.path("fresh"))) << c.name;
    }
    // Nothing but the output file was left behind.
    EXPECT_EQ(run("test $(ls -A " + dir.dir() + " | wc -l) -eq 2"), 0);
}

TEST(PackedFile, BytesAfterTheSectionAreIgnored) {
    Bytes packed = packBytes(bytesOf("payload"));
    packed.push_back(0xEE);
    OutputBuffer out;
    ASSERT_TRUE(UnpackPackedBytes(InputCursor(packed.data(), packed.size()), out));
    EXPECT_EQ(bytesOf(out), bytesOf("payload"));
}

TEST(PackedFile, OutputIntoAMissingDirectoryFails) {
    TempDir dir;
    writeFile(dir.path("packed"), packBytes(bytesOf("payload")));
    LogRecorder log;
    EXPECT_FALSE(UnpackPackedFile(dir.path("packed").c_str(), dir.path("missing/out").c_str()));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not write output file"});
    // A missing input fails as well, even though this output directory exists.
    EXPECT_FALSE(UnpackPackedFile(dir.path("nothing").c_str(), dir.path("out").c_str()));
}

TEST(PackedFile, UnpackingOverItsOwnInputAndKeepingPermissions) {
    TempDir dir;
    writeFile(dir.path("in"), bytesOf("first version"));
    ASSERT_TRUE(CreatePackedFile(dir.path("in").c_str(), dir.path("packed").c_str(), false));
    // The input is mapped while the result is written: replacing it must not disturb the read.
    ASSERT_TRUE(UnpackPackedFile(dir.path("packed").c_str(), dir.path("packed").c_str()));
    EXPECT_EQ(readFile(dir.path("packed")), bytesOf("first version"));

    // The target already exists with mode 0750, and replacing its content must not reset that
    // mode.
    writeFile(dir.path("exe"), bytesOf("old"));
    ::chmod(dir.path("exe").c_str(), 0750);
    ASSERT_TRUE(CreatePackedFile(dir.path("in").c_str(), dir.path("packed2").c_str(), false));
    ASSERT_TRUE(UnpackPackedFile(dir.path("packed2").c_str(), dir.path("exe").c_str()));
    struct stat st;
    ASSERT_EQ(::stat(dir.path("exe").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// 0 and 8 lie just outside the named kinds 1 and 7 and must give the fallback name.
TEST(PackedFile, KindNames) {
    EXPECT_STREQ(ExecutableKindName(1), "WIN_32_X86");
    EXPECT_STREQ(ExecutableKindName(2), "EXE_ELF_32_X86");
    EXPECT_STREQ(ExecutableKindName(5), "ELF_64_X64");
    EXPECT_STREQ(ExecutableKindName(7), "MACHO_X64");
    EXPECT_STREQ(ExecutableKindName(0), "UNKNOWN");
    EXPECT_STREQ(ExecutableKindName(8), "UNKNOWN");
}

}  // namespace
}  // namespace hwpatch::test
