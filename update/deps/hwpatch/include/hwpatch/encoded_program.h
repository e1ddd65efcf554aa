// The table form of an instruction program, as it travels in patches and packed files: one list
// of operation codes, separate lists for their operands, and the label address tables.
//
// Stored in streams 0-8 of a stream group:
//   0 low 32 bits of the image base, origins      5 abs32 addresses (deltas)
//   1 ops                                         6 rel32 addresses (deltas)
//   2 copy bytes (count, raw bytes)               7 copy counts
//   3 abs32 label indexes  4 rel32 label indexes  8 empty
// Lists are a count and the entries; delta lists hold each entry minus the one before (mod 2^32).
//
// Every operation returns a status or a bool; nothing throws. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hwpatch/instruction_program.h"
#include "hwpatch/streams.h"

namespace hwpatch {

enum EncodedOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_COPY_BYTE = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_PE_RELOC_TABLE = 5,
    OP_ELF_RELOC_TABLE = 6,
    OP_ELF_ARM_RELOC_TABLE = 7,
    OP_PE64_RELOC_TABLE = 8,
    // 0x1000-0x5FFF: OP_REL32_ARM, the code being the packed op (bits 12-15: kind + 1).
};

constexpr RVA kUnassignedRva = 0xFFFFFFFFu;
constexpr uint32_t kEncodedProgramStreams = 9;

class EncodedProgram {
public:
    explicit EncodedProgram(uint64_t imageBase = 0) : imageBase(imageBase) {}

    // Building; false when memory runs out.
    bool DefineRel32RVA(uint32_t index, RVA rva) { return define(rel32Rvas, index, rva); }
    bool DefineAbs32RVA(uint32_t index, RVA rva) { return define(abs32Rvas, index, rva); }
    // Gaps in the address tables take the address before them (0 at the front).
    void CloseLabelTables();
    bool PushOrigin(RVA rva);
    // Merges with a copy right before it.
    bool PushCopy(uint32_t count, const uint8_t* bytes);
    bool PushRel32(uint32_t index);
    bool PushAbs32(uint32_t index);
    bool PushRel32Arm(uint16_t packedOp, uint32_t index);
    bool PushPeRelocTable(uint32_t kind);
    bool PushElfRelocTable();
    bool PushElfArmRelocTable();

    void LogSummary() const;

    uint64_t imageBase;
    std::vector<RVA> rel32Rvas;
    std::vector<RVA> abs32Rvas;
    std::vector<uint32_t> ops;
    std::vector<RVA> origins;
    std::vector<uint32_t> copyCounts;
    std::vector<uint8_t> copyBytes;
    std::vector<uint32_t> rel32Ix;
    std::vector<uint32_t> abs32Ix;
    std::vector<RVA> abs32RelocPositions;  // filled by assembly

private:
    static bool define(std::vector<RVA>& table, uint32_t index, RVA rva);
};

// PATCH_OK, or PATCH_DIFF_FAILED (a label without index, or no memory). `out` is reset first.
int EncodeInstructionProgram(const InstructionProgram& program,
                             std::unique_ptr<EncodedProgram>& out);
// Writes streams 0-8 of `group` (which needs at least nine). PATCH_OK or PATCH_STREAM_ERROR.
int StoreEncodedProgram(const EncodedProgram& program, OutputStreamGroup& group);
// PATCH_OK, or PATCH_PROGRAM_READ_FAILED when streams 0-8 do not hold exactly one program.
int LoadEncodedProgram(InputStreamGroup& group, std::unique_ptr<EncodedProgram>& out);
// Appends the image's bytes. PATCH_OK or PATCH_ASSEMBLY_FAILED (the buffer may then hold part
// of an image).
int AssembleEncodedProgram(EncodedProgram& program, OutputBuffer& out);

}  // namespace hwpatch
