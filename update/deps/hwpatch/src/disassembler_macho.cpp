/*
 * Checks a Mach-O image and turns it into an instruction program. CheckHeader walks the load
 * commands, fills the segment and code section lists and makes their addresses relative;
 * BuildProgram depends on those lists and stops at once unless the header was accepted. It first
 * scans the code sections for relative references and sorts their RVAs, then walks the file from
 * front to back and emits origins, references and plain bytes. Both passes work on file offsets,
 * which the segment list translates to RVAs.
 */
#include "disassembler_macho.h"

#include <algorithm>

#include "byte_order.h"

namespace hwpatch {
namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;
constexpr uint32_t LC_SEGMENT = 1;
constexpr uint32_t LC_SEGMENT_64 = 25;
constexpr uint64_t kSegment32Size = 56, kSection32Size = 68;
constexpr uint64_t kSegment64Size = 72, kSection64Size = 80;

// The mask keeps the top attribute bit and the low type byte, so a section counts only if that bit
// is set and its type is zero. Flags 0x80000400 pass because 0x400 is masked away; 0x80000408 fail
// on the type byte.
bool isCodeSection(uint32_t flags) {
    return (flags & 0x800000FF) == 0x80000000;
}

bool fits32(uint64_t value) {
    return value <= 0xFFFFFFFFu;
}

}  // namespace

bool DisassemblerMacho::CheckHeader() {
    // The segment readers append to these lists and only raise the extent, so results of an
    // earlier call must go first.
    fileExtent_ = 0;
    segments_.clear();
    codeSections_.clear();
    const uint64_t length = this->length();
    if (length < 32) return Reject("Too small");
    const uint32_t magic = ReadU32(start_);
    const uint32_t cpu = ReadU32(start_ + 4);
    uint64_t headerSize = 0;
    if (magic == kMagic64) {
        if (cpu != kCpuX64) return Reject("unsupported cpu type");
        // Has to be set before the load commands are walked, because the segment readers compare
        // it with their own width to refuse a mixed image.
        kind_ = EXE_MACHO_X64;
        headerSize = 32;
    } else if (magic == kMagic32) {
        if (cpu != kCpuX86) return Reject("unsupported cpu type");
        kind_ = EXE_MACHO_X86;
        headerSize = 28;
    } else {
        return Reject("Unknown magic type");
    }
    const uint32_t fileType = ReadU32(start_ + 12);
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return Reject("Unsupported filetype in header");

    const uint32_t commands = ReadU32(start_ + 16);
    uint64_t command = headerSize;
    for (uint32_t i = 0; i < commands; ++i) {
        // The command's type and size take eight bytes, which must lie inside the file before the
        // size can be read and checked in turn.
        if (!Contains(command, 8)) return Reject("file to small in load commands");
        const uint32_t cmd = ReadU32(PointerAt(command));
        const uint32_t commandSize = ReadU32(PointerAt(command + 4));
        if (!Contains(command, commandSize)) return Reject("file to small in load commands");
        // A command must at least hold its own head, or the walk would stand still.
        if (commandSize < 8) return Reject("load command too small");
        if (cmd == LC_SEGMENT && !ReadSegment32(command, commandSize)) return false;
        if (cmd == LC_SEGMENT_64 && !ReadSegment64(command, commandSize)) return false;
        command += commandSize;
    }

    // Segments at 0x100000000 and 0x100004000 become 0 and 0x4000, which fit a 32-bit RVA. With no
    // segment recorded there is no code section either, so the untouched start value of base is
    // never used.
    uint64_t base = ~0ull;
    for (const Segment& s : segments_) base = std::min(base, s.address);
    for (Segment& s : segments_) {
        s.address -= base;
        if (s.address + s.memorySize >= (1ull << 32)) return Reject("overflow");
    }
    for (Section& s : codeSections_) s.address -= base;
    if (codeSections_.empty()) return Reject("Resource-only executables are not yet supported");
    // NextSectionAt returns the first match in list order, which is the nearest one only while the
    // list is ordered by file offset.
    std::stable_sort(
        codeSections_.begin(), codeSections_.end(),
        [](const Section& a, const Section& b) { return a.fileOffset < b.fileOffset; });
    ShrinkLength(fileExtent_);
    return Accept();
}

bool DisassemblerMacho::ReadSegment32(uint64_t command, uint32_t commandSize) {
    if (kind_ != EXE_MACHO_X86) return Reject("LC_SEGMENT not supported");
    if (commandSize < kSegment32Size) return Reject("bad LC_SEGMENT");
    const uint8_t* c = PointerAt(command);
    const uint32_t vmaddr = ReadU32(c + 24), vmsize = ReadU32(c + 28);
    const uint32_t fileoff = ReadU32(c + 32), filesize = ReadU32(c + 36);
    segments_.push_back({vmaddr, vmsize, fileoff, filesize});
    fileExtent_ = std::max(fileExtent_, uint64_t{fileoff} + filesize);
    // The sum is taken in 64 bits, so an offset and size near 4 GiB cannot wrap round and pass
    // this test.
    if (uint64_t{fileoff} + filesize > length()) return Reject("segment too large");
    const uint64_t sections = ReadU32(c + 48);
    // Two sections need 56 + 2 * 68 = 192 bytes. The count is held in 64 bits so that the product
    // cannot wrap.
    if (commandSize < kSegment32Size + kSection32Size * sections)
        return Reject("sections too small");
    for (uint64_t i = 0; i < sections; ++i) {
        const uint8_t* s = c + kSegment32Size + i * kSection32Size;
        if (!isCodeSection(ReadU32(s + 56))) continue;
        const uint32_t addr = ReadU32(s + 32), size = ReadU32(s + 36);
        if (addr < vmaddr || uint64_t{addr} - vmaddr + size > vmsize)
            return Reject("section larger than segment");
        codeSections_.push_back({addr, size, ReadU32(s + 40)});
    }
    return true;
}

bool DisassemblerMacho::ReadSegment64(uint64_t command, uint32_t commandSize) {
    if (kind_ != EXE_MACHO_X64) return Reject("LC_SEGMENT_64 not supported");
    if (commandSize < kSegment64Size) return Reject("bad LC_SEGMENT_64");
    const uint8_t* c = PointerAt(command);
    const uint64_t sections = ReadU32(c + 64);
    // Page-zero segments of 64-bit executables commonly span 4 GiB and have no sections. Leaving
    // here spares them the 32-bit size test below, and keeps their address out of the base that
    // CheckHeader picks. ReadSegment32 has no such exit and records segments without sections too.
    if (sections == 0) return true;
    const uint64_t vmaddr = ReadU64(c + 24), vmsize = ReadU64(c + 32);
    const uint64_t fileoff = ReadU64(c + 40), filesize = ReadU64(c + 48);
    // Segment keeps sizes and file offsets in 32 bits, so larger values are refused before the
    // narrowing casts. The address stays 64 bits wide until CheckHeader has subtracted the base.
    if (!fits32(vmsize) || !fits32(fileoff) || !fits32(filesize)) return Reject("overflow");
    segments_.push_back({vmaddr, static_cast<uint32_t>(vmsize), static_cast<uint32_t>(fileoff),
                         static_cast<uint32_t>(filesize)});
    fileExtent_ = std::max(fileExtent_, fileoff + filesize);
    if (fileoff + filesize > length()) return Reject("segment too large");
    if (commandSize < kSegment64Size + kSection64Size * sections)
        return Reject("sections too small");
    for (uint64_t i = 0; i < sections; ++i) {
        const uint8_t* s = c + kSegment64Size + i * kSection64Size;
        if (!isCodeSection(ReadU32(s + 64))) continue;
        const uint64_t size = ReadU64(s + 40);
        if (!fits32(size)) return Reject("overflow");
        const uint64_t addr = ReadU64(s + 32);
        if (addr < vmaddr || addr - vmaddr + size > vmsize)
            return Reject("section larger than segment");
        codeSections_.push_back({addr, static_cast<uint32_t>(size), ReadU32(s + 48)});
    }
    return true;
}

// With a segment at RVA 0x1000, file offset 0x400 and file size 0x200, offset 0x450 gives 0x1050.
// An offset outside the recorded segments gives 0, which a caller cannot tell from a real RVA of
// 0.
RVA DisassemblerMacho::RVAOfFileOffset(uint64_t offset) const {
    for (const Segment& s : segments_)
        if (offset >= s.fileOffset && offset - s.fileOffset < s.fileSize)
            return static_cast<RVA>(offset - s.fileOffset + s.address);
    return 0;
}

// Goes by the size in memory, not in the file, so a target in a segment's zero-filled tail counts
// as loaded.
bool DisassemblerMacho::IsLoadedRVA(RVA rva) const {
    for (const Segment& s : segments_)
        if (rva >= s.address && rva - s.address < s.memorySize) return true;
    return false;
}

// Empty sections are passed over because EmitFile advances by the section's size and would stand
// still on one. A section starting before offset is not returned either.
const DisassemblerMacho::Section* DisassemblerMacho::NextSectionAt(uint64_t offset) const {
    for (const Section& s : codeSections_)
        if (s.fileOffset >= offset && s.size != 0) return &s;
    return nullptr;
}

bool DisassemblerMacho::BuildProgram(InstructionProgram& program) {
    if (!accepted()) return false;
    program.SetImageBase(0);
    rel32_.clear();
    for (const Section& s : codeSections_)
        if (!FindRel32InSection(s)) return false;
    // EmitSectionRegion uses a binary search and then a forward walk on this list, and both need
    // it sorted.
    std::sort(rel32_.begin(), rel32_.end());
    if (!EmitFile(program)) return false;
    program.AssignLabelIndexes();
    return !program.failed();
}

bool DisassemblerMacho::FindRel32InSection(const Section& section) {
    if (section.size == 0) return true;
    if (!Contains(section.fileOffset, section.size)) return false;
    const uint8_t* const begin = PointerAt(section.fileOffset);
    const uint8_t* const end = begin + section.size;
    const RVA startRva = RVAOfFileOffset(section.fileOffset);
    const auto rvaOf = [&](const uint8_t* q) { return static_cast<RVA>(startRva + (q - begin)); };
    const bool x64 = kind_ == EXE_MACHO_X64;
    for (const uint8_t* p = begin; p < end;) {
        const uint8_t* rel = nullptr;
        bool ripRelative = false;
        const ptrdiff_t left = end - p;
        if (left >= 5 && (p[0] & 0xFE) == 0xE8) {
            rel = p + 1;
        } else if (left >= 6 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) {
            rel = p + 2;
            ripRelative = true;
        } else if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && (p[1] & 0xFE) != 0x8A) {
            rel = p + 2;
        } else if (left >= 7 && (p[0] & 0xFE) == 0x48 && (p[1] == 0x8D || p[1] == 0x8B) &&
                   (p[2] & 0xC7) == 0x05) {
            // The test on p[2] accepts a ModRM byte with mode 0 and base 5, whichever register it
            // names: 0x0D & 0xC7 is 0x05. The displacement follows after three bytes.
            rel = p + 3;
            ripRelative = true;
        }
        // In 32-bit code these encodings hold an absolute address instead, so they are not
        // relative references there.
        if (!rel || (ripRelative && !x64)) {
            ++p;
            continue;
        }
        // The displacement counts from the end of its four bytes, and unsigned wrap-around handles
        // negative ones. For a call at 0x1000 with displacement 0xFFFFFFFB, the target is 0x1001 +
        // 4 - 5 = 0x1000.
        const RVA target = rvaOf(rel) + 4 + ReadU32(rel);
        if (IsLoadedRVA(target)) {
            rel32_.push_back(rvaOf(rel));
            p = rel + 4;
        } else {
            // Moves one byte only, since the bytes just tested may not have started an instruction
            // and a real one may begin inside them.
            ++p;
        }
    }
    return true;
}

bool DisassemblerMacho::EmitBytes(uint64_t from, uint64_t to, InstructionProgram& program) const {
    if (from >= to) return true;
    if (!Contains(from, to - from)) return false;
    for (uint64_t f = from; f < to; ++f)
        if (!program.AppendByteAt(PointerAt(f))) return false;
    return true;
}

bool DisassemblerMacho::EmitFile(InstructionProgram& program) {
    program.Reserve(2 * rel32_.size() + 4 * codeSections_.size() + 16);
    uint64_t f = 0;
    while (f < length()) {
        const Section* s = NextSectionAt(f);
        // Behind the last code section the rest of the file goes out as plain bytes.
        if (!s) return EmitBytes(f, length(), program);
        if (!EmitBytes(f, s->fileOffset, program)) return false;
        f = s->fileOffset;
        if (!EmitSectionRegion(f, f + s->size, program)) return false;
        f += s->size;
    }
    return true;
}

bool DisassemblerMacho::EmitSectionRegion(uint64_t from, uint64_t to, InstructionProgram& program) {
    if (!Contains(from, to - from)) return false;
    const RVA startRva = RVAOfFileOffset(from);
    // Assembly computes displacements from its running address, so each section has to state where
    // it starts.
    if (!program.AppendOrigin(startRva)) return false;
    auto r = std::lower_bound(rel32_.begin(), rel32_.end(), startRva);
    for (uint64_t p = from; p < to;) {
        const RVA rva = static_cast<RVA>(startRva + (p - from));
        while (r != rel32_.end() && *r < rva) ++r;
        // Entries below the current address were skipped above, so one that falls inside four
        // bytes already emitted is not emitted again.
        if (r != rel32_.end() && *r == rva) {
            if (!Contains(p, 4) || !program.AppendRel32(rva + 4 + ReadU32(PointerAt(p))))
                return false;
            p += 4;
        } else {
            if (!program.AppendByteAt(PointerAt(p))) return false;
            ++p;
        }
    }
    return true;
}

}  // namespace hwpatch
