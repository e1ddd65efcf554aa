// ELF readers (32 and 64 bit, little-endian). The base class holds what does not depend on
// the processor: header checks, the image's extent, absolute references from relocation
// sections, the walk over the file and the emission of code sections. The x86, x86-64 and
// ARM readers add relocation types, relocation-section emission and the search for relative
// branches.
#pragma once

#include <cstddef>
#include <vector>

#include "hwpatch/disassembler.h"

namespace hwpatch {

struct ElfSection {
    uint32_t type;
    uint64_t addr, offset, size, entsize;
};

struct ElfSegment {
    uint32_t type;
    uint64_t offset, vaddr, filesz, memsz;
};

// A relative reference found in code. x86: rva is the displacement's address and the
// reference 4 bytes; ARM: rva is the branch's address.
struct ElfRel32 {
    RVA rva;
    uint32_t relative;  // target - rva
    uint64_t fileOffset;
    const uint8_t* bytes;  // ARM branch bytes
    uint16_t armOp;
    uint8_t size;
    bool arm;
};

class DisassemblerElf : public Disassembler {
public:
    DisassemblerElf(const uint8_t* start, uint64_t length, bool is64)
        : Disassembler(start, length), is64_(is64) {}

    bool CheckHeader() override;
    bool BuildProgram(InstructionProgram& program) override;

protected:
    virtual uint16_t MachineType() const = 0;
    virtual bool RelocationTarget(uint32_t rOffset, uint32_t rInfo, RVA& rva) const = 0;
    virtual bool EmitRelocationSection(const ElfSection& section, InstructionProgram& program) = 0;
    virtual bool FindRel32InSection(const ElfSection& section) = 0;

    bool EmitRawRegion(uint64_t from, uint64_t to, InstructionProgram& program) const;
    bool RVAToFileOffset(RVA rva, uint64_t& offset) const;
    bool IsLoadedRVA(uint64_t rva) const;
    bool InRelocatableSection(uint64_t offset) const;
    // The section's bytes, or false when they do not lie in the element.
    bool SectionBytes(const ElfSection& section, const uint8_t*& begin, const uint8_t*& end) const;
    uint64_t EntryCount(const ElfSection& section) const;
    // Scans an x86 section: `find` (position, bytes left) gives the displacement of a
    // call, jump or RIP-relative form starting there, or none; a displacement whose target is
    // loaded becomes a location and the scan goes on behind it.
    template <class DisplacementFinder>
    bool FindX86Rel32(const ElfSection& section, DisplacementFinder find);

    std::vector<ElfSection> sections_;
    std::vector<ElfSegment> segments_;
    std::vector<RVA> abs32_;       // sorted
    std::vector<ElfRel32> rel32_;  // sorted by rva

private:
    uint64_t ImageExtent() const;
    void CollectAbs32();
    bool CollectRel32();
    bool EmitFile(InstructionProgram& program);
    bool EmitCodeSection(const ElfSection& section, const std::vector<uint64_t>& abs32Offsets,
                         size_t& a, size_t& r, InstructionProgram& program);

    const bool is64_;
};

class DisassemblerElf32X86 : public DisassemblerElf {
public:
    DisassemblerElf32X86(const uint8_t* start, uint64_t length)
        : DisassemblerElf(start, length, false) {}
    uint32_t Kind() const override { return EXE_ELF_32_X86; }

protected:
    uint16_t MachineType() const override { return 3; }
    bool RelocationTarget(uint32_t rOffset, uint32_t rInfo, RVA& rva) const override;
    bool EmitRelocationSection(const ElfSection& section, InstructionProgram& program) override;
    bool FindRel32InSection(const ElfSection& section) override;
};

class DisassemblerElf64X64 : public DisassemblerElf {
public:
    DisassemblerElf64X64(const uint8_t* start, uint64_t length)
        : DisassemblerElf(start, length, true) {}
    uint32_t Kind() const override { return EXE_ELF_64_X64; }

protected:
    uint16_t MachineType() const override { return 62; }
    bool RelocationTarget(uint32_t, uint32_t, RVA&) const override { return false; }
    bool EmitRelocationSection(const ElfSection& section, InstructionProgram& program) override;
    bool FindRel32InSection(const ElfSection& section) override;
};

class DisassemblerElf32ARM : public DisassemblerElf {
public:
    DisassemblerElf32ARM(const uint8_t* start, uint64_t length)
        : DisassemblerElf(start, length, false) {}
    uint32_t Kind() const override { return EXE_ELF_32_ARM; }

protected:
    uint16_t MachineType() const override { return 40; }
    bool RelocationTarget(uint32_t rOffset, uint32_t rInfo, RVA& rva) const override;
    bool EmitRelocationSection(const ElfSection& section, InstructionProgram& program) override;
    bool FindRel32InSection(const ElfSection& section) override;
};

}  // namespace hwpatch
