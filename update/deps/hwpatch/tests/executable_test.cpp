// Executable readers on real and built executables: detection, reading, encoding and assembly,
// cross-checked with the binutils/LLVM tools.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "executable_support.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"
#include "test_support.h"

namespace hwpatch::test {
namespace {

// Returns null when the reader accepts the header. The disassembler is destroyed on return, so the
// reason has to be text that outlives it, such as a string literal.
const char* reasonOf(ExecutableReader reader, const Bytes& bytes) {
    auto disassembler = MakeDisassembler(reader, bytes.data(), bytes.size());
    return disassembler->CheckHeader() ? nullptr : disassembler->failureReason();
}

// Also checks that status and kind agree: detection may succeed only with a known kind, and must
// fail with EXE_UNKNOWN. Both outputs start at 99 so that a value the detector never wrote stands
// out.
uint32_t kindOf(const Bytes& bytes, uint64_t* length = nullptr) {
    uint32_t kind = 99;
    uint64_t detected = 99;
    const int status = DetectExecutableKind(bytes.data(), bytes.size(), kind, detected);
    if (length) *length = detected;
    EXPECT_EQ(status == PATCH_OK, kind != EXE_UNKNOWN);
    return kind;
}

TEST(Executables, EveryBuiltKindIsDetected) {
    for (const BuiltPair& pair : BuiltPairs()) {
        for (int version : {1, 2}) {
            const Bytes bytes = readFile(BuiltExecutable(pair.name, version));
            // Stops at a fixture that could not be read, before an empty buffer shows up as a
            // puzzling wrong kind.
            ASSERT_FALSE(bytes.empty()) << pair.name;
            // A universal file is no image itself; its slices are (see the packed files).
            EXPECT_EQ(kindOf(bytes), std::string(pair.name) == "fat" ? EXE_UNKNOWN : pair.kind)
                << pair.name;
        }
    }
    for (const RealPair& pair : RealPairs()) EXPECT_EQ(kindOf(readFile(pair.newPath)), pair.kind);
    // Ties the test to an x86-64 Linux host.
    EXPECT_EQ(kindOf(readFile("/bin/sh")), EXE_ELF_64_X64);
}

// Bytes of `file` with `edit` applied.
Bytes edited(const std::string& name, const std::function<void(Bytes&)>& edit) {
    // The edit works on a copy in memory, so the fixture on disk stays intact for the other tests.
    Bytes bytes = readFile(BuiltExecutable(name, 1));
    edit(bytes);
    return bytes;
}

// Gives bytes.size() when the text is absent, so a caller that writes at the result must know that
// the text occurs.
size_t find(const Bytes& bytes, const std::string& text) {
    const auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    return static_cast<size_t>(it - bytes.begin());
}

TEST(Executables, NearMissesAreRejectedWithTheirReasons) {
    using R = ExecutableReader;
    // The reasons belong to single readers, while kind is the verdict of detection as a whole. A
    // file can thus be refused by one reader and still have a known kind, as PE32+ is by the
    // 32-bit reader.
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::pair<R, const char*>> reasons;
        uint32_t kind;
    };
    // One byte short of the 64-byte DOS header. The MZ mark is set so that the length is what gets
    // refused, not the magic.
    Bytes tooSmall(63, 0);
    tooSmall[0] = 'M', tooSmall[1] = 'Z';
    // The edits hit fixed header offsets. Byte 60 of a PE file holds the offset of its PE header,
    // and 0x84 is not a multiple of 8. A 64-bit Mach-O header takes 32 bytes, so the first load
    // command has its type at 32 and its size at 36. The search for ".text" includes the
    // terminating zero, and the 5 bytes copied over it are "CODE" with its own zero, which leaves
    // a properly ended section name.
    const std::vector<Case> cases = {
        {"63 bytes of MZ",
         tooSmall,
         {{R::WIN32_X86, "Too small"}, {R::WIN32_X64, "Too small"}},
         EXE_UNKNOWN},
        {"PE32+",
         readFile(BuiltExecutable("pe64", 1)),
         {{R::WIN32_X86, "64 bit executables are not supported by this disassembler"}},
         EXE_WIN_32_X64},
        {"ARM shared object",
         readFile(BuiltExecutable("elf32-arm", 1)),
         {{R::ELF32_X86, "Not a supported architecture"},
          {R::ELF64_X64, "Not a supported architecture"}},
         EXE_ELF_32_ARM},
        {"PE header at 0x84",
         edited("pe32", [](Bytes& b) { b[60] = 0x84, b[61] = 0; }),
         {{R::WIN32_X86, "Misaligned PE header"}},
         EXE_UNKNOWN},
        {"code section named CODE",
         edited("pe32",
                [](Bytes& b) { std::memcpy(&b[find(b, std::string(".text\0", 6))], "CODE", 5); }),
         {{R::WIN32_X86, "Resource-only executables are not yet supported"},
          {R::WIN32_X64, "32 bit executables are not supported by this disassembler"}},
         EXE_UNKNOWN},
        {"universal file",
         readFile(BuiltExecutable("fat", 1)),
         {{R::MACHO, "Unknown magic type"}},
         EXE_UNKNOWN},
        {"LC_SEGMENT in a 64-bit image",
         edited("macho64", [](Bytes& b) { b[32] = 1, b[33] = b[34] = b[35] = 0; }),
         {{R::MACHO, "LC_SEGMENT not supported"}},
         EXE_UNKNOWN},
        {"a load command of size 0",
         edited("macho64", [](Bytes& b) { std::memset(&b[36], 0, 4); }),
         {{R::MACHO, "load command too small"}},
         EXE_UNKNOWN},
        {"ELF without its last byte",
         edited("elf64-pie", [](Bytes& b) { b.pop_back(); }),
         {{R::ELF64_X64, "Out of bounds section header table"}},
         EXE_UNKNOWN},
        {"ELF version 2",
         edited("elf32-x86", [](Bytes& b) { b[20] = 2; }),
         {{R::ELF32_X86, "Unknown file version"}},
         EXE_UNKNOWN},
        {"Mach-O for another processor",
         edited("macho64", [](Bytes& b) { b[4] = 12; }),
         {{R::MACHO, "unsupported cpu type"}},
         EXE_UNKNOWN},
    };
    for (const Case& c : cases) {
        for (const auto& [reader, reason] : c.reasons) {
            const char* got = reasonOf(reader, c.bytes);
            // Replacing null keeps an unexpected acceptance readable in the failure message.
            EXPECT_STREQ(got ? got : "(accepted)", reason) << c.what;
        }
        EXPECT_EQ(kindOf(c.bytes), c.kind) << c.what;
    }
}

TEST(Executables, DetectedLengthIsTheImagesExtent) {
    for (const char* name : {"elf64-pie", "elf32-x86", "pe32", "macho32"}) {
        Bytes bytes = readFile(BuiltExecutable(name, 1));
        const uint64_t own = bytes.size();
        // The filler tells the two possible answers apart: a length taken from the buffer would be
        // own + 1000, one taken from the headers stays at own.
        bytes.resize(own + 1000, 0x5A);
        uint64_t length = 0;
        kindOf(bytes, &length);
        EXPECT_EQ(length, own) << name;
    }
    // A 64-bit Mach-O image ends with its last segment that has sections.
    uint64_t length = 0;
    const Bytes macho = readFile(BuiltExecutable("macho64", 1));
    kindOf(macho, &length);
    // Bytes remain after the detected extent, so a comparison with the whole file would fail; the
    // round-trip test compares only up to this length for the same reason.
    EXPECT_LT(length, macho.size());
    EXPECT_EQ(length % 4096, 0u);
}

TEST(Executables, AReaderThatFailsHandsOutNoProgram) {
    // The section data of a cut PE image lies past the element.
    Bytes cut = readFile(BuiltExecutable("pe32", 1));
    // Losing 100 bytes at the end leaves the headers whole. The file is still recognised as PE and
    // fails later, in parsing, which is why the status differs from the one for plain text below.
    cut.resize(cut.size() - 100);
    std::unique_ptr<InstructionProgram> program;
    EXPECT_EQ(ParseExecutable(cut.data(), cut.size(), program), PATCH_DISASSEMBLY_FAILED);
    EXPECT_EQ(program, nullptr);
    // 200 bytes are more than the 64 that the smallest header check above needs, so the text is
    // turned down for its content.
    const Bytes text = bytesOf(std::string(200, 'x'));
    EXPECT_EQ(ParseExecutable(text.data(), text.size(), program), PATCH_NO_DISASSEMBLER);
}

// Keeps the parsed program next to its encoded form, since some tests walk the references and
// others inspect the ops. Either pointer may be null after a failure, so callers assert the one
// they use.
struct Encoded {
    std::unique_ptr<InstructionProgram> program;
    std::unique_ptr<EncodedProgram> encoded;
};

// Parses, trims labels, then encodes, in that order, because trimming changes the program that the
// encoder reads. The checks are EXPECT because gtest's ASSERT macros need a function returning
// void; the early return keeps a null program from being dereferenced.
Encoded encode(const Bytes& bytes) {
    Encoded e;
    EXPECT_EQ(ParseExecutable(bytes.data(), bytes.size(), e.program), PATCH_OK);
    if (!e.program) return e;
    EXPECT_EQ(TrimProgramLabels(*e.program), PATCH_OK);
    EXPECT_EQ(EncodeInstructionProgram(*e.program, e.encoded), PATCH_OK);
    return e;
}

// Gives programs a byte form, so two of them can be compared without an equality operator.
Bytes stored(const EncodedProgram& program) {
    OutputStreamGroup group;
    EXPECT_EQ(StoreEncodedProgram(program, group), PATCH_OK);
    OutputBuffer out;
    EXPECT_TRUE(group.serialize(out));
    return bytesOf(out);
}

// Files the readers take, with whether assembly gives back their bytes (up to the image's
// extent). Mach-O and ELF64 images come back whole; relocation tables come back when the
// linker wrote them in the regenerated order.
std::vector<std::pair<std::string, bool>> roundTripFiles() {
    std::vector<std::pair<std::string, bool>> files = {
        {BuiltExecutable("elf64-pie", 1), true},
        {BuiltExecutable("elf64-nopie", 2), true},
        // Debug sections are code sections to the reader too; references found there are
        // placed by address into other sections, so assembly does not give the file back.
        {BuiltExecutable("elf64-debug", 1), false},
        {BuiltExecutable("elf32-x86", 1), true},
        {BuiltExecutable("elf32-arm", 1), true},
        {BuiltExecutable("elf32-thumb", 2), true},
        {BuiltExecutable("pe32", 1), true},
        {BuiltExecutable("pe64", 2), true},
        {BuiltExecutable("macho64", 1), true},
        {BuiltExecutable("macho32", 2), true},
        {"/bin/sh", true},
        {"/usr/bin/cmake", true},
    };
    // Real releases must all come back exactly; when none were fetched, the list is just the fixed
    // files.
    for (const RealPair& pair : RealPairs()) files.push_back({pair.newPath, true});
    return files;
}

// Takes each file along two routes, assembling the encoded program directly and after a store and
// load, and expects the same bytes from both. A failed ASSERT ends the whole test, so files later
// in the list are then not tried.
TEST(Executables, ProgramsStoreLoadAndAssembleBack) {
    for (const auto& [path, exact] : roundTripFiles()) {
        SCOPED_TRACE(path);
        const Bytes bytes = readFile(path);
        Encoded e = encode(bytes);
        ASSERT_TRUE(e.encoded);
        const Bytes first = stored(*e.encoded);
        InputStreamGroup group;
        ASSERT_TRUE(group.init(first.data(), first.size()));
        std::unique_ptr<EncodedProgram> loaded;
        ASSERT_EQ(LoadEncodedProgram(group, loaded), PATCH_OK);
        // Storing the loaded program again must reproduce the first stream, which shows that
        // loading kept everything that storing writes.
        EXPECT_EQ(stored(*loaded), first);

        OutputBuffer fromEncoded, fromLoaded;
        ASSERT_EQ(AssembleEncodedProgram(*e.encoded, fromEncoded), PATCH_OK);
        ASSERT_EQ(AssembleEncodedProgram(*loaded, fromLoaded), PATCH_OK);
        // Holds for inexact files too: their assembly may differ from the file, but not between
        // the two routes.
        EXPECT_EQ(bytesOf(fromLoaded), bytesOf(fromEncoded));
        uint32_t kind;
        uint64_t length;
        ASSERT_EQ(DetectExecutableKind(bytes.data(), bytes.size(), kind, length), PATCH_OK);
        if (exact) {
            EXPECT_EQ(fromLoaded.length(), length);
            // The length is tested again because EXPECT_EQ does not stop the test; without it,
            // memcmp could read past the end of a short output.
            EXPECT_TRUE(fromLoaded.length() == length &&
                        std::memcmp(fromLoaded.data(), bytes.data(), length) == 0)
                << "assembly differs from the image";
        }

        // The canonical form: copies merged, no copy of one byte, ascending address tables.
        const std::vector<uint32_t>& ops = e.encoded->ops;
        // Starts at 1 because each op is compared with the one before it. Any two neighbouring
        // copies, whichever of the two forms they have, should have been one longer copy.
        for (size_t i = 1; i < ops.size(); ++i)
            EXPECT_FALSE((ops[i] == OP_COPY || ops[i] == OP_COPY_BYTE) &&
                         (ops[i - 1] == OP_COPY || ops[i - 1] == OP_COPY_BYTE));
        for (uint32_t count : e.encoded->copyCounts) EXPECT_NE(count, 1u);
        // is_sorted accepts equal neighbours, so a repeated address would pass here.
        EXPECT_TRUE(std::is_sorted(e.encoded->rel32Rvas.begin(), e.encoded->rel32Rvas.end()));
        EXPECT_TRUE(std::is_sorted(e.encoded->abs32Rvas.begin(), e.encoded->abs32Rvas.end()));
    }
}

// A set drops order and repeats, which lets the result be compared directly with a column from a
// tool's listing.
std::set<RVA> referenceSites(const InstructionProgram& program, uint8_t kind) {
    std::set<RVA> sites;
    for (const Reference& r : ReferencesOf(program))
        if (r.kind == kind) sites.insert(r.at);
    return sites;
}

// The pattern's first group must capture hex digits only, since stoul throws when it finds none.
std::set<RVA> hexColumn(const std::string& text, const std::regex& pattern) {
    std::set<RVA> values;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it)
        values.insert(static_cast<RVA>(std::stoul((*it)[1], nullptr, 16)));
    return values;
}

TEST(Executables, RelocationsAgreeWithReadelfAndReadobj) {
    // Each command ends in a space because the path is appended to it. The readelf patterns begin
    // with a newline to tie the address to the first column.
    struct Case {
        const char* name;
        std::string command;
        std::regex line;
        uint8_t relocationKind;
    } cases[] = {
        {"elf32-x86", "readelf -rW ", std::regex("\\n([0-9a-f]{8}) +00000008 +R_386_RELATIVE"),
         INSN_ELF_RELOCS},
        {"elf32-arm", "readelf -rW ", std::regex("\\n([0-9a-f]{8}) +00000017 +R_ARM_RELATIVE"),
         INSN_ELF_ARM_RELOCS},
        {"pe32", "llvm-readobj --coff-basereloc ",
         std::regex("Type: HIGHLOW\\s+Address: 0x([0-9A-F]+)"), INSN_PE_RELOCS},
        {"pe64", "llvm-readobj --coff-basereloc ",
         std::regex("Type: DIR64\\s+Address: 0x([0-9A-F]+)"), INSN_PE_RELOCS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = BuiltExecutable(c.name, 2);
        const std::set<RVA> listed = hexColumn(CommandOutput(c.command + path), c.line);
        // An absent tool gives empty output and is caught here, ahead of the comparison.
        ASSERT_GT(listed.size(), 100u);
        const Bytes bytes = readFile(path);
        Encoded e = encode(bytes);
        ASSERT_TRUE(e.program);
        // Equality works both ways: each listed relocation must be an absolute reference, and no
        // other absolute reference may exist. No base is subtracted, as the listed addresses are
        // already in the program's terms.
        EXPECT_EQ(referenceSites(*e.program, INSN_ABS32), listed);
        // The table is not spelled out entry by entry: a single instruction of the format's kind
        // stands for all of it.
        size_t tables = 0;
        for (const Instruction& insn : e.program->instructions())
            tables += insn.kind == c.relocationKind;
        EXPECT_EQ(tables, 1u);
    }
}

// Every call and jump with a 32-bit displacement that objdump shows in code is a relative
// reference to the same target, unless the scan had taken the bytes as part of an earlier
// candidate; nearly all are found.
TEST(Executables, BranchesAgreeWithObjdump) {
    // Group 1 is the instruction's address and group 6 its target. Only opcodes e8 and e9 match,
    // so conditional jumps, which use other opcodes, are not counted.
    const std::regex line(
        "^ *([0-9a-f]+):\\s+(e8|e9)( [0-9a-f]{2}){4}\\s+(call|jmp)\\w*\\s+(0x)?([0-9a-f]+)");
    for (const char* name : {"elf64-pie", "elf64-nopie", "elf32-x86", "pe32", "pe64", "macho64"}) {
        SCOPED_TRACE(name);
        const std::string path = BuiltExecutable(name, 2);
        const Bytes bytes = readFile(path);
        Encoded e = encode(bytes);
        ASSERT_TRUE(e.program);
        std::map<RVA, RVA> rel32;
        for (const Reference& r : ReferencesOf(*e.program))
            if (r.kind == INSN_REL32) rel32[r.at] = r.target;
        // Addresses as objdump prints them; PE images add their image base, Mach-O images
        // the lowest segment's address.
        uint64_t base = e.program->imageBase();
        if (std::string(name) == "macho64") base = 0;
        std::istringstream in(
            CommandOutput("llvm-objdump -d --section=.text --section=__text " + path));
        std::string l;
        std::smatch m;
        size_t calls = 0, found = 0;
        while (std::getline(in, l)) {
            if (!std::regex_search(l, m, line)) continue;
            // The listing gives the address of the opcode, while a reference is recorded at its
            // displacement, one byte on. With base 0x400000, a call listed at 0x401000 is looked
            // up at 0x1001. The base is taken off in 64 bits, before the cast narrows the value.
            const RVA at = static_cast<RVA>(std::stoull(m[1], nullptr, 16) - base) + 1;
            const RVA target = static_cast<RVA>(std::stoull(m[6], nullptr, 16) - base);
            ++calls;
            const auto it = rel32.find(at);
            // A missed branch only lowers the share found, but a branch found with the wrong
            // target fails at once.
            if (it == rel32.end()) continue;
            ++found;
            EXPECT_EQ(it->second, target) << std::hex << at;
        }
        ASSERT_GT(calls, 100u);
        // Whole-number form of "more than 95%": of 200 calls, 190 are not enough and 191 are.
        EXPECT_GT(found * 100, calls * 95) << found << " of " << calls;
    }
}

// ARM and Thumb-2 calls that objdump shows: most are 4-byte branch references to the same
// target. The scan tries the Thumb forms first, so an ARM call whose low halfword looks like a
// Thumb branch is read as one, and the scan can step over a call after data.
TEST(Executables, ArmCallsAgreeWithObjdump) {
    // Group 1 is the address and group 3 the target. The space demanded after "bl" leaves out blx
    // and conditional forms.
    const std::regex line("^ *([0-9a-f]+):\\s+([0-9a-f]{2} ){4}\\s*bl\\s+0x([0-9a-f]+)");
    for (const char* name : {"elf32-arm", "elf32-thumb"}) {
        SCOPED_TRACE(name);
        const std::string path = BuiltExecutable(name, 2);
        const Bytes bytes = readFile(path);
        std::unique_ptr<InstructionProgram> program;  // untrimmed: every branch found
        ASSERT_EQ(ParseExecutable(bytes.data(), bytes.size(), program), PATCH_OK);
        // Two-byte Thumb branches are left out, because the pattern above matches only four-byte
        // encodings.
        std::map<RVA, RVA> branches;
        for (const Reference& r : ReferencesOf(*program))
            if (r.kind == INSN_REL32_ARM && r.size == 4) branches[r.at] = r.target;
        std::istringstream in(CommandOutput("llvm-objdump -d --section=.text " + path));
        std::string l;
        std::smatch m;
        size_t calls = 0, found = 0;
        while (std::getline(in, l)) {
            if (!std::regex_search(l, m, line)) continue;
            ++calls;
            // Unlike on x86, nothing is added to the address: an ARM reference is recorded at the
            // branch itself.
            const auto it = branches.find(static_cast<RVA>(std::stoul(m[1], nullptr, 16)));
            if (it == branches.end()) continue;
            ++found;
            EXPECT_EQ(it->second, static_cast<RVA>(std::stoul(m[3], nullptr, 16)));
        }
        ASSERT_GT(calls, 100u);
        // The bar is lower than for x86, for the reasons given above the test: of 200 calls, 151
        // must be found.
        EXPECT_GT(found * 100, calls * 75) << found << " of " << calls;
    }
}

TEST(Executables, ArmBranchesAreReadFromArmAndThumbCode) {
    for (const char* name : {"elf32-arm", "elf32-thumb"}) {
        Encoded e = encode(readFile(BuiltExecutable(name, 1)));
        ASSERT_TRUE(e.encoded);
        size_t arm = 0;
        // Counts ops from 0x1000 up as ARM branches, so the test relies on other kinds of op
        // staying below that value.
        for (uint32_t op : e.encoded->ops) arm += op >= 0x1000;
        EXPECT_GT(arm, 50u) << name;
    }
}

}  // namespace
}  // namespace hwpatch::test
