/*
 * Checks how an encoded program is built, stored in streams, loaded again and assembled into
 * bytes. The Push and Define calls fill parallel lists: ops says what to do next, and each op
 * takes its operands in order from the lists for origins, copies and label indexes. Assembling
 * walks the ops while tracking the current address, which relative references and relocation
 * tables depend on. The tests compare the assembled bytes with hand-computed ones, then break one
 * list or stream at a time and expect a failure status.
 */
#include "hwpatch/encoded_program.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace hwpatch::test {
namespace {

// Returns what was written whatever the status, so a test that expects a failure can ignore the
// bytes.
Bytes assemble(EncodedProgram& program, int expected = PATCH_OK) {
    OutputBuffer out;
    EXPECT_EQ(AssembleEncodedProgram(program, out), expected);
    return bytesOf(out);
}

// Stores, serializes, parses and loads a program.
std::unique_ptr<EncodedProgram> storeAndLoad(const EncodedProgram& program, Bytes* stored) {
    OutputStreamGroup group;
    EXPECT_EQ(StoreEncodedProgram(program, group), PATCH_OK);
    OutputBuffer bytes;
    EXPECT_TRUE(group.serialize(bytes));
    if (stored) *stored = bytesOf(bytes);
    InputStreamGroup input;
    EXPECT_TRUE(input.init(bytes.data(), bytes.length()));
    std::unique_ptr<EncodedProgram> loaded;
    EXPECT_EQ(LoadEncodedProgram(input, loaded), PATCH_OK);
    return loaded;
}

TEST(EncodedProgram, CopiesMerge) {
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EncodedProgram merged;
    // The first call alone would give a single-byte op, which has no count. Further copies
    // directly behind it turn it into one OP_COPY whose count grows from 1 to 2 to 5.
    merged.PushCopy(1, bytes);
    merged.PushCopy(1, bytes + 1);
    merged.PushCopy(3, bytes + 2);
    EXPECT_EQ(merged.ops, std::vector<uint32_t>{OP_COPY});
    EXPECT_EQ(merged.copyCounts, std::vector<uint32_t>{5});
    EXPECT_EQ(merged.copyBytes, Bytes(bytes, bytes + 5));

    EncodedProgram single;
    single.PushCopy(1, bytes);
    EXPECT_EQ(single.ops, std::vector<uint32_t>{OP_COPY_BYTE});
    EXPECT_TRUE(single.copyCounts.empty());
}

TEST(EncodedProgram, GapsInLabelTablesTakeThePreviousAddress) {
    EncodedProgram program;
    program.DefineRel32RVA(0, 0x1000);
    // Index 1 is left out and takes 0x1000 from index 0. In the abs32 table index 0 is the gap;
    // with nothing before it, it becomes 0.
    program.DefineRel32RVA(2, 0x3000);
    program.DefineAbs32RVA(1, 0x50);
    program.CloseLabelTables();
    EXPECT_EQ(program.rel32Rvas, (std::vector<RVA>{0x1000, 0x1000, 0x3000}));
    EXPECT_EQ(program.abs32Rvas, (std::vector<RVA>{0, 0x50}));
    Bytes stored;
    const auto loaded = storeAndLoad(program, &stored);
    EXPECT_EQ(loaded->rel32Rvas, program.rel32Rvas);
    // Stream 6 (rel32 addresses as deltas): 3, 0x1000, 0, 0x2000.
    OutputStreamGroup group;
    StoreEncodedProgram(program, group);
    EXPECT_EQ(toHex(*group.stream(6)), "03 80 20 00 80 40");
    EXPECT_EQ(toHex(*group.stream(8)), "");
}

TEST(EncodedProgram, RelativeAndAbsoluteReferences) {
    const uint8_t two[2] = {0xAA, 0xBB};
    EncodedProgram program;
    program.DefineRel32RVA(0, 0x1100);
    program.PushOrigin(0x1000);
    program.PushCopy(2, two);
    program.PushRel32(0);
    // The reference sits at 0x1002, behind the two copied bytes, and counts from its own end:
    // 0x1100 - 0x1006 = 0xFA.
    EXPECT_EQ(toHex(assemble(program)), "AA BB FA 00 00 00");

    // Only the low 32 bits of the image base are kept: 0x40000000 + 0x1234 gives 0x40001234,
    // stored low byte first.
    EncodedProgram based(0x140000000ull);
    based.DefineAbs32RVA(0, 0x1234);
    based.PushAbs32(0);
    EXPECT_EQ(toHex(assemble(based)), "34 12 00 40");
    OutputStreamGroup group;
    StoreEncodedProgram(based, group);
    EXPECT_EQ(toHex(*group.stream(0)).substr(0, 14), "80 80 80 80 04");  // 0x40000000
    EXPECT_EQ(storeAndLoad(based, nullptr)->imageBase, 0x40000000u);
}

// Absolute references at the given RVAs, the relocation op first, then one byte.
EncodedProgram relocated(uint32_t tableOp, const std::vector<RVA>& positions) {
    EncodedProgram program;
    // RVA 0 on image base 0 makes each reference four zero bytes, easy to tell from the table
    // before them.
    program.DefineAbs32RVA(0, 0);
    program.ops.push_back(tableOp);
    for (RVA position : positions) program.PushOrigin(position), program.PushAbs32(0);
    const uint8_t tail = 0xCC;
    program.PushCopy(1, &tail);
    return program;
}

TEST(EncodedProgram, RelocationTablesAreRegeneratedBeforeTheBytesBehindThem) {
    // One block per 4 KiB page: page address, block size, then 16-bit entries with type 3 in the
    // top four bits and the page offset below. Page 0x1000 has two entries, so 8 + 4 = 12 bytes;
    // page 0x3000 has one and is padded with a zero entry to 12. The 12 zero bytes after that are
    // the three references.
    EncodedProgram pe = relocated(OP_PE_RELOC_TABLE, {0x1000, 0x1004, 0x3008});
    EXPECT_EQ(toHex(assemble(pe)),
              "00 10 00 00 0C 00 00 00 00 30 04 30 "
              "00 30 00 00 0C 00 00 00 08 30 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 CC");
    // The 64-bit table differs in the entry type, 10 instead of 3: offset 0x010 becomes A010.
    EncodedProgram pe64 = relocated(OP_PE64_RELOC_TABLE, {0x2010});
    EXPECT_EQ(toHex(assemble(pe64)).substr(0, 35), "00 20 00 00 0C 00 00 00 10 A0 00 00");

    // The last position keeps its place.
    EncodedProgram elf = relocated(OP_ELF_RELOC_TABLE, {0x2004, 0x2000, 0x1000});
    EXPECT_EQ(toHex(assemble(elf)).substr(0, 71),
              "00 20 00 00 08 00 00 00 04 20 00 00 08 00 00 00 00 10 00 00 08 00 00 00");
    EncodedProgram arm = relocated(OP_ELF_ARM_RELOC_TABLE, {0x40});
    EXPECT_EQ(toHex(assemble(arm)), "40 00 00 00 17 00 00 00 00 00 00 00 CC");
    // Without positions the table takes no bytes at all, not even an empty block.
    EncodedProgram none = relocated(OP_PE_RELOC_TABLE, {});
    EXPECT_EQ(toHex(assemble(none)), "CC");
}

TEST(EncodedProgram, ArmBranchesAreUnpacked) {
    EncodedProgram program;
    program.DefineRel32RVA(0, 0x100);
    program.PushOrigin(0x100);
    // Thumb counts from the address plus 4, so a branch to itself stores -4 / 2 = -2, E7FE. The BL
    // counts from its address plus 8: 0x100 - 0x10A = -10, shifted right by two with rounding
    // down, is -3. The last branch, at 0x106, stores (0x100 - 0x10A) / 2 = -5, E7FB.
    program.PushRel32Arm(0x201C, 0);  // Thumb branch to itself
    program.PushRel32Arm(0x30EB, 0);  // BL from 0x102 to 0x100
    program.ops.push_back(0x1201C);   // bits 12-15 decide; higher bits pass
    program.rel32Ix.push_back(0);
    EXPECT_EQ(toHex(assemble(program)), "FE E7 FD FF FF EB FB E7");
}

TEST(EncodedProgram, MalformedProgramsDoNotAssemble) {
    const uint8_t byte = 1;
    struct Case {
        const char* what;
        // Applied to a program that is valid until then: one label in each table and one copied
        // byte, which is already used up.
        std::function<void(EncodedProgram&)> spoil;
    } cases[] = {
        {"missing origin", [](EncodedProgram& p) { p.ops.push_back(OP_ORIGIN); }},
        {"missing copy count", [](EncodedProgram& p) { p.ops.push_back(OP_COPY); }},
        {"copy past the bytes",
         [](EncodedProgram& p) { p.ops.push_back(OP_COPY), p.copyCounts.push_back(9); }},
        {"missing rel32 index", [](EncodedProgram& p) { p.ops.push_back(OP_REL32); }},
        {"rel32 index past the table", [](EncodedProgram& p) { p.PushRel32(5); }},
        {"abs32 index past the table", [](EncodedProgram& p) { p.PushAbs32(5); }},
        {"two PE tables", [](EncodedProgram& p) { p.ops.push_back(5), p.ops.push_back(8); }},
        {"two ELF tables", [](EncodedProgram& p) { p.ops.push_back(6), p.ops.push_back(7); }},
        {"unknown op", [](EncodedProgram& p) { p.ops.push_back(9); }},
        {"ARM kind 6", [](EncodedProgram& p) { p.PushRel32Arm(0x6000, 0); }},
        {"unused copy byte", [&](EncodedProgram& p) { p.copyBytes.push_back(byte); }},
        {"unused rel32 index", [](EncodedProgram& p) { p.rel32Ix.push_back(0); }},
        {"unused abs32 index", [](EncodedProgram& p) { p.abs32Ix.push_back(0); }},
        {"unused copy count", [](EncodedProgram& p) { p.copyCounts.push_back(0); }},
    };
    for (const Case& c : cases) {
        EncodedProgram program;
        program.DefineRel32RVA(0, 0);
        program.DefineAbs32RVA(0, 0);
        program.PushCopy(1, &byte);
        c.spoil(program);
        assemble(program, PATCH_ASSEMBLY_FAILED);
        SCOPED_TRACE(c.what);
    }
    // Origins are the exception among the lists: one left unused does not fail, and an empty
    // program assembles to nothing.
    EncodedProgram leftOverOrigin;
    leftOverOrigin.origins.push_back(7);
    EXPECT_TRUE(assemble(leftOverOrigin).empty());
}

TEST(EncodedProgram, ThousandsOfPositionsOnOnePageFail) {
    // The limit is 4096 entries in a page's block. It counts positions, not distinct addresses, as
    // the same one is repeated here.
    EncodedProgram program = relocated(OP_PE_RELOC_TABLE, std::vector<RVA>(4097, 0x1000));
    assemble(program, PATCH_ASSEMBLY_FAILED);
    EncodedProgram full = relocated(OP_PE_RELOC_TABLE, std::vector<RVA>(4096, 0x1000));
    assemble(full);
}

TEST(EncodedProgram, LoadingNeedsExactlyNineWellFormedStreams) {
    EncodedProgram program;
    program.DefineRel32RVA(0, 0x44);
    const uint8_t bytes[3] = {7, 8, 9};
    program.PushOrigin(0x10);
    program.PushCopy(3, bytes);
    program.PushRel32(0);
    Bytes stored;
    const auto loaded = storeAndLoad(program, &stored);
    EXPECT_EQ(loaded->ops, program.ops);
    EXPECT_EQ(loaded->copyBytes, program.copyBytes);
    EXPECT_EQ(assemble(*loaded), assemble(program));

    // Returns -1 when the stream container itself does not parse, which keeps that apart from a
    // program the loader refuses. It also checks that the output pointer is set exactly on
    // success.
    const auto load = [](OutputStreamGroup& group) {
        OutputBuffer bytes;
        group.serialize(bytes);
        InputStreamGroup input;
        if (!input.init(bytes.data(), bytes.length())) return -1;
        std::unique_ptr<EncodedProgram> out;
        const int status = LoadEncodedProgram(input, out);
        EXPECT_EQ(out != nullptr, status == PATCH_OK);
        return status;
    };
    // Each stream must be used up to its last byte, so one added zero is enough to fail.
    for (uint32_t stream = 0; stream < 9; ++stream) {
        OutputStreamGroup extra;
        StoreEncodedProgram(program, extra);
        extra.stream(stream)->writeByte(0);
        EXPECT_EQ(load(extra), PATCH_PROGRAM_READ_FAILED) << "extra byte in stream " << stream;
    }
    OutputStreamGroup huge;
    // The first value is the image base; the count comes second.
    huge.stream(0)->writeVarint32(0);
    huge.stream(0)->writeVarint32(0xFFFFFFF0u);  // a count no stream could hold
    EXPECT_EQ(load(huge), PATCH_PROGRAM_READ_FAILED);
    OutputStreamGroup eight;
    StoreEncodedProgram(program, eight);
    eight.setCount(8);
    EXPECT_EQ(load(eight), PATCH_PROGRAM_READ_FAILED);
    OutputStreamGroup empty;
    EXPECT_EQ(load(empty), PATCH_PROGRAM_READ_FAILED);
}

TEST(EncodedProgram, EncodingNeedsIndexedLabels) {
    const uint8_t bytes[2] = {1, 2};
    InstructionProgram program(EXE_ELF_32_X86);
    program.AppendOrigin(0x100);
    program.AppendBytes(bytes, 2);
    program.AppendRel32(0x100);
    program.AppendAbs32(0x200);
    program.AssignLabelIndexes();
    std::unique_ptr<EncodedProgram> encoded;
    ASSERT_EQ(EncodeInstructionProgram(program, encoded), PATCH_OK);
    EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{OP_ORIGIN, OP_COPY, OP_REL32, OP_ABS32}));
    // The rel32 sits at 0x102 and ends at 0x106, so its target 0x100 is -6, FFFFFFFA. The image
    // base is 0, which leaves the abs32 as plain 0x200.
    EXPECT_EQ(toHex(assemble(*encoded)), "01 02 FA FF FF FF 00 02 00 00");
    program.ClearLabelIndexes();
    EXPECT_EQ(EncodeInstructionProgram(program, encoded), PATCH_DIFF_FAILED);
    // The pointer still held the program encoded above, so a failed call has to clear it.
    EXPECT_EQ(encoded, nullptr);
}

}  // namespace
}  // namespace hwpatch::test
