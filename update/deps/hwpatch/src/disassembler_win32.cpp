/*
 * Checks a PE image and turns it into an instruction program. CheckHeader reads the headers, the
 * section table and the base relocation directory, which the later steps rely on. BuildProgram
 * then collects the absolute references from the relocation table, scans the text section for
 * relative ones that do not overlap them, and walks the file by raw offset to emit origins,
 * references and bytes. The two sorted RVA lists carry the findings from the collecting steps to
 * the emitting step.
 */
#include "disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint32_t kRelocHighLow = 3;
constexpr uint32_t kRelocDir64 = 10;

// Six bytes take in the terminating zero, so ".textbss" does not match.
bool isText(const PeSection& section) {
    return std::memcmp(section.name, ".text", 6) == 0;
}

}  // namespace

bool DisassemblerWin32::CheckHeader() {
    const uint64_t length = this->length();
    // The offset of the PE header is read from bytes 60 to 63, so 64 bytes are the least that can
    // be looked at.
    if (length < 64) return Reject("Too small");
    if (start_[0] != 'M' || start_[1] != 'Z') return Reject("Not MZ");
    const uint64_t peOffset = ReadU32(PointerAt(60));
    // The signature and file header take 24 bytes. The length is at least 64 here, so the
    // subtraction cannot wrap.
    if (peOffset >= length || peOffset == 0 || peOffset >= length - 24)
        return Reject("Bad offset to PE header");
    if (peOffset % 8 != 0) return Reject("Misaligned PE header");
    const uint8_t* pe = PointerAt(peOffset);
    if (std::memcmp(pe, "PE\0\0", 4) != 0) return Reject("no PE signature");
    machine_ = ReadU16(pe + 4);
    const uint16_t numberOfSections = ReadU16(pe + 6);
    sizeOfOptionalHeader_ = ReadU16(pe + 20);
    optionalHeader_ = peOffset + 24;
    if (optionalHeader_ + sizeOfOptionalHeader_ >= length)
        return Reject("optional header past end of file");
    if (sizeOfOptionalHeader_ < 2) return Reject("optional header no magic");
    const uint8_t* optional = PointerAt(optionalHeader_);
    const uint16_t magic = ReadU16(optional);
    if (magic == 0x20B) {
        isPe32Plus_ = true;
        dataDirectoryOffset_ = 112;
    } else if (magic == 0x10B) {
        isPe32Plus_ = false;
        dataDirectoryOffset_ = 96;
    } else {
        return Reject("unrecognized magic");
    }
    // Also covers the fixed fields read below: the last is the directory count, at 92 in PE32 and
    // 108 in PE32+, and it ends exactly where the directories begin, at 96 or 112.
    if (sizeOfOptionalHeader_ < dataDirectoryOffset_) return Reject("optional header too short");
    imageBase_ = isPe32Plus_ ? ReadU64(optional + 24) : ReadU32(optional + 28);
    sizeOfImage_ = ReadU32(optional + 56);
    // Held as signed, so a count of 0x80000000 or more turns negative and LoadDataDirectory treats
    // the directories as absent.
    numberOfDataDirectories_ = static_cast<int32_t>(ReadU32(optional + (isPe32Plus_ ? 108 : 92)));

    bool directoriesOk = true;
    for (uint32_t index : {0u, 1u, 2u, 3u, 5u, 11u, 12u, 13u, 14u}) {
        DataDirectory directory;
        // The call stands before the && so that the remaining directories are still looked at
        // after one has failed.
        directoriesOk = LoadDataDirectory(index, directory) && directoriesOk;
        if (index == kBaseRelocationDirectory) baseRelocation_ = directory;
    }
    if (!directoriesOk) return Reject("malformed data directory");

    const uint64_t table = optionalHeader_ + sizeOfOptionalHeader_;
    if (!Contains(table, kSectionHeaderSize * numberOfSections))
        return Reject("section table outside image");
    sections_.clear();
    bool hasText = false;
    uint64_t extent = 0;
    for (uint32_t i = 0; i < numberOfSections; ++i) {
        const uint8_t* s = PointerAt(table + i * kSectionHeaderSize);
        PeSection section;
        std::memcpy(section.name, s, 8);
        section.virtualSize = ReadU32(s + 8);
        section.virtualAddress = ReadU32(s + 12);
        section.sizeOfRawData = ReadU32(s + 16);
        section.pointerToRawData = ReadU32(s + 20);
        sections_.push_back(section);
        hasText = hasText || isText(section);
        // Added in 64 bits, as two 32-bit fields may sum to more than 4 GiB.
        extent = std::max(extent, uint64_t{section.pointerToRawData} + section.sizeOfRawData);
    }
    ShrinkLength(extent);
    // The word size is fixed when the object is constructed, so an image of the other width is
    // refused here and left to a reader made for it.
    if (!x64_ && isPe32Plus_)
        return Reject("64 bit executables are not supported by this disassembler");
    if (x64_ && !isPe32Plus_)
        return Reject("32 bit executables are not supported by this disassembler");
    if (!hasText) return Reject("Resource-only executables are not yet supported");
    return Accept();
}

// A directory beyond the stated count is not an error: it stays at RVA 0 and size 0. In a PE32+
// image entry 5 sits 5 * 8 + 112 = 152 bytes into the optional header.
bool DisassemblerWin32::LoadDataDirectory(uint32_t index, DataDirectory& out) {
    out = DataDirectory();
    if (numberOfDataDirectories_ <= static_cast<int32_t>(index)) return true;
    const uint64_t inOptional = uint64_t{index} * 8 + dataDirectoryOffset_;
    if (inOptional >= sizeOfOptionalHeader_)
        return Reject("number of data directories inconsistent");
    const uint64_t at = optionalHeader_ + inOptional;
    if (at + 8 >= static_cast<uint64_t>(end_ - start_))
        return Reject("data directory outside image");
    const uint32_t size = ReadU32(PointerAt(at + 4));
    if (size > sizeOfImage_) return Reject("data directory size too big");
    out.rva = ReadU32(PointerAt(at));
    out.size = size;
    return true;
}

int64_t DisassemblerWin32::RVAToFileOffset(RVA rva) const {
    for (const PeSection& s : sections_) {
        // For an RVA below the section the unsigned difference wraps to a large number, so one
        // comparison normally tests both ends. With address 0x1000, virtual size 0x500 and 0x200
        // raw bytes at 0x400, RVA 0x1100 gives 0x500, while 0x1300 exists only in memory and gives
        // -1.
        const uint32_t into = rva - s.virtualAddress;
        if (into < s.virtualSize)
            return into < s.sizeOfRawData ? int64_t{s.pointerToRawData} + into : -1;
    }
    if (rva == 0 || rva == 2) return rva;
    LogError("REACHED UNREACHABLE");
    return -1;
}

// The reverse of RVAToFileOffset, but bounded by the raw size. An offset that no section holds,
// such as one in the headers, gives 0.
RVA DisassemblerWin32::RVAOfFileOffset(uint64_t offset) const {
    for (const PeSection& s : sections_) {
        const uint64_t into = offset - s.pointerToRawData;
        if (offset >= s.pointerToRawData && into < s.sizeOfRawData)
            return static_cast<RVA>(s.virtualAddress + into);
    }
    return 0;
}

// The section table is kept in its own order, which need not follow the file, so the whole list is
// searched for the lowest offset. Empty sections are ignored because callers advance by the raw
// size.
const PeSection* DisassemblerWin32::NextSectionAt(uint64_t offset) const {
    const PeSection* best = nullptr;
    for (const PeSection& s : sections_)
        if (s.sizeOfRawData != 0 && s.pointerToRawData >= offset &&
            (!best || s.pointerToRawData < best->pointerToRawData))
            best = &s;
    return best;
}

bool DisassemblerWin32::BuildProgram(InstructionProgram& program) {
    if (!accepted()) return false;
    program.SetImageBase(imageBase_);
    // Comes before CollectRel32, whose scan consults the absolute addresses to avoid claiming
    // their bytes.
    if (!CollectBaseRelocations()) return false;
    if (!CollectRel32() || !EmitFile(program)) return false;
    program.AssignLabelIndexes();
    return !program.failed();
}

bool DisassemblerWin32::CollectBaseRelocations() {
    abs32_.clear();
    if (baseRelocation_.size == 0) return true;
    const uint64_t total = static_cast<uint64_t>(end_ - start_);
    const int64_t tableOffset = RVAToFileOffset(baseRelocation_.rva);
    if (tableOffset < 0 || static_cast<uint64_t>(tableOffset) >= total ||
        !Contains(static_cast<uint64_t>(tableOffset), baseRelocation_.size))
        return Reject(".relocs outside image");
    const uint64_t tableEnd = static_cast<uint64_t>(tableOffset) + baseRelocation_.size;
    // Assembly regenerates the table with a single entry type for the whole image, so an entry of
    // another type could not be reproduced and is refused below.
    const uint32_t wanted = x64_ ? kRelocDir64 : kRelocHighLow;
    for (uint64_t block = static_cast<uint64_t>(tableOffset); block + 8 < tableEnd;) {
        const RVA page = ReadU32(PointerAt(block));
        const uint32_t blockSize = ReadU32(PointerAt(block + 4));
        // The minimum of 8 covers the block's own header and ensures that the walk moves forward.
        if (blockSize < 8 || blockSize % 4 != 0) return Reject("unreasonable relocs block");
        const uint64_t next = block + blockSize;
        if (next > total) return Reject(".relocs block outside image");
        for (uint64_t entry = block + 8; entry < next; entry += 2) {
            // The top four bits are the type and the low twelve the offset in the page: 0x3A10 on
            // page 0x2000 is type 3 at RVA 0x2A10. Type 0 is padding.
            const uint16_t value = ReadU16(PointerAt(entry));
            const uint32_t type = value >> 12;
            if (type == 0) continue;
            if (type != wanted) return Reject("unknown type of reloc");
            abs32_.push_back(page + (value & 0xFFF));
        }
        block = next;
    }
    // Blocks may come in any order, while the scan and the emitter move through this list forwards
    // only.
    std::sort(abs32_.begin(), abs32_.end());
    return true;
}

bool DisassemblerWin32::CollectRel32() {
    rel32_.clear();
    for (uint64_t f = 0; f < length();) {
        const PeSection* s = NextSectionAt(f);
        if (!s) break;
        if (!FindRel32InSection(*s)) return false;
        f = std::max<uint64_t>(f, s->pointerToRawData) + s->sizeOfRawData;
    }
    std::sort(rel32_.begin(), rel32_.end());
    return true;
}

bool DisassemblerWin32::FindRel32InSection(const PeSection& section) {
    if (std::memcmp(section.name, ".text", 6) != 0) return true;
    if (!Contains(section.pointerToRawData, section.sizeOfRawData)) return false;
    const uint8_t* const begin = PointerAt(section.pointerToRawData);
    const uint8_t* const end = begin + section.sizeOfRawData;
    const RVA startRva = RVAOfFileOffset(section.pointerToRawData);
    // Uses the virtual size, so a call or jump may also target the part of the section that has no
    // bytes in the file.
    const RVA endRva = startRva + section.virtualSize;
    const auto rvaOf = [&](const uint8_t* q) { return static_cast<RVA>(startRva + (q - begin)); };
    auto a = abs32_.begin();
    for (const uint8_t* p = begin; p < end;) {
        // A relocation table lying inside the section is data, and the emitter replaces it as a
        // whole, so no reference may be found in it.
        if (rvaOf(p) == baseRelocation_.rva && baseRelocation_.size != 0) {
            if (baseRelocation_.size >= static_cast<uint64_t>(end - p)) break;
            p += baseRelocation_.size;
            continue;
        }
        const uint8_t* rel = nullptr;
        bool ripRelative = false;
        const ptrdiff_t left = end - p;
        if (left >= 5 && (p[0] & 0xFE) == 0xE8) {
            rel = p + 1;
        } else if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && (p[1] & 0xFE) != 0x8A) {
            rel = p + 2;
        } else if (x64_ && left >= 6 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25)) {
            rel = p + 2;
            ripRelative = true;
        } else if (x64_ && left >= 7 && (p[0] & 0xFE) == 0x48 && (p[1] == 0x8B || p[1] == 0x8D) &&
                   (p[2] & 0xC7) == 0x05) {
            rel = p + 3;
            ripRelative = true;
        }
        if (!rel) {
            ++p;
            continue;
        }
        // An address at a overlaps the displacement at r when a lies from r - 3 to r + 3. For r =
        // 0x1010 that is 0x100D to 0x1013. Entries below the range are dropped for good, which
        // works because the scan only moves forward.
        const RVA r = rvaOf(rel);
        while (a != abs32_.end() && *a < r - 3) ++a;
        if (a != abs32_.end() && *a < r + 4) {
            // The displacement overlaps an absolute address: go on right behind that address.
            const uint64_t skip = uint64_t{static_cast<uint32_t>(*a + 4 - rvaOf(p))};
            if (skip >= static_cast<uint64_t>(end - p)) break;
            p += skip;
            continue;
        }
        const RVA target = r + 4 + ReadU32(rel);
        // RIP-relative operands often reach data or import slots in other sections, so they may
        // point anywhere in the image. Calls and jumps have to stay in this section, which weeds
        // out many chance matches.
        if (target < sizeOfImage_ && (ripRelative || (startRva <= target && target < endRva))) {
            rel32_.push_back(r);
            p = rel + 4;
        } else {
            ++p;
        }
    }
    return true;
}

bool DisassemblerWin32::EmitFile(InstructionProgram& program) {
    program.Reserve(2 * (rel32_.size() + abs32_.size()) + 4 * sections_.size() + 16);
    for (uint64_t f = 0; f < length();) {
        const PeSection* s = NextSectionAt(f);
        if (!s) return true;
        // Checks the gap before the section and the section itself in one go, so EmitSectionRegion
        // does not test its range again.
        if (!Contains(f, uint64_t{s->pointerToRawData} + s->sizeOfRawData - f)) return false;
        for (; f < s->pointerToRawData; ++f)
            if (!program.AppendByteAt(PointerAt(f))) return false;
        if (!EmitSectionRegion(f, f + s->sizeOfRawData, program)) return false;
        f += s->sizeOfRawData;
    }
    return true;
}

bool DisassemblerWin32::EmitSectionRegion(uint64_t from, uint64_t to, InstructionProgram& program) {
    const RVA startRva = RVAOfFileOffset(from);
    if (!program.AppendOrigin(startRva)) return false;
    auto a = std::lower_bound(abs32_.begin(), abs32_.end(), startRva);
    auto r = std::lower_bound(rel32_.begin(), rel32_.end(), startRva);
    for (uint64_t p = from; p < to;) {
        const RVA rva = static_cast<RVA>(startRva + (p - from));
        // One instruction stands for the whole table, and its bytes are stepped over because
        // assembly builds them anew from the absolute references.
        if (rva == baseRelocation_.rva) {
            if (!program.AppendPeRelocs()) return false;
            if (baseRelocation_.size != 0) {
                p += baseRelocation_.size;
                continue;
            }
        }
        while (a != abs32_.end() && *a < rva) ++a;
        // The value is stored relative to the image base: 0x40003010 in an image based at
        // 0x140000000 becomes 0x40003010 - 0x40000000 = 0x3010. On x64 only the low half of the
        // pointer is handled this way; its upper four bytes follow as plain bytes.
        if (a != abs32_.end() && *a == rva) {
            if (!Contains(p, 4) ||
                !program.AppendAbs32(ReadU32(PointerAt(p)) - static_cast<uint32_t>(imageBase_)))
                return false;
            p += 4;
            continue;
        }
        while (r != rel32_.end() && *r < rva) ++r;
        // The target is stored instead of the displacement, so references to one place share a
        // value wherever they stand.
        if (r != rel32_.end() && *r == rva) {
            if (!Contains(p, 4) || !program.AppendRel32(rva + 4 + ReadU32(PointerAt(p))))
                return false;
            p += 4;
            continue;
        }
        if (!program.AppendByteAt(PointerAt(p))) return false;
        ++p;
    }
    return true;
}

}  // namespace hwpatch
