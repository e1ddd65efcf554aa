// Packed files of executables: directive 2 for every kind and for the slices of universal
// files, the universal-file walk's limits, and the failures of programs inside packed files.
#include "packed_executable.h"

#include <gtest/gtest.h>

#include "executable_support.h"
#include "hwpatch/crc.h"
#include "hwpatch/encoded_program.h"
#include "hwpatch/lzma2_section.h"
#include "hwpatch/packed_file.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

uint32_t directiveOf(const Bytes& packed) {
    InputCursor cursor(packed.data(), packed.size());
    uint32_t magic = 0, crc = 0, directive = 0;
    EXPECT_TRUE(cursor.readVarint32(magic) && cursor.readVarint32(crc) &&
                cursor.readVarint32(directive));
    return directive;
}

Bytes packAndUnpack(const Bytes& data, uint32_t expectedDirective) {
    OutputBuffer packed;
    EXPECT_TRUE(CreatePackedBytes(data.data(), data.size(), true, packed));
    EXPECT_EQ(directiveOf(bytesOf(packed)), expectedDirective);
    InputCursor cursor;
    cursor.init(packed);
    OutputBuffer out;
    EXPECT_TRUE(UnpackPackedBytes(cursor, out));
    return bytesOf(out);
}

TEST(PackedExecutable, EveryKindUsesTheExecutableForm) {
    TempDir dir;
    for (const BuiltPair& pair : BuiltPairs()) {
        const std::string path = BuiltExecutable(pair.name, 2);
        ASSERT_TRUE(CreatePackedFile(path.c_str(), dir.path("packed").c_str(), true)) << pair.name;
        EXPECT_EQ(directiveOf(readFile(dir.path("packed"))), PACKED_EXECUTABLE) << pair.name;
        ASSERT_TRUE(UnpackPackedFile(dir.path("packed").c_str(), dir.path("out").c_str()));
        EXPECT_EQ(readFile(dir.path("out")), readFile(path)) << pair.name;
    }
    for (const RealPair& pair : RealPairs()) {
        const Bytes data = readFile(pair.newPath);
        EXPECT_EQ(packAndUnpack(data, PACKED_EXECUTABLE), data) << pair.name;
    }
}

TEST(PackedExecutable, UniversalFilesAreWalkedWithinTheirLimits) {
    const Bytes fat = readFile(BuiltExecutable("fat", 1));
    std::vector<PackedElement> elements;
    ASSERT_EQ(FindPackedElements(fat.data(), fat.size(), elements), PATCH_OK);
    ASSERT_EQ(elements.size(), 1u) << "only the x86-64 slice is an image the readers take";
    EXPECT_EQ(elements[0].kind, uint32_t{EXE_MACHO_X64});
    EXPECT_GE(elements[0].offset, 4096u);
    EXPECT_EQ(packAndUnpack(fat, PACKED_EXECUTABLE), fat);

    // Nine architectures, a slice past the end, or a file below 4096 bytes: no walk, and the
    // whole file is no image, so the plain form.
    Bytes nine = fat;
    nine[7] = 9;
    Bytes pastEnd = fat;
    pastEnd[8 + 12] = 0x7F;  // first slice's size
    Bytes small(4000, 0);
    small[0] = 0xCA, small[1] = 0xFE, small[2] = 0xBA, small[3] = 0xBE, small[7] = 1;
    for (const Bytes* data : {&nine, &pastEnd, &small}) {
        EXPECT_EQ(FindPackedElements(data->data(), data->size(), elements), PATCH_NO_DISASSEMBLER);
        EXPECT_EQ(packAndUnpack(*data, PACKED_PLAIN), *data);
    }
}

// A stored program that loads but does not assemble: two PE table operations.
TEST(PackedExecutable, AProgramThatDoesNotAssembleFailsTheUnpack) {
    EncodedProgram program;
    program.ops = {OP_PE_RELOC_TABLE, OP_PE_RELOC_TABLE};
    OutputStreamGroup stored;
    ASSERT_EQ(StoreEncodedProgram(program, stored), PATCH_OK);
    OutputStreamGroup body;
    body.setCount(2);
    ASSERT_TRUE(stored.serialize(*body.stream(0)));
    body.stream(1)->writeByte(0);  // an empty diff: method 0, length 0, no blocks
    body.stream(1)->write("\0\0\0\0", 4);
    OutputBuffer bodyBytes;
    ASSERT_TRUE(body.serialize(bodyBytes));
    OutputBuffer packed;
    ASSERT_TRUE(WritePackedHeader(packed, ComputeCrc(nullptr, 0)));
    packed.writeVarint32(PACKED_EXECUTABLE);
    ASSERT_TRUE(EncodeLzma2Section(bodyBytes.data(), bodyBytes.length(), packed));
    LogRecorder log;
    OutputBuffer out;
    InputCursor cursor;
    cursor.init(packed);
    EXPECT_FALSE(UnpackPackedBytes(cursor, out));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"could not assemble program"});
}

}  // namespace
}  // namespace hwpatch::test
