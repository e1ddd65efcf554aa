// The symbolic form of one executable image: instructions that, run in order, write the
// image's bytes again. References to addresses go through labels, shared by every reference to
// the same address, so that code that moves changes the label tables rather than every site.
//
// Building: a disassembler appends instructions in emission order, then calls
// AssignLabelIndexes, which turns the references into labels (one per distinct address and
// table, sorted by address, with their reference counts) and numbers them. Label operations
// (trimming, filling, encoding) work on a program whose labels exist; appends after that fail.
//
// Byte instructions and ARM branches point into the element's bytes, which must outlive the
// program. Adjacent byte runs over contiguous bytes merge into one run: the encoded form is the
// same, and a large image costs a few bytes per reference instead of per byte.
//
// One thread uses a program at a time. Appends return false when memory runs out; the program
// then stays failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hwpatch/executable_kind.h"
#include "hwpatch/patch_status.h"

namespace hwpatch {

enum InstructionKind : uint8_t {
    INSN_ORIGIN = 0,
    INSN_PE_RELOCS = 1,
    INSN_ELF_RELOCS = 2,
    INSN_BYTE = 3,
    INSN_REL32 = 4,
    INSN_ABS32 = 5,
    INSN_REL32_ARM = 6,
    INSN_ELF_ARM_RELOCS = 7,
    INSN_BYTES = 8,
};

struct Label {
    RVA rva = 0;
    int32_t index = -1;   // position in the encoded address table; -1 until assigned
    int32_t count = 0;    // references made to it
    bool inTable = true;  // false once trimming removed it (it keeps its index)
};

struct Instruction {
    const uint8_t* bytes;  // INSN_BYTES run, INSN_REL32_ARM branch bytes
    // INSN_ORIGIN: the RVA; INSN_BYTE: the byte; INSN_BYTES: the length. Label references: the
    // target RVA while building, the label's slot in its table once labels exist.
    uint32_t value;
    uint16_t armOp;  // INSN_REL32_ARM packed op
    uint8_t kind;
    uint8_t armSize;  // INSN_REL32_ARM: 2 or 4 bytes
};

class InstructionProgram {
public:
    explicit InstructionProgram(uint32_t kind) : kind_(kind) {}

    uint32_t kind() const { return kind_; }
    uint64_t imageBase() const { return imageBase_; }
    void SetImageBase(uint64_t base) { imageBase_ = base; }

    bool AppendOrigin(RVA rva) { return push({nullptr, rva, 0, INSN_ORIGIN, 0}); }
    bool AppendPeRelocs() { return push({nullptr, 0, 0, INSN_PE_RELOCS, 0}); }
    bool AppendElfRelocs() { return push({nullptr, 0, 0, INSN_ELF_RELOCS, 0}); }
    bool AppendElfArmRelocs() { return push({nullptr, 0, 0, INSN_ELF_ARM_RELOCS, 0}); }
    bool AppendByte(uint8_t value) { return push({nullptr, value, 0, INSN_BYTE, 0}); }
    // The byte at `at`, read in place (merges with a run that ends right before it).
    bool AppendByteAt(const uint8_t* at) { return AppendBytes(at, 1); }
    bool AppendBytes(const uint8_t* bytes, uint32_t length);
    // A 32-bit relative or absolute reference to the label of `target` (counted).
    bool AppendRel32(RVA target) { return push({nullptr, target, 0, INSN_REL32, 0}); }
    bool AppendAbs32(RVA target) { return push({nullptr, target, 0, INSN_ABS32, 0}); }
    bool AppendRel32Arm(uint16_t packedOp, RVA target, const uint8_t* branch, uint8_t size) {
        return push({branch, target, packedOp, INSN_REL32_ARM, size});
    }

    // Makes the labels (once) and numbers the labels in each table 0, 1, ... by address.
    void AssignLabelIndexes();
    // Gives labels without an index the free indexes, following their neighbours where it can.
    void FillLabelIndexes();
    void ClearLabelIndexes();
    // ARM images: drops rarely used branch labels, turning their branches back into bytes.
    bool TrimLabels();

    // Room for n more instructions, so that building does not copy the list while it grows.
    void Reserve(size_t n);

    bool failed() const { return failed_; }
    bool labelsMade() const { return labelsMade_; }
    const std::vector<Instruction>& instructions() const { return instructions_; }
    // Sorted by address; only labels with inTable set belong to the table.
    std::vector<Label>& rel32Labels() { return rel32Labels_; }
    std::vector<Label>& abs32Labels() { return abs32Labels_; }
    const std::vector<Label>& rel32Labels() const { return rel32Labels_; }
    const std::vector<Label>& abs32Labels() const { return abs32Labels_; }
    // The label an instruction refers to, or none.
    const Label* Abs32LabelOf(const Instruction& insn) const;
    const Label* Rel32LabelOf(const Instruction& insn) const;

    // Diagnostic: the reference count of each indexed rel32 label, one per line, to stdout.
    void PrintLabelCounts() const;

private:
    bool push(const Instruction& insn);
    bool makeLabels();

    uint32_t kind_;
    uint64_t imageBase_ = 0;
    bool failed_ = false;
    bool labelsMade_ = false;
    std::vector<Instruction> instructions_;
    std::vector<Label> rel32Labels_;
    std::vector<Label> abs32Labels_;
};

// PATCH_OK, or PATCH_TRIM_FAILED when trimming fails.
int TrimProgramLabels(InstructionProgram& program);

}  // namespace hwpatch
