// Hand-made images (32-bit x86 ELF and PE, x86-64 Mach-O) whose instruction programs and encoded
// forms are worked out by hand from the format's rules: the golden vectors that guard the readers'
// bit-exactness (round trips cannot, since the writer shares the readers).
#include <gtest/gtest.h>

#include <cstring>

#include "executable_support.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

void put(Bytes& b, size_t at, uint64_t value, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// 0x000 header, 0x034 one PT_LOAD over the file, 0x100 .rel.dyn (two R_386_RELATIVE entries),
// 0x180 .text (an absolute address, a call, a conditional jump), 0x1A0 .data (an absolute
// address), 0x1B0 a symbol-table-typed section, 0x1C0 five section headers.
Bytes goldenElf() {
    Bytes b(0x1C0 + 5 * 40, 0);
    std::memcpy(b.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    put(b, 16, 3, 2), put(b, 18, 3, 2), put(b, 20, 1, 4), put(b, 28, 0x34, 4);
    put(b, 32, 0x1C0, 4), put(b, 40, 52, 2), put(b, 42, 32, 2), put(b, 44, 1, 2);
    put(b, 46, 40, 2), put(b, 48, 5, 2);
    put(b, 0x34, 1, 4), put(b, 0x34 + 16, uint32_t(b.size()), 4),
        put(b, 0x34 + 20, uint32_t(b.size()), 4);
    put(b, 0x100, 0x184, 4), put(b, 0x104, 8, 4), put(b, 0x108, 0x1A0, 4), put(b, 0x10C, 8, 4);
    for (size_t i = 0x180; i < 0x1A0; ++i) b[i] = 0x90;
    put(b, 0x184, 0x1A0, 4);                                           // absolute address of .data
    b[0x188] = 0xE8, put(b, 0x189, uint32_t(-0xD), 4);                 // call 0x180
    b[0x18D] = 0x0F, b[0x18E] = 0x85, put(b, 0x18F, uint32_t(-3), 4);  // jne 0x190
    put(b, 0x1A0, 0x184, 4);
    const uint32_t sections[5][4] = {// type, address and offset, size, entry size
                                     {0, 0, 0, 0},
                                     {9, 0x100, 16, 8},
                                     {1, 0x180, 0x20, 0},
                                     {1, 0x1A0, 0x10, 0},
                                     {2, 0x1B0, 0x10, 0}};
    for (int i = 0; i < 5; ++i) {
        const size_t h = 0x1C0 + 40 * i;
        put(b, h + 4, sections[i][0], 4), put(b, h + 12, sections[i][1], 4);
        put(b, h + 16, sections[i][1], 4), put(b, h + 20, sections[i][2], 4);
        put(b, h + 36, sections[i][3], 4);
    }
    return b;
}

// Detects `image` as `expectedKind` over its whole length and reads it into `program`.
void readWhole(const Bytes& image, uint32_t expectedKind,
               std::unique_ptr<InstructionProgram>& program) {
    uint32_t kind = 0;
    uint64_t length = 0;
    ASSERT_EQ(DetectExecutableKind(image.data(), image.size(), kind, length), PATCH_OK);
    EXPECT_EQ(kind, expectedKind);
    EXPECT_EQ(length, image.size());
    ASSERT_EQ(ParseExecutable(image.data(), image.size(), program), PATCH_OK);
}

// Trims and encodes the program, and checks that it assembles back into the image.
std::unique_ptr<EncodedProgram> encodeAndCheck(InstructionProgram& program, const Bytes& image) {
    std::unique_ptr<EncodedProgram> encoded;
    EXPECT_EQ(TrimProgramLabels(program), PATCH_OK);
    EXPECT_EQ(EncodeInstructionProgram(program, encoded), PATCH_OK);
    if (!encoded) return encoded;
    EncodedProgram copy = *encoded;
    OutputBuffer assembled;
    EXPECT_EQ(AssembleEncodedProgram(copy, assembled), PATCH_OK);
    EXPECT_EQ(bytesOf(assembled), image);
    return encoded;
}

TEST(ElfGolden, AHandMadeImageReadsEncodesAndAssemblesAsWorkedOut) {
    const Bytes image = goldenElf();
    std::unique_ptr<InstructionProgram> program;
    readWhole(image, EXE_ELF_32_X86, program);
    ASSERT_TRUE(program);
    std::vector<uint32_t> kinds;
    for (const Instruction& insn : program->instructions()) kinds.push_back(insn.kind);
    EXPECT_EQ(kinds,
              (std::vector<uint32_t>{INSN_BYTES, INSN_ELF_RELOCS, INSN_BYTES, INSN_ORIGIN,
                                     INSN_BYTES, INSN_ABS32, INSN_BYTES, INSN_REL32, INSN_BYTES,
                                     INSN_REL32, INSN_BYTES, INSN_ORIGIN, INSN_ABS32, INSN_BYTES}));

    const std::unique_ptr<EncodedProgram> encoded = encodeAndCheck(*program, image);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{1, 6, 1, 0, 1, 4, 2, 3, 1, 3, 1, 0, 4, 1}));
    EXPECT_EQ(encoded->copyCounts, (std::vector<uint32_t>{0x100, 0x70, 4, 2, 13, 0xE4}));
    EXPECT_EQ(encoded->origins, (std::vector<RVA>{0x180, 0x1A0}));
    EXPECT_EQ(encoded->abs32Rvas, (std::vector<RVA>{0x184, 0x1A0}));
    EXPECT_EQ(encoded->rel32Rvas, (std::vector<RVA>{0x180, 0x190}));
    EXPECT_EQ(encoded->abs32Ix, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(encoded->rel32Ix, (std::vector<uint32_t>{0, 1}));

    OutputStreamGroup stored;
    ASSERT_EQ(StoreEncodedProgram(*encoded, stored), PATCH_OK);
    EXPECT_EQ(toHex(*stored.stream(0)), "00 02 80 03 A0 03");
    EXPECT_EQ(toHex(*stored.stream(5)), "02 84 03 1C");
    EXPECT_EQ(toHex(*stored.stream(6)), "02 80 03 10");
    EXPECT_EQ(toHex(*stored.stream(7)), "06 80 02 70 04 02 0D E4 01");
}

// The same image with its first relocation entry of another type: the one absolute address
// left (in .data) does not match the section's first entry, so the section stays bytes.
TEST(ElfGolden, AMismatchingRelocationKeepsTheSectionAsBytes) {
    Bytes image = goldenElf();
    put(image, 0x104, 1, 4);  // R_386_32
    std::unique_ptr<InstructionProgram> program;
    ASSERT_EQ(ParseExecutable(image.data(), image.size(), program), PATCH_OK);
    for (const Instruction& insn : program->instructions()) EXPECT_NE(insn.kind, INSN_ELF_RELOCS);
    ASSERT_EQ(program->abs32Labels().size(), 1u);
    EXPECT_EQ(program->abs32Labels()[0].rva, 0x184u);  // the word stored at 0x1A0
}

// 0x000 "MZ" with the PE header at 0x80, image base 0x400000, a base relocation directory
// (0x3000, 12); .text (RVA 0x1000, raw 0x200-0x400): mov eax, 0x401010 (relocated), call 0x1010,
// ret; .reloc (RVA 0x3000, raw 0x400-0x600): one block for page 0x1000.
Bytes goldenPe() {
    Bytes b(0x600, 0);
    b[0] = 'M', b[1] = 'Z', put(b, 0x3C, 0x80, 4);
    std::memcpy(&b[0x80], "PE\0\0", 4);
    put(b, 0x84, 0x14C, 2), put(b, 0x86, 2, 2), put(b, 0x94, 0xE0, 2);
    const size_t optional = 0x98;
    put(b, optional, 0x10B, 2), put(b, optional + 28, 0x400000, 4);
    put(b, optional + 56, 0x4000, 4), put(b, optional + 92, 16, 4);
    put(b, optional + 96 + 5 * 8, 0x3000, 4), put(b, optional + 96 + 5 * 8 + 4, 12, 4);
    const struct {
        const char* name;
        uint32_t virtualSize, virtualAddress, raw;
    } sections[2] = {{".text", 0x20, 0x1000, 0x200}, {".reloc", 12, 0x3000, 0x400}};
    for (int i = 0; i < 2; ++i) {
        const size_t h = optional + 0xE0 + 40 * i;
        std::memcpy(&b[h], sections[i].name, std::strlen(sections[i].name));
        put(b, h + 8, sections[i].virtualSize, 4), put(b, h + 12, sections[i].virtualAddress, 4);
        put(b, h + 16, 0x200, 4), put(b, h + 20, sections[i].raw, 4);
    }
    b[0x200] = 0xB8, put(b, 0x201, 0x401010, 4);  // mov eax, 0x401010
    b[0x205] = 0xE8, put(b, 0x206, 6, 4);         // call 0x1010
    b[0x20A] = 0xC3, b[0x210] = 0xC3;
    put(b, 0x400, 0x1000, 4), put(b, 0x404, 12, 4), put(b, 0x408, 0x3001, 2);
    return b;
}

TEST(PeGolden, AHandMadeImageReadsEncodesAndAssemblesAsWorkedOut) {
    const Bytes image = goldenPe();
    std::unique_ptr<InstructionProgram> program;
    readWhole(image, EXE_WIN_32_X86, program);
    ASSERT_TRUE(program);
    const std::unique_ptr<EncodedProgram> encoded = encodeAndCheck(*program, image);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{1, 0, 2, 4, 2, 3, 1, 0, 5, 1}));
    EXPECT_EQ(encoded->copyCounts, (std::vector<uint32_t>{0x200, 0x1F6, 0x1F4}));
    EXPECT_EQ(encoded->origins, (std::vector<RVA>{0x1000, 0x3000}));
    EXPECT_EQ(encoded->abs32Rvas, std::vector<RVA>{0x1010});
    EXPECT_EQ(encoded->rel32Rvas, std::vector<RVA>{0x1010});
    OutputStreamGroup stored;
    ASSERT_EQ(StoreEncodedProgram(*encoded, stored), PATCH_OK);
    EXPECT_EQ(toHex(*stored.stream(0)), "80 80 80 02 02 80 20 80 60");
}

TEST(PeGolden, BrokenRelocationBlocksFailTheReading) {
    const struct {
        uint32_t at, value;
        int size;
    } edits[] = {
        {0x404, 10, 4},      // block size not a multiple of 4: "unreasonable relocs block"
        {0x408, 0x1001, 2},  // entry type 1: "unknown type of reloc"
        {0x404, 0x400, 4},   // block past the image: ".relocs block outside image"
    };
    for (const auto& edit : edits) {
        Bytes image = goldenPe();
        put(image, edit.at, edit.value, edit.size);
        std::unique_ptr<InstructionProgram> program;
        EXPECT_EQ(ParseExecutable(image.data(), image.size(), program), PATCH_DISASSEMBLY_FAILED)
            << std::hex << edit.at;
    }
}

// A 64-bit Mach-O library. Load commands: a 4 GiB page zero without sections (left out, so the
// base is __TEXT's address and nothing overflows); __TEXT (0x100000000, 0x1000 bytes, file
// 0-0x300) with __text (file 0x200, 0x20 bytes) and an empty code section at 0x220; __LINKEDIT
// (file 0x300-0x340) without sections, which therefore ends nothing: the image ends at 0x300.
// Addresses are file offsets. __text: call 0x210; lea rax, [rip -> 0x280]; a call whose
// target lies outside every segment (stays bytes); je 0x200; jmp [rip -> 0x2F0]; ret; nops.
Bytes goldenMacho() {
    Bytes b(0x340, 0);
    put(b, 0, 0xFEEDFACF, 4), put(b, 4, 0x01000007, 4), put(b, 8, 3, 4), put(b, 12, 6, 4);
    put(b, 16, 3, 4), put(b, 20, 72 + 232 + 72, 4);
    const struct {
        size_t at;
        uint32_t size, sections;
        uint64_t address, memorySize, fileOffset, fileSize;
    } segments[3] = {{32, 72, 0, 0, 0x100000000, 0, 0},
                     {104, 232, 2, 0x100000000, 0x1000, 0, 0x300},
                     {336, 72, 0, 0x100001000, 0x1000, 0x300, 0x40}};
    for (const auto& s : segments) {
        put(b, s.at, 25, 4), put(b, s.at + 4, s.size, 4), put(b, s.at + 24, s.address, 8);
        put(b, s.at + 32, s.memorySize, 8), put(b, s.at + 40, s.fileOffset, 8);
        put(b, s.at + 48, s.fileSize, 8), put(b, s.at + 64, s.sections, 4);
    }
    for (int i = 0; i < 2; ++i) {  // pure-instruction sections: __text and an empty one
        const size_t h = 104 + 72 + 80 * i;
        const uint32_t offset = i == 0 ? 0x200 : 0x220, size = i == 0 ? 0x20 : 0;
        put(b, h + 32, 0x100000000 + offset, 8), put(b, h + 40, size, 8);
        put(b, h + 48, offset, 4), put(b, h + 64, 0x80000400, 4);
    }
    const Bytes text =
        hex("E8 0B 00 00 00 "        // 0x200 call 0x210
            "48 8D 05 74 00 00 00 "  // 0x205 lea rax, [rip + 0x74] = 0x280
            "E8 00 00 01 00 "        // 0x20C call 0x10211: not loaded, bytes
            "0F 84 E9 FF FF FF "     // 0x211 je 0x200
            "FF 25 D3 00 00 00 "     // 0x217 jmp [rip + 0xD3] = 0x2F0
            "C3 90 90");             // 0x21D
    std::copy(text.begin(), text.end(), b.begin() + 0x200);
    std::fill(b.begin() + 0x300, b.end(), 0x4C);  // link-edit data
    return b;
}

TEST(MachoGolden, AHandMadeImageReadsEncodesAndAssemblesAsWorkedOut) {
    const Bytes file = goldenMacho();
    uint32_t kind = 0;
    uint64_t length = 0;
    ASSERT_EQ(DetectExecutableKind(file.data(), file.size(), kind, length), PATCH_OK);
    EXPECT_EQ(kind, EXE_MACHO_X64);
    ASSERT_EQ(length, 0x300u);
    const Bytes image(file.begin(), file.begin() + 0x300);
    std::unique_ptr<InstructionProgram> program;
    ASSERT_EQ(ParseExecutable(file.data(), file.size(), program), PATCH_OK);
    std::vector<std::pair<RVA, RVA>> references;
    for (const Reference& r : ReferencesOf(*program)) references.push_back({r.at, r.target});
    EXPECT_EQ(references, (std::vector<std::pair<RVA, RVA>>{
                              {0x201, 0x210}, {0x208, 0x280}, {0x213, 0x200}, {0x219, 0x2F0}}));

    const std::unique_ptr<EncodedProgram> encoded = encodeAndCheck(*program, image);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ops, (std::vector<uint32_t>{1, 0, 2, 3, 1, 3, 1, 3, 1, 3, 1}));
    EXPECT_EQ(encoded->copyCounts, (std::vector<uint32_t>{0x200, 3, 7, 2, 0xE3}));
    EXPECT_EQ(encoded->copyBytes.size(), 0x2F0u);  // the image less four displacements
    EXPECT_EQ(encoded->origins, std::vector<RVA>{0x200});
    EXPECT_EQ(encoded->rel32Rvas, (std::vector<RVA>{0x200, 0x210, 0x280, 0x2F0}));
    EXPECT_EQ(encoded->rel32Ix, (std::vector<uint32_t>{1, 2, 0, 3}));
    EXPECT_TRUE(encoded->abs32Rvas.empty());

    OutputStreamGroup stored;
    ASSERT_EQ(StoreEncodedProgram(*encoded, stored), PATCH_OK);
    EXPECT_EQ(toHex(*stored.stream(0)), "00 01 80 04");
    EXPECT_EQ(toHex(*stored.stream(1)), "0B 01 00 02 03 01 03 01 03 01 03 01");
    EXPECT_EQ(toHex(*stored.stream(4)), "04 01 02 00 03");
    EXPECT_EQ(toHex(*stored.stream(6)), "04 80 04 10 70 70");
    EXPECT_EQ(toHex(*stored.stream(7)), "05 80 04 03 07 02 E3 01");
}

TEST(MachoGolden, HeadersTheReaderRefusesLeaveNoDisassembler) {
    const struct {
        const char* what;
        size_t at;
        uint64_t value;
        int size;
    } edits[] = {
        {"big-endian magic", 0, 0xCFFAEDFE, 4},
        {"a 32-bit segment command in a 64-bit image", 104, 1, 4},
        {"__TEXT's memory size needs 33 bits", 104 + 32, 0x100000000, 8},
        {"__text reaches past its segment", 104 + 72 + 32, 0x100000FF0, 8},
        {"a load command past the end", 336 + 4, 0x1000, 4},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        Bytes file = goldenMacho();
        put(file, edit.at, edit.value, edit.size);
        std::unique_ptr<InstructionProgram> program;
        EXPECT_EQ(ParseExecutable(file.data(), file.size(), program), PATCH_NO_DISASSEMBLER);
    }
}

}  // namespace
}  // namespace hwpatch::test
