// PE readers: PE32 (x86) and PE32+ (x64) images. Absolute references come from the base
// relocation table, which is replaced by one instruction and regenerated at assembly; relative
// references are found by scanning the ".text" section for calls, jumps and (x64) RIP-relative
// operands.
#pragma once

#include <vector>

#include "hwpatch/disassembler.h"

namespace hwpatch {

struct PeSection {
    char name[8];
    uint32_t virtualSize, virtualAddress, sizeOfRawData, pointerToRawData;
};

class DisassemblerWin32 : public Disassembler {
public:
    DisassemblerWin32(const uint8_t* start, uint64_t length, bool x64)
        : Disassembler(start, length), x64_(x64) {}

    uint32_t Kind() const override { return x64_ ? EXE_WIN_32_X64 : EXE_WIN_32_X86; }
    bool CheckHeader() override;
    bool BuildProgram(InstructionProgram& program) override;

private:
    struct DataDirectory {
        RVA rva = 0;
        uint32_t size = 0;
    };

    bool LoadDataDirectory(uint32_t index, DataDirectory& out);
    int64_t RVAToFileOffset(RVA rva) const;
    RVA RVAOfFileOffset(uint64_t offset) const;
    const PeSection* NextSectionAt(uint64_t offset) const;
    bool CollectBaseRelocations();
    bool CollectRel32();
    bool FindRel32InSection(const PeSection& section);
    bool EmitFile(InstructionProgram& program);
    bool EmitSectionRegion(uint64_t from, uint64_t to, InstructionProgram& program);

    const bool x64_;
    bool isPe32Plus_ = false;
    uint64_t optionalHeader_ = 0;  // file offset
    uint16_t sizeOfOptionalHeader_ = 0;
    uint16_t dataDirectoryOffset_ = 0;
    uint16_t machine_ = 0;
    uint64_t imageBase_ = 0;
    uint32_t sizeOfImage_ = 0;
    int32_t numberOfDataDirectories_ = 0;
    DataDirectory baseRelocation_;
    std::vector<PeSection> sections_;
    std::vector<RVA> abs32_;  // sorted
    std::vector<RVA> rel32_;  // sorted
};

}  // namespace hwpatch
