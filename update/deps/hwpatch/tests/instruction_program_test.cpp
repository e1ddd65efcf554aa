/*
 * Checks instruction programs and ARM branch packing on small inputs with known results. The
 * program tests append references or bytes, have the labels built, then look at label counts,
 * indexes and the instruction list; appending comes first, because a program with labels takes no
 * more. The branch tests pack a machine word into a 16-bit op and a relative distance and unpack
 * it again, against fixed values, whole encoding ranges and random words.
 */
#include "hwpatch/instruction_program.h"

#include <gtest/gtest.h>

#include <random>

#include "hwpatch/arm_branch.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// An absent address gives -2, an index that no test here expects, so a missing label shows up as a
// failed comparison.
int32_t indexAt(const std::vector<Label>& labels, RVA rva) {
    for (const Label& label : labels)
        if (label.rva == rva) return label.index;
    return -2;
}

// Labels are kept per address and per reference kind: the two rel32 references to 0x500 share one
// label, while the abs32 reference to the same address gets its own.
TEST(InstructionProgram, ReferencesToOneAddressShareACountedLabel) {
    InstructionProgram program(EXE_ELF_64_X64);
    ASSERT_TRUE(program.AppendRel32(0x500));
    ASSERT_TRUE(program.AppendRel32(0x500));
    ASSERT_TRUE(program.AppendAbs32(0x500));
    program.AssignLabelIndexes();
    ASSERT_EQ(program.rel32Labels().size(), 1u);
    EXPECT_EQ(program.rel32Labels()[0].count, 2);
    ASSERT_EQ(program.abs32Labels().size(), 1u);
    EXPECT_EQ(program.abs32Labels()[0].count, 1);
    EXPECT_EQ(program.Rel32LabelOf(program.instructions()[1])->rva, 0x500u);
    EXPECT_EQ(program.Abs32LabelOf(program.instructions()[1]), nullptr);
    EXPECT_FALSE(program.AppendOrigin(0)) << "the program is closed once it has labels";
}

TEST(InstructionProgram, IndexesFollowAddresses) {
    InstructionProgram program(EXE_WIN_32_X86);
    // An index taken from the order of appending would be 0 for 0x3000; the expected one is its
    // rank by address, 2.
    for (RVA rva : {0x3000u, 0x1000u, 0x2000u}) program.AppendAbs32(rva);
    program.AssignLabelIndexes();
    EXPECT_EQ(indexAt(program.abs32Labels(), 0x3000), 2);
    EXPECT_EQ(indexAt(program.abs32Labels(), 0x1000), 0);
    EXPECT_EQ(indexAt(program.abs32Labels(), 0x2000), 1);
}

TEST(InstructionProgram, FillForwardBackwardThenInfill) {
    InstructionProgram program(EXE_ELF_32_X86);
    for (RVA rva : {10u, 20u, 30u}) program.AppendRel32(rva);
    // The labels exist after this call too, but without indexes, so the test can set the ones that
    // filling starts from.
    program.ClearLabelIndexes();
    program.rel32Labels()[1].index = 0;  // the label at 20
    program.FillLabelIndexes();
    EXPECT_EQ(indexAt(program.rel32Labels(), 30), 1);  // forward from 20
    EXPECT_EQ(indexAt(program.rel32Labels(), 10), 2);  // no room before 0: infill
    EXPECT_EQ(indexAt(program.rel32Labels(), 20), 0);

    // Backward fill takes the index right below the next label's.
    InstructionProgram backward(EXE_ELF_32_X86);
    for (RVA rva : {10u, 20u, 30u}) backward.AppendRel32(rva);
    backward.ClearLabelIndexes();
    backward.rel32Labels()[1].index = 2;
    backward.rel32Labels()[2].index = 0;
    backward.FillLabelIndexes();
    EXPECT_EQ(indexAt(backward.rel32Labels(), 10), 1);
}

TEST(InstructionProgram, ContiguousByteRunsMerge) {
    const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    InstructionProgram program(EXE_MACHO_X64);
    program.AppendByteAt(bytes);
    program.AppendByteAt(bytes + 1);
    program.AppendBytes(bytes + 2, 2);
    // The first run holds bytes 0 to 3 and could only continue at bytes + 4, so this call begins a
    // second one. The four instructions end up with lengths 4, 1, 0 and 1.
    program.AppendBytes(bytes + 5, 1);  // not contiguous
    program.AppendBytes(bytes, 0);
    program.AppendBytes(bytes, 1);  // a zero-length run stays alone
    ASSERT_EQ(program.instructions().size(), 4u);
    EXPECT_EQ(program.instructions()[0].value, 4u);
    EXPECT_EQ(program.instructions()[1].value, 1u);
    EXPECT_EQ(program.instructions()[2].value, 0u);
}

// ARM programs drop branch labels used five times or less; others keep every label.
TEST(InstructionProgram, TrimmingDropsRareArmLabelsOnly) {
    const uint8_t branch[4] = {0xFE, 0xE7, 0, 0};
    for (uint32_t kind : {uint32_t{EXE_ELF_32_ARM}, uint32_t{EXE_ELF_32_X86}}) {
        InstructionProgram program(kind);
        // Five references are the most that still count as rare, six the fewest that keep a label.
        // The op 0x201C is what PackBranch yields for these bytes, the halfword 0xE7FE.
        for (int i = 0; i < 5; ++i) program.AppendRel32Arm(0x201C, 0x100, branch, 2);
        for (int i = 0; i < 6; ++i) program.AppendRel32Arm(0x201C, 0x200, branch, 2);
        program.AssignLabelIndexes();
        ASSERT_EQ(TrimProgramLabels(program), PATCH_OK);
        const std::vector<Label>& labels = program.rel32Labels();
        const bool arm = kind == EXE_ELF_32_ARM;
        EXPECT_EQ(labels[0].inTable, !arm);
        EXPECT_TRUE(labels[1].inTable);
        EXPECT_EQ(labels[0].index, 0) << "a trimmed label keeps its index";
        // In the ARM program the five branches to 0x100 turn into byte runs of the branch size, 2;
        // instruction 5 is the first branch to 0x200 and stays a reference.
        EXPECT_EQ(program.instructions()[0].kind, arm ? INSN_BYTES : INSN_REL32_ARM);
        EXPECT_EQ(program.instructions()[0].value, arm ? 2u : 0u);
        EXPECT_EQ(program.instructions()[5].kind, INSN_REL32_ARM);
    }
    // A single reference makes the label rare, but a branch of size 0 has no bytes to turn into,
    // so trimming fails.
    InstructionProgram zeroSize(EXE_ELF_32_ARM);
    zeroSize.AppendRel32Arm(0x201C, 0x100, branch, 0);
    zeroSize.AssignLabelIndexes();
    EXPECT_EQ(TrimProgramLabels(zeroSize), PATCH_TRIM_FAILED);
}

// ---- ARM branch packing ----

struct BranchVector {
    uint32_t kind, word, rva;
    uint16_t op;
    uint32_t relative;
};

// The top hex digit of the op tells the branch kind and the low bits keep opcode bits: 0xE7FE >>
// 11 = 0x1C gives 0x201C. The distance counts from the branch itself, so the BL with offset 0
// gives 0 + 8. For T25 the second digit holds the prefetch (2 in 0x42F6, 4 in 0x44F6), so
// UnpackBranch needs no address.
TEST(ArmBranch, KnownBranches) {
    const BranchVector vectors[] = {
        {ARM_BRANCH_T11, 0xE7FE, 0x1000, 0x201C, 0},      // Thumb branch to itself
        {ARM_BRANCH_A24, 0xEB000000, 0x2000, 0x30EB, 8},  // BL with offset 0
        {ARM_BRANCH_T8, 0xD0FE, 0x10, 0x10D0, 0},         // BEQ to itself
        {ARM_BRANCH_T25, 0xF000E800, 0x1002, 0x42F6, 2},  // BLX at 2 mod 4: prefetch 2
        {ARM_BRANCH_T25, 0xF000E800, 0x1004, 0x44F6, 4},  // BLX at a multiple of 4
        {ARM_BRANCH_T25, 0xF7FFFFFE, 0x1000, 0x44F7, 0},  // BL to itself
        {ARM_BRANCH_T21, 0xF43FAFFE, 0x1000, 0x5000, 0},  // BEQ.W to itself
    };
    for (const BranchVector& v : vectors) {
        uint16_t op = 0;
        uint32_t relative = 0, word = 0;
        ASSERT_TRUE(PackBranch(v.kind, v.word, v.rva, op, relative));
        EXPECT_EQ(op, v.op) << std::hex << v.word;
        EXPECT_EQ(relative, v.relative) << std::hex << v.word;
        ASSERT_TRUE(UnpackBranch(v.kind, op, relative, word));
        EXPECT_EQ(word, v.word);
    }
    uint16_t op;
    uint32_t value;
    EXPECT_FALSE(PackBranch(5, 0, 0, op, value));
    EXPECT_FALSE(UnpackBranch(5, 0, 0, value));
    EXPECT_EQ(ArmBranchSize(5), 65535);
}

bool roundTrips(uint32_t kind, uint32_t word, uint32_t rva) {
    uint16_t op = 0;
    uint32_t relative = 0, back = 0;
    return PackBranch(kind, word, rva, op, relative) && UnpackBranch(kind, op, relative, back) &&
           back == word;
}

TEST(ArmBranch, EveryThumbBranchRoundTrips) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        if ((h & 0xF000) == 0xD000) ASSERT_TRUE(roundTrips(ARM_BRANCH_T8, h, 0)) << h;
        if ((h & 0xF800) == 0xE000) ASSERT_TRUE(roundTrips(ARM_BRANCH_T11, h, 0)) << h;
    }
}

TEST(ArmBranch, RandomLongBranchesRoundTrip) {
    std::mt19937 rng(11);
    // Counted by kind value, so that the checks after the loop show the random words did reach
    // these kinds.
    int tested[5] = {};
    for (int i = 0; i < 1000000; ++i) {
        const uint32_t word = rng(), rva = rng() & ~1u;
        if ((word & 0x0E000000) == 0x0A000000) {
            ASSERT_TRUE(roundTrips(ARM_BRANCH_A24, word, rva & ~3u)) << word;
            ++tested[2];
        }
        // Any Thumb-2 branch: the top five bits and bit 15 fixed, everything else random.
        const uint32_t branch = (word & ~0xF8008000u) | 0xF0008000u;
        // Bits 14 and 12 both clear mark the conditional form, as in 0xF43FAFFE; with either set
        // the word is a B.W, BL or BLX, which share T25.
        const uint32_t kind = (branch & 0x5000) != 0 ? ARM_BRANCH_T25 : ARM_BRANCH_T21;
        ASSERT_TRUE(roundTrips(kind, branch, rva)) << std::hex << branch << " " << rva;
        ++tested[kind];
    }
    EXPECT_GT(tested[2], 1000);
    EXPECT_GT(tested[3], 1000);
    EXPECT_GT(tested[4], 1000);
}

}  // namespace
}  // namespace hwpatch::test
