// Mach-O reader: thin little-endian images for x86 (kind 6) and x86-64 (kind 7). No relocation
// table is used, so the program holds relative references found in code sections (calls,
// jumps, and RIP-relative operands in 64-bit images) plus bytes. Addresses are relative to the
// lowest address of the segments recorded.
#pragma once

#include <vector>

#include "hwpatch/disassembler.h"

namespace hwpatch {

class DisassemblerMacho : public Disassembler {
public:
    DisassemblerMacho(const uint8_t* start, uint64_t length) : Disassembler(start, length) {}

    uint32_t Kind() const override { return kind_; }
    bool CheckHeader() override;
    bool BuildProgram(InstructionProgram& program) override;

private:
    struct Segment {
        uint64_t address;
        uint32_t memorySize, fileOffset, fileSize;
    };
    struct Section {
        uint64_t address;
        uint32_t size, fileOffset;
    };

    bool ReadSegment32(uint64_t command, uint32_t commandSize);
    bool ReadSegment64(uint64_t command, uint32_t commandSize);
    RVA RVAOfFileOffset(uint64_t offset) const;
    bool IsLoadedRVA(RVA rva) const;
    const Section* NextSectionAt(uint64_t offset) const;
    bool FindRel32InSection(const Section& section);
    bool EmitFile(InstructionProgram& program);
    bool EmitBytes(uint64_t from, uint64_t to, InstructionProgram& program) const;
    bool EmitSectionRegion(uint64_t from, uint64_t to, InstructionProgram& program);

    uint32_t kind_ = EXE_UNKNOWN;
    uint64_t fileExtent_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> codeSections_;
    std::vector<RVA> rel32_;
};

}  // namespace hwpatch
