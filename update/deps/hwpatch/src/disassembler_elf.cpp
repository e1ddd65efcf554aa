/*
 * Turns an ELF image into an instruction program in which addresses are references and the rest is
 * raw bytes. CheckHeader must come first: it fills the section and segment tables and trims the
 * length to the image. BuildProgram then gathers absolute references from relocation sections and
 * relative ones by scanning code, sorts both lists by address, and walks the file once, merging
 * them with the bytes between. Relocation sections are compared with the finished list of absolute
 * references, so collecting has to be complete before emission starts.
 */
#include "disassembler_elf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "hwpatch/arm_branch.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_INIT_ARRAY = 14;
constexpr uint32_t SHT_FINI_ARRAY = 15;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t R_386_RELATIVE = 8;
constexpr uint32_t R_ARM_RELATIVE = 23;
// A REL entry is two 32-bit words, the address to relocate and the info word.
constexpr uint64_t kRelocationEntrySize = 8;

// Clamps at the largest value instead of wrapping, so a huge offset or size read from the file
// cannot turn into a small end.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > ~0ull - b ? ~0ull : a + b;
}

// Half-open: begin 0x1000 with size 0x10 takes 0x100F but not 0x1010.
bool inRange(uint64_t value, uint64_t begin, uint64_t size) {
    return value >= begin && value < saturatingAdd(begin, size);
}

}  // namespace

// ---- header ----

bool DisassemblerElf::CheckHeader() {
    const uint8_t* h = start_;
    const uint64_t length = this->length();
    // 64 and 52 are the ELF header sizes. The test comes first because the reads below use fixed
    // offsets into the header.
    if (length < (is64_ ? 64u : 52u)) return Reject("Too small");
    // The literal is split because E and F are hex digits: written in one piece, the escape would
    // swallow the E after 7F.
    if (std::memcmp(h,
                    "\x7F"
                    "ELF",
                    4) != 0)
        return Reject("No Magic Number");
    // Clearing the lowest bit lets through types 2 (executable) and 3 (shared object).
    if ((ReadU16(h + 16) & 0xFFFE) != 2) return Reject("Not an executable file or shared library");
    if (ReadU16(h + 18) != MachineType()) return Reject("Not a supported architecture");
    if (ReadU32(h + 20) != 1) return Reject("Unknown file version");
    const uint64_t shentsize = is64_ ? 64 : 40, phentsize = is64_ ? 56 : 32;
    if (ReadU16(h + (is64_ ? 58 : 46)) != shentsize)
        return Reject("Unexpected section header size");
    const uint64_t shoff = is64_ ? ReadU64(h + 40) : ReadU32(h + 32);
    const uint64_t shnum = ReadU16(h + (is64_ ? 60 : 48));
    const uint64_t phoff = is64_ ? ReadU64(h + 32) : ReadU32(h + 28);
    const uint64_t phnum = ReadU16(h + (is64_ ? 56 : 44));
    // Testing the offset alone first keeps the sum in the next test from wrapping. The entry count
    // is a 16-bit field, so the table size is small.
    if (shoff >= length) return Reject("Out of bounds section header table offset");
    if (shoff + shentsize * shnum > length) return Reject("Out of bounds section header table");
    if (phoff >= length) return Reject("Out of bounds program header table offset");
    if (phoff + phentsize * phnum > length) return Reject("Out of bounds program header table");

    // Cleared so that a repeated check does not append to earlier tables. The fields below follow
    // the order of ElfSection: type, addr, offset, size, entsize.
    sections_.clear();
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint8_t* s = h + shoff + i * shentsize;
        if (is64_)
            sections_.push_back({ReadU32(s + 4), ReadU64(s + 16), ReadU64(s + 24), ReadU64(s + 32),
                                 ReadU64(s + 56)});
        else
            sections_.push_back({ReadU32(s + 4), ReadU32(s + 12), ReadU32(s + 16), ReadU32(s + 20),
                                 ReadU32(s + 36)});
    }
    segments_.clear();
    for (uint64_t i = 0; i < phnum; ++i) {
        const uint8_t* p = h + phoff + i * phentsize;
        if (is64_)
            segments_.push_back(
                {ReadU32(p), ReadU64(p + 8), ReadU64(p + 16), ReadU64(p + 32), ReadU64(p + 40)});
        else
            segments_.push_back(
                {ReadU32(p), ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 16), ReadU32(p + 20)});
    }
    // The image ends at the furthest of both header tables, the sections and the segments. NOBITS
    // sections take no room in the file and do not count. Tables ending at 0x900 and a section of
    // 0x800 bytes at 0x400 give 0xC00, and bytes after that are left out of the image.
    uint64_t extent = std::max(shoff + shentsize * shnum, phoff + phentsize * phnum);
    for (const ElfSection& s : sections_)
        if (s.type != SHT_NOBITS) extent = std::max(extent, saturatingAdd(s.offset, s.size));
    for (const ElfSegment& p : segments_)
        extent = std::max(extent, saturatingAdd(p.offset, p.filesz));
    ShrinkLength(extent);
    return Accept();
}

// ---- helpers ----

bool DisassemblerElf::EmitRawRegion(uint64_t from, uint64_t to, InstructionProgram& program) const {
    // An empty or reversed range is a success that emits nothing, so callers need not test for a
    // gap. The length must fit the 32-bit count of AppendBytes.
    if (from >= to) return true;
    if (!Contains(from, to - from) || to - from > 0xFFFFFFFFu) return false;
    return program.AppendBytes(PointerAt(from), static_cast<uint32_t>(to - from));
}

bool DisassemblerElf::RVAToFileOffset(RVA rva, uint64_t& offset) const {
    // The first segment that holds the address in its file-backed part decides, whatever its type.
    // With vaddr 0x2000, offset 0x800, filesz 0x100 and memsz 0x300, address 0x2010 gives 0x810,
    // while 0x2150 exists only in memory and is not found.
    for (const ElfSegment& p : segments_) {
        if (inRange(rva, p.vaddr, p.memsz) && rva - p.vaddr < p.filesz) {
            offset = rva - p.vaddr + p.offset;
            return true;
        }
    }
    return false;
}

bool DisassemblerElf::IsLoadedRVA(uint64_t rva) const {
    // Tests the memory size, not the file size, so a branch or data reference into zero-filled
    // memory still counts as loaded.
    for (const ElfSegment& p : segments_)
        if (p.type == PT_LOAD && inRange(rva, p.vaddr, p.memsz)) return true;
    return false;
}

bool DisassemblerElf::InRelocatableSection(uint64_t offset) const {
    for (const ElfSection& s : sections_)
        if ((s.type == SHT_PROGBITS || s.type == SHT_REL) && inRange(offset, s.offset, s.size))
            return true;
    return false;
}

bool DisassemblerElf::SectionBytes(const ElfSection& section, const uint8_t*& begin,
                                   const uint8_t*& end) const {
    if (!Contains(section.offset, section.size)) return false;
    begin = PointerAt(section.offset);
    end = begin + section.size;
    return true;
}

uint64_t DisassemblerElf::EntryCount(const ElfSection& section) const {
    // A zero entry size stands for no entries.
    const uint32_t entsize = static_cast<uint32_t>(section.entsize);
    return entsize == 0 ? 0 : static_cast<uint32_t>(section.size) / entsize;
}

// ---- reading ----

bool DisassemblerElf::BuildProgram(InstructionProgram& program) {
    // The tables are valid only after an accepted header. Label indexes are assigned last, once
    // all references have been added to the program.
    if (!accepted()) return false;
    program.SetImageBase(0);
    CollectAbs32();
    if (!CollectRel32() || !EmitFile(program)) return false;
    program.AssignLabelIndexes();
    return !program.failed();
}

void DisassemblerElf::CollectAbs32() {
    abs32_.clear();
    for (const ElfSection& s : sections_) {
        if (s.type != SHT_REL) continue;
        const uint64_t count = EntryCount(s);
        if (count == 0 || count > 0x7FFFFFFFu) continue;
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t at = s.offset + k * kRelocationEntrySize;
            if (!Contains(at, kRelocationEntrySize)) break;
            RVA rva = 0;
            uint64_t offset = 0;
            // Keeps an entry only if its address maps to file bytes in a PROGBITS or REL section,
            // since EmitFile has to find those bytes again.
            if (!RelocationTarget(ReadU32(PointerAt(at)), ReadU32(PointerAt(at + 4)), rva) ||
                segments_.empty() || !RVAToFileOffset(rva, offset) || !InRelocatableSection(offset))
                continue;
            abs32_.push_back(rva);
        }
    }
    // The file walk and the comparison with the relocation tables both need ascending addresses.
    std::sort(abs32_.begin(), abs32_.end());
}

bool DisassemblerElf::CollectRel32() {
    rel32_.clear();
    // Code holds about one reference every 16 bytes.
    uint64_t code = 0;
    // Only sections that lie within the image count, so a false size cannot inflate the
    // reservation.
    for (const ElfSection& s : sections_)
        if (s.type == SHT_PROGBITS && Contains(s.offset, s.size)) code += s.size;
    rel32_.reserve(code / 16);
    for (const ElfSection& s : sections_)
        if (s.type == SHT_PROGBITS && !FindRel32InSection(s)) return false;
    // Sections need not come in address order. The stable sort keeps locations with equal
    // addresses in the order they were found, so the result is repeatable.
    std::stable_sort(rel32_.begin(), rel32_.end(),
                     [](const ElfRel32& a, const ElfRel32& b) { return a.rva < b.rva; });
    return true;
}

bool DisassemblerElf::EmitFile(InstructionProgram& program) {
    // About one run of bytes between two references, and a few per section.
    program.Reserve(2 * (rel32_.size() + abs32_.size()) + 4 * sections_.size() + 16);
    // The walk goes by file offset while the lists hold addresses. An address without file bytes
    // fails the whole build.
    std::vector<uint64_t> abs32Offsets(abs32_.size());
    for (size_t i = 0; i < abs32_.size(); ++i)
        if (!RVAToFileOffset(abs32_[i], abs32Offsets[i])) return false;
    for (ElfRel32& location : rel32_)
        if (!RVAToFileOffset(location.rva, location.fileOffset)) return false;

    // a and r are the next unused absolute and relative references, and f is the first file offset
    // not yet emitted. The section cases share all three.
    size_t a = 0, r = 0;
    uint64_t f = 0;
    for (const ElfSection& s : sections_) {
        if (!EmitRawRegion(f, s.offset, program)) return false;
        f = s.offset;
        switch (s.type) {
            case SHT_PROGBITS:
                if (!EmitCodeSection(s, abs32Offsets, a, r, program)) return false;
                f = s.offset + s.size;
                break;
            case SHT_REL:
                if (!EmitRelocationSection(s, program)) return false;
                f = s.offset + s.size;
                break;
            case SHT_NOBITS:
            case SHT_INIT_ARRAY:
            case SHT_FINI_ARRAY:
                // These references are dropped from the list and their bytes stay raw. f remains
                // at the section's start, so any bytes there go out with the next raw region.
                while (a < abs32Offsets.size() && inRange(abs32Offsets[a], s.offset, s.size)) {
                    LogDebug("Skipping relocation entry for unsupported section: " +
                             std::to_string(s.type));
                    ++a;
                }
                break;
            default:
                // Only logged: the reference is not consumed here, and one still left at the end
                // makes the walk fail.
                if (a < abs32Offsets.size() && inRange(abs32Offsets[a], f, s.size))
                    LogDebug("Relocation address in unrecognized ELF section: " +
                             std::to_string(s.type));
                break;
        }
    }
    if (!EmitRawRegion(f, length(), program)) return false;
    // Succeeds only if each absolute reference was emitted or deliberately skipped.
    return a == abs32Offsets.size();
}

bool DisassemblerElf::EmitCodeSection(const ElfSection& s,
                                      const std::vector<uint64_t>& abs32Offsets, size_t& a,
                                      size_t& r, InstructionProgram& program) {
    if (!program.AppendOrigin(static_cast<RVA>(s.addr))) return false;
    uint64_t f = s.offset;
    const uint64_t e = saturatingAdd(s.offset, s.size);
    // Each pass emits one item at f, either a run of raw bytes, an absolute reference or a
    // relative one, and moves f behind it.
    while (f < e) {
        const bool haveAbs32 = a < abs32Offsets.size();
        // An absolute reference behind f overlaps what was already emitted, and the build fails. A
        // relative one behind f is merely passed over, since it was only a guess from scanning.
        if (haveAbs32 && f > abs32Offsets[a]) return false;
        while (r < rel32_.size() && rel32_[r].fileOffset < f) ++r;
        const bool haveRel32 = r < rel32_.size();
        // next is where the raw run must stop. With a relative reference at 0x120, an absolute one
        // at 0x124 leaves it whole and next is 0x120; one at 0x122 makes next 0x122, and the
        // relative reference is dropped on the following pass.
        uint64_t next = e;
        if (haveAbs32) next = std::min(next, abs32Offsets[a]);
        // An absolute address that starts inside a relative reference's 4 bytes wins over it.
        if (haveRel32 && next > rel32_[r].fileOffset + 3) next = rel32_[r].fileOffset;
        if (next > f) {
            if (!EmitRawRegion(f, next, program)) return false;
            f = next;
        } else if (haveAbs32 && abs32Offsets[a] == f) {
            if (!Contains(f, 4) || !program.AppendAbs32(ReadU32(PointerAt(f)))) return false;
            ++a;
            f += 4;
        } else if (haveRel32 && rel32_[r].fileOffset == f) {
            const ElfRel32& location = rel32_[r];
            // Turns f into an address through the section's own mapping. With addr 0x8400, offset
            // 0x400 and f 0x410 that is 0x8410, and a relative of 0x20 gives the target 0x8430.
            const RVA target = static_cast<RVA>(s.addr - s.offset + f) + location.relative;
            const bool ok = location.arm ? program.AppendRel32Arm(location.armOp, target,
                                                                  location.bytes, location.size)
                                         : program.AppendRel32(target);
            if (!ok) return false;
            f += location.size;
            ++r;
        } else {
            return false;
        }
    }
    return EmitRawRegion(f, e, program);
}

// ---- x86 ----

template <class DisplacementFinder>
bool DisassemblerElf::FindX86Rel32(const ElfSection& s, DisplacementFinder find) {
    if (s.size == 0) return true;
    const uint8_t *begin, *end;
    if (!SectionBytes(s, begin, end)) return false;
    for (const uint8_t* p = begin; p < end;) {
        const uint8_t* rel = find(p, end - p);
        if (rel) {
            const RVA rva = static_cast<RVA>((rel - begin) + s.addr);
            // The processor counts from the end of the 4-byte displacement, but rva is its start.
            // A displacement of 0x10 stored at 0x1001 gives relative 0x14 and target 0x1015.
            // Backward jumps work through 32-bit wraparound.
            const uint32_t relative = ReadU32(rel) + 4;
            if (IsLoadedRVA(static_cast<RVA>(rva + relative))) {
                rel32_.push_back({rva, relative, ~0ull, nullptr, 0, 4, false});
                p = rel + 4;
                continue;
            }
        }
        // Instructions are not decoded, so without a hit the scan tries the very next byte. The
        // check for a loaded target is what weeds out chance matches.
        ++p;
    }
    return true;
}

bool DisassemblerElf32X86::RelocationTarget(uint32_t rOffset, uint32_t rInfo, RVA& rva) const {
    // The whole info word is compared, so the symbol index in its upper bits must be zero as well.
    if (rInfo != R_386_RELATIVE) return false;
    rva = rOffset;
    return true;
}

bool DisassemblerElf32X86::EmitRelocationSection(const ElfSection& s, InstructionProgram& program) {
    const uint64_t e = s.offset + s.size;
    // When the first entries are exactly the sorted absolute references, one instruction replaces
    // them. With 3 references and 5 entries, it stands for 24 bytes and the last 16 stay raw. The
    // run is checked in full before anything is emitted, so a mismatch can still fall back to raw
    // bytes.
    if (abs32_.empty() || abs32_.size() > EntryCount(s)) return EmitRawRegion(s.offset, e, program);
    for (size_t k = 0; k < abs32_.size(); ++k) {
        const uint64_t at = s.offset + k * kRelocationEntrySize;
        if (!Contains(at, kRelocationEntrySize) || ReadU32(PointerAt(at + 4)) != R_386_RELATIVE ||
            ReadU32(PointerAt(at)) != abs32_[k])
            return EmitRawRegion(s.offset, e, program);
    }
    if (!program.AppendElfRelocs()) return false;
    return EmitRawRegion(s.offset + kRelocationEntrySize * abs32_.size(), e, program);
}

bool DisassemblerElf32X86::FindRel32InSection(const ElfSection& s) {
    return FindX86Rel32(s, [](const uint8_t* p, ptrdiff_t left) -> const uint8_t* {
        // E8 and E9, call and jump, differ only in the lowest bit. Each form needs its opcode and
        // four displacement bytes to be left. Of the conditional jumps 0F 80 to 0F 8F, the two
        // parity jumps are not taken.
        if (left >= 5 && (p[0] & 0xFE) == 0xE8) return p + 1;
        if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && p[1] != 0x8A && p[1] != 0x8B)
            return p + 2;
        return nullptr;
    });
}

// ---- x86-64 ----

bool DisassemblerElf64X64::EmitRelocationSection(const ElfSection& s, InstructionProgram& program) {
    // This reader takes no absolute references from relocations, so there is nothing to rebuild
    // the table from and it stays raw.
    return EmitRawRegion(s.offset, saturatingAdd(s.offset, s.size), program);
}

bool DisassemblerElf64X64::FindRel32InSection(const ElfSection& s) {
    return FindX86Rel32(s, [](const uint8_t* p, ptrdiff_t left) -> const uint8_t* {
        if (left >= 5 && (p[0] & 0xFE) == 0xE8) return p + 1;
        // FF 15 and FF 25 call and jump through a RIP-relative pointer.
        if (left >= 6 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) return p + 2;
        if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && (p[1] & 0xFE) != 0x8A)
            return p + 2;
        // Loads and address computations with a 48 or 49 prefix. The mask ignores the register
        // field of the third byte and demands RIP-relative addressing: 0x0D masks to 0x05 and
        // passes.
        if (left >= 7 && (p[0] & 0xFE) == 0x48 && (p[1] == 0x8B || p[1] == 0x8D) &&
            (p[2] & 0xC7) == 0x05)
            return p + 3;
        return nullptr;
    });
}

// ---- ARM ----

bool DisassemblerElf32ARM::RelocationTarget(uint32_t rOffset, uint32_t rInfo, RVA& rva) const {
    // As in the 32-bit x86 reader, the symbol index must be zero too.
    if (rInfo != R_ARM_RELATIVE) return false;
    rva = rOffset;
    return true;
}

// Leading entries before the one of the first absolute address stay bytes; a run of
// R_ARM_RELATIVE entries matching every absolute address becomes one instruction.
bool DisassemblerElf32ARM::EmitRelocationSection(const ElfSection& s, InstructionProgram& program) {
    uint64_t f = s.offset;
    const uint64_t e = s.offset + s.size;
    if (abs32_.empty()) return EmitRawRegion(f, e, program);
    const uint64_t n = EntryCount(s);
    uint64_t current = 0;
    // Looks for the first absolute reference by address alone; the entry type is tested in the
    // second loop.
    for (; current < n; ++current) {
        const uint64_t at = s.offset + current * kRelocationEntrySize;
        if (!Contains(at, kRelocationEntrySize)) return false;
        if (ReadU32(PointerAt(at)) == abs32_[0]) break;
        if (!EmitRawRegion(at, at + kRelocationEntrySize, program)) return false;
        f += kRelocationEntrySize;
    }
    if (abs32_.size() > n) return EmitRawRegion(f, e, program);
    for (size_t k = 0; k < abs32_.size(); ++k) {
        const uint64_t at = s.offset + (current + k) * kRelocationEntrySize;
        const bool match = Contains(at, kRelocationEntrySize) &&
                           ReadU32(PointerAt(at + 4)) == R_ARM_RELATIVE &&
                           ReadU32(PointerAt(at)) == abs32_[k];
        f += kRelocationEntrySize;
        if (!match) return EmitRawRegion(f, e, program);
    }
    if (!program.AppendElfArmRelocs()) return false;
    return EmitRawRegion(f, e, program);
}

bool DisassemblerElf32ARM::FindRel32InSection(const ElfSection& s) {
    if (s.size == 0) return true;
    const uint8_t *begin, *end;
    if (!SectionBytes(s, begin, end)) return false;
    // Starts true and flips with each halfword step that finds nothing, so in such a stretch the
    // four-byte ARM form is tried only at every second halfword.
    bool armAligned = true;
    for (const uint8_t* p = begin; p < end;) {
        int kind = -1;
        if (end - p >= 3) {
            const uint16_t h0 = ReadU16(p);
            // The short Thumb forms go first. Once one matches, the longer forms are not tried at
            // this position, even if its target turns out not to be loaded.
            if ((h0 & 0xF000) == 0xD000)
                kind = ARM_BRANCH_T8;
            else if ((h0 & 0xF800) == 0xE000)
                kind = ARM_BRANCH_T11;
        }
        if (kind < 0 && end - p >= 5) {
            const uint32_t h1 = ReadU16(p + 2);
            // Thumb-2 stores the leading halfword first, so it becomes the upper half here. Bytes
            // 00 F0 01 F8 give 0xF000F801, which passes the mask, and bits of 0x5000 set in the
            // second half select T25 over T21.
            const uint32_t thumb2 = (uint32_t{ReadU16(p)} << 16) | h1;
            if ((thumb2 & 0xF8008000) == 0xF0008000)
                kind = (h1 & 0x5000) != 0 ? ARM_BRANCH_T25 : ARM_BRANCH_T21;
            else if (armAligned && (ReadU32(p) & 0x0E000000) == 0x0A000000)
                kind = ARM_BRANCH_A24;
        }
        if (kind >= 0) {
            const RVA rva = static_cast<RVA>((p - begin) + s.addr);
            uint16_t op = 0;
            uint32_t relative = 0;
            // Splits the branch into an op and a distance from rva, so that equal targets can be
            // recognised whatever the branch's position. A target outside loaded memory marks the
            // match as chance.
            PackBranch(kind, ReadArmBranchWord(kind, p), rva, op, relative);
            if (IsLoadedRVA(static_cast<RVA>(rva + relative))) {
                const uint8_t size = static_cast<uint8_t>(ArmBranchSize(kind));
                rel32_.push_back({rva, relative, ~0ull, p, op, size, true});
                p += size;
                armAligned = true;
                continue;
            }
        }
        // Thumb instructions start on halfwords, so the scan moves two bytes at a time.
        p += 2;
        armAligned = !armAligned;
    }
    return true;
}

}  // namespace hwpatch
