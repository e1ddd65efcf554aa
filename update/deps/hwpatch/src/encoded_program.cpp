/*
 * Holds a program as parallel lists, moves it to and from streams, and rebuilds the image from it.
 * EncodeInstructionProgram fills the lists from a labelled instruction program,
 * StoreEncodedProgram and LoadEncodedProgram write and read them over a fixed set of streams, and
 * AssembleEncodedProgram runs the ops. Each op takes its operands from the front of the list for
 * its kind, so the order in the lists has to match the order of the ops. Relocation tables are not
 * stored: an op marks their place, and they are built from the absolute references met while
 * assembling.
 */
#include "hwpatch/encoded_program.h"

#include <algorithm>
#include <new>
#include <string>

#include "byte_order.h"
#include "hwpatch/arm_branch.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

constexpr uint32_t kMaxBlockEntries = 4096;
constexpr uint32_t kPeTypeHighLow = 3;
constexpr uint32_t kPeTypeDir64 = 10;
constexpr uint32_t kElfRelative386 = 8;
constexpr uint32_t kElfRelativeArm = 23;

// ---- storing ----

bool writeList(OutputBuffer& out, const std::vector<uint32_t>& list) {
    // The count goes first, and the readers depend on it to know where the list ends.
    if (!out.writeSizeVarint32(list.size())) return false;
    for (uint32_t v : list)
        if (!out.writeSizeVarint32(v)) return false;
    return true;
}

// Stores the first value and then differences, which are small for rising addresses. The
// arithmetic is modulo 2^32, so a falling value survives too: 0x1000, 0x1010, 0x1008 is stored as
// 0x1000, 0x10, 0xFFFFFFF8.
bool writeDeltaList(OutputBuffer& out, const std::vector<uint32_t>& list) {
    if (!out.writeSizeVarint32(list.size())) return false;
    uint32_t previous = 0;
    for (uint32_t v : list) {
        if (!out.writeVarint32(v - previous)) return false;
        previous = v;
    }
    return true;
}

// ---- loading ----

// Every entry takes at least one byte, so a count above the bytes left is refused before any
// room is reserved.
bool readCount(InputCursor& in, uint32_t& count) {
    return in.readVarint32(count) && count <= in.remaining();
}

bool readList(InputCursor& in, std::vector<uint32_t>& list) {
    uint32_t count = 0;
    if (!readCount(in, count)) return false;
    list.clear();
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        if (!in.readVarint32(v)) return false;
        list.push_back(v);
    }
    return true;
}

// Undoes writeDeltaList in place with a running sum: 0x1000, 0x10, 0xFFFFFFF8 gives back 0x1000,
// 0x1010, 0x1008.
bool readDeltaList(InputCursor& in, std::vector<uint32_t>& list) {
    if (!readList(in, list)) return false;
    uint32_t previous = 0;
    for (uint32_t& v : list) previous = v = previous + v;
    return true;
}

bool readBytes(InputCursor& in, std::vector<uint8_t>& bytes) {
    uint32_t count = 0;
    if (!readCount(in, count)) return false;
    // The range is inside the stream because readCount has compared the count with the bytes left.
    bytes.assign(in.current(), in.current() + count);
    return in.skip(count);
}

// ---- assembling ----

void sortAllButLast(std::vector<RVA>& positions) {
    // The position collected last keeps its place at the end: 0x30, 0x10, 0x20 becomes 0x10, 0x30,
    // 0x20. The size test keeps end() - 1 valid for an empty list.
    if (positions.size() > 1) std::sort(positions.begin(), positions.end() - 1);
}

// Gathers the relocation entries of one 4 KiB page until they are written as a block.
struct PeBlock {
    // Not a multiple of 4096, so it differs from every real page and the first position always
    // starts a block.
    RVA page = 0xFFFFFFFFu;
    // Size in bytes as it will stand in the block's head: 8 for the head and 2 for each entry, so
    // the entry count is (size - 8) / 2.
    uint32_t size = 8;
    uint16_t entries[kMaxBlockEntries + 1];

    bool flush(OutputBuffer& out) {
        // A block without entries writes nothing. This covers the flush before the first page and
        // a program without absolute references.
        if (size == 8) return true;
        // Blocks are kept to a multiple of four bytes with a zero entry. Three entries make 14
        // bytes, so entries[3] becomes 0 and the size 16. The PE reader skips such entries as type
        // 0.
        if (size % 4 != 0) {
            entries[(size - 8) / 2] = 0;
            size += 2;
        }
        uint8_t head[8];
        PutU32(head, page);
        PutU32(head + 4, size);
        bool ok = out.write(head, 8);
        const uint32_t n = (size - 8) / 2;
        for (uint32_t i = 0; ok && i < n; ++i) {
            uint8_t entry[2];
            PutU16(entry, entries[i]);
            ok = out.write(entry, 2);
        }
        size = 8;
        return ok;
    }
};

bool emitPeRelocTable(std::vector<RVA>& positions, uint32_t entryType, OutputBuffer& out) {
    sortAllButLast(positions);
    auto block = std::make_unique<PeBlock>();
    for (RVA position : positions) {
        const RVA page = position & ~0xFFFu;
        // A block is closed whenever the page changes, so positions of one page share a block only
        // if they follow each other in the list.
        if (page != block->page) {
            if (!block->flush(out)) return false;
            block->page = page;
        }
        const uint32_t n = (block->size - 8) / 2;
        // Only repeated positions could fill a page past its 4096 offsets.
        if (n >= kMaxBlockEntries) return false;
        // Type 3 and position 0x2A10 give page 0x2000 and entry 0x3A10.
        block->entries[n] = static_cast<uint16_t>((entryType << 12) | (position & 0xFFF));
        block->size += 2;
    }
    return block->flush(out);
}

// Each entry is eight bytes, the position followed by the info word, which is the same for the
// whole table.
bool emitElfRelocTable(std::vector<RVA>& positions, uint32_t info, OutputBuffer& out) {
    sortAllButLast(positions);
    for (RVA position : positions) {
        uint8_t entry[8];
        PutU32(entry, position);
        PutU32(entry + 4, info);
        if (!out.write(entry, 8)) return false;
    }
    return true;
}

// Runs the ops once, with one cursor per operand list and a running RVA. Output goes straight to
// the final buffer until a relocation table op is met, and to a side buffer from there on.
class Assembler {
public:
    Assembler(EncodedProgram& program, OutputBuffer& out) : p_(program), final_(out), out_(&out) {}

    bool run() {
        for (uint32_t op : p_.ops)
            if (!step(op)) return false;
        // The table can only be built now, since absolute references behind its place add
        // positions as well. It goes between the bytes already in the final buffer and those held
        // back in the side buffer.
        if (peType_ != 0) {
            if (!emitPeRelocTable(p_.abs32RelocPositions, peType_, final_)) return false;
            if (!final_.append(side_)) return false;
        }
        if (elfInfo_ != 0) {
            if (!emitElfRelocTable(p_.abs32RelocPositions, elfInfo_, final_)) return false;
            if (!final_.append(side_)) return false;
        }
        // Operands left over mean that the ops and the lists do not belong together, so the result
        // is refused.
        return copyCount_ == p_.copyCounts.size() && copyByte_ == p_.copyBytes.size() &&
               abs32_ == p_.abs32Ix.size() && rel32_ == p_.rel32Ix.size();
    }

private:
    bool step(uint32_t op) {
        switch (op) {
            case OP_ORIGIN:
                if (origin_ >= p_.origins.size()) return false;
                rva_ = p_.origins[origin_++];
                return true;
            case OP_COPY: {
                if (copyCount_ >= p_.copyCounts.size()) return false;
                const uint32_t n = p_.copyCounts[copyCount_++];
                // Compared by subtraction because copyByte_ never passes the list's size, whereas
                // adding n to it could wrap where size_t has 32 bits.
                if (n > p_.copyBytes.size() - copyByte_) return false;
                if (!out_->write(p_.copyBytes.data() + copyByte_, n)) return false;
                copyByte_ += n;
                rva_ += n;
                return true;
            }
            case OP_COPY_BYTE:
                if (copyByte_ >= p_.copyBytes.size()) return false;
                if (!out_->writeByte(p_.copyBytes[copyByte_++])) return false;
                rva_ += 1;
                return true;
            case OP_REL32: {
                RVA target = 0;
                if (!nextRel32(target)) return false;
                // Reverses the reader's sum of address, 4 and displacement. For target 0x1000 at
                // RVA 0x1001 this writes 0x1000 - 0x1005 = 0xFFFFFFFB.
                return write32(target - (rva_ + 4));
            }
            case OP_ABS32: {
                if (abs32_ >= p_.abs32Ix.size()) return false;
                const uint32_t i = p_.abs32Ix[abs32_++];
                if (i >= p_.abs32Rvas.size()) return false;
                // Has to come before write32, which moves rva_ past the value.
                p_.abs32RelocPositions.push_back(rva_);
                return write32(static_cast<uint32_t>(p_.abs32Rvas[i] + p_.imageBase));
            }
            case OP_PE_RELOC_TABLE:
            case OP_PE64_RELOC_TABLE:
                // Only one table of this sort is possible, because output is diverted once and the
                // table is inserted at that single place.
                if (peType_ != 0) return false;
                peType_ = op == OP_PE_RELOC_TABLE ? kPeTypeHighLow : kPeTypeDir64;
                out_ = &side_;
                return true;
            case OP_ELF_RELOC_TABLE:
            case OP_ELF_ARM_RELOC_TABLE:
                if (elfInfo_ != 0) return false;
                elfInfo_ = op == OP_ELF_RELOC_TABLE ? kElfRelative386 : kElfRelativeArm;
                out_ = &side_;
                return true;
            default:
                // ARM branches carry their parameters in the op itself, so they have no fixed op
                // value to switch on. Unknown ops end up here too, and armBranch refuses those
                // without a valid kind.
                return armBranch(op);
        }
    }

    // Serves both x86 references and ARM branches, which draw on the same index list and therefore
    // have to be encoded in op order.
    bool nextRel32(RVA& target) {
        if (rel32_ >= p_.rel32Ix.size()) return false;
        const uint32_t i = p_.rel32Ix[rel32_++];
        if (i >= p_.rel32Rvas.size()) return false;
        target = p_.rel32Rvas[i];
        return true;
    }

    // Bits 12 to 15 of the op hold the kind plus one, so a zero there is not a branch: an op of
    // 0x2xxx has kind code 2 and thus kind 1.
    bool armBranch(uint32_t op) {
        const uint32_t kindCode = (op >> 12) & 0xF;
        if (kindCode < 1 || kindCode > 5) return false;
        const uint32_t kind = kindCode - 1;
        RVA target = 0;
        uint32_t word = 0;
        // The offset is measured from the branch's own address, not from its end as in OP_REL32,
        // so rva_ may only be advanced afterwards.
        if (!nextRel32(target) ||
            !UnpackBranch(kind, static_cast<uint16_t>(op & 0xFFFF), target - rva_, word))
            return false;
        uint8_t bytes[4];
        if (kind <= ARM_BRANCH_T11) {
            PutU16(bytes, static_cast<uint16_t>(word));
            rva_ += 2;
            return out_->write(bytes, 2);
        }
        if (kind == ARM_BRANCH_A24) {
            PutU32(bytes, word);
        } else {
            // These kinds are two 16-bit units with the high one first, each in little-endian
            // order. The word 0xF000F800 is written as 00 F0 00 F8, which a single 32-bit write
            // would not produce.
            PutU16(bytes, static_cast<uint16_t>(word >> 16));
            PutU16(bytes + 2, static_cast<uint16_t>(word));
        }
        rva_ += 4;
        return out_->write(bytes, 4);
    }

    bool write32(uint32_t value) {
        uint8_t bytes[4];
        PutU32(bytes, value);
        rva_ += 4;
        return out_->write(bytes, 4);
    }

    // Not const, because running the ops appends to the program's list of relocation positions.
    EncodedProgram& p_;
    OutputBuffer& final_;
    // Where the ops write: final_ at first, side_ once a relocation table op has been met.
    OutputBuffer* out_;
    OutputBuffer side_;
    // Address of the next output byte. Origins set it and each op that writes advances it by the
    // bytes written; displacements and relocation positions are computed from it.
    RVA rva_ = 0;
    size_t origin_ = 0, copyCount_ = 0, copyByte_ = 0, abs32_ = 0, rel32_ = 0;
    uint32_t peType_ = 0;
    uint32_t elfInfo_ = 0;
};

}  // namespace

bool EncodedProgram::define(std::vector<RVA>& table, uint32_t index, RVA rva) {
    try {
        // Labels may arrive in any index order. Defining index 3 in a table of one entry leaves 1
        // and 2 marked as unassigned until CloseLabelTables fills them. The sum is formed as
        // size_t so that the largest index does not wrap where size_t is wider.
        if (index >= table.size()) table.resize(size_t{index} + 1, kUnassignedRva);
    } catch (const std::bad_alloc&) {
        return false;
    }
    table[index] = rva;
    return true;
}

// Gives each unassigned slot the value before it, or 0 at the front, which makes its stored
// difference zero: unassigned, 0x10, unassigned, 0x20 becomes 0, 0x10, 0x10, 0x20. Run it only
// after the last label has been defined.
void EncodedProgram::CloseLabelTables() {
    for (std::vector<RVA>* table : {&abs32Rvas, &rel32Rvas}) {
        RVA previous = 0;
        for (RVA& rva : *table) {
            if (rva == kUnassignedRva) rva = previous;
            previous = rva;
        }
    }
}

bool EncodedProgram::PushOrigin(RVA rva) {
    ops.push_back(OP_ORIGIN);
    origins.push_back(rva);
    return true;
}

// Joins neighbouring copies into one op. A single byte has an op without a count, so when more
// bytes follow it is first turned into a counted copy of 1. Pushing 1, 1 and 3 bytes leaves one
// OP_COPY with count 5.
bool EncodedProgram::PushCopy(uint32_t count, const uint8_t* bytes) {
    if (!ops.empty() && ops.back() == OP_COPY_BYTE) {
        ops.back() = OP_COPY;
        copyCounts.push_back(1);
    }
    if (!ops.empty() && ops.back() == OP_COPY) {
        // The last count belongs to the last op, since OP_COPY is not pushed without adding a
        // count.
        copyCounts.back() += count;
    } else if (count == 1) {
        ops.push_back(OP_COPY_BYTE);
    } else {
        ops.push_back(OP_COPY);
        copyCounts.push_back(count);
    }
    copyBytes.insert(copyBytes.end(), bytes, bytes + count);
    return true;
}

bool EncodedProgram::PushRel32(uint32_t index) {
    ops.push_back(OP_REL32);
    rel32Ix.push_back(index);
    return true;
}

bool EncodedProgram::PushAbs32(uint32_t index) {
    ops.push_back(OP_ABS32);
    abs32Ix.push_back(index);
    return true;
}

// The packed op is pushed as it is and later taken apart by armBranch, so its top four bits must
// hold a kind code from 1 to 5.
bool EncodedProgram::PushRel32Arm(uint16_t packedOp, uint32_t index) {
    ops.push_back(packedOp);
    rel32Ix.push_back(index);
    return true;
}

// Every kind other than 32-bit x86 gets the 64-bit table op.
bool EncodedProgram::PushPeRelocTable(uint32_t kind) {
    ops.push_back(kind == EXE_WIN_32_X86 ? OP_PE_RELOC_TABLE : OP_PE64_RELOC_TABLE);
    return true;
}

bool EncodedProgram::PushElfRelocTable() {
    ops.push_back(OP_ELF_RELOC_TABLE);
    return true;
}

bool EncodedProgram::PushElfArmRelocTable() {
    ops.push_back(OP_ELF_ARM_RELOC_TABLE);
    return true;
}

void EncodedProgram::LogSummary() const {
    LogDebug("EncodedProgram Summary\n  image base  " + std::to_string(imageBase) +
             "\n  abs32 rvas  " + std::to_string(abs32Rvas.size()) + "\n  rel32 rvas  " +
             std::to_string(rel32Rvas.size()) + "\n  ops         " + std::to_string(ops.size()) +
             "\n  origins     " + std::to_string(origins.size()) + "\n  copy_counts " +
             std::to_string(copyCounts.size()) + "\n  copy_bytes  " +
             std::to_string(copyBytes.size()) + "\n  abs32_ix    " +
             std::to_string(abs32Ix.size()) + "\n  rel32_ix    " + std::to_string(rel32Ix.size()));
}

int EncodeInstructionProgram(const InstructionProgram& program,
                             std::unique_ptr<EncodedProgram>& out) {
    out.reset();
    if (program.failed() || !program.labelsMade()) return PATCH_DIFF_FAILED;
    try {
        auto encoded = std::make_unique<EncodedProgram>(program.imageBase());
        // Exact room for every list, so that encoding copies nothing while the lists grow.
        size_t counts[9] = {}, bytes = 0;
        for (const Instruction& insn : program.instructions()) {
            // The kind is used as an index, so a new instruction kind with a value above 8 needs a
            // larger array.
            ++counts[insn.kind];
            if (insn.kind == INSN_BYTES) bytes += insn.value;
        }
        encoded->ops.reserve(program.instructions().size());
        encoded->origins.reserve(counts[INSN_ORIGIN]);
        encoded->copyCounts.reserve(counts[INSN_BYTES]);
        encoded->copyBytes.reserve(bytes + counts[INSN_BYTE]);
        encoded->rel32Ix.reserve(counts[INSN_REL32] + counts[INSN_REL32_ARM]);
        encoded->abs32Ix.reserve(counts[INSN_ABS32]);
        for (const Label& label : program.abs32Labels()) {
            // Labels outside the table are left out. One inside it must already have an index, as
            // the references below are stored by that index.
            if (!label.inTable) continue;
            if (label.index < 0) return PATCH_DIFF_FAILED;
            encoded->DefineAbs32RVA(static_cast<uint32_t>(label.index), label.rva);
        }
        for (const Label& label : program.rel32Labels()) {
            if (!label.inTable) continue;
            if (label.index < 0) return PATCH_DIFF_FAILED;
            encoded->DefineRel32RVA(static_cast<uint32_t>(label.index), label.rva);
        }
        // The gaps must be filled before the tables are stored as differences.
        encoded->CloseLabelTables();
        for (const Instruction& insn : program.instructions()) {
            switch (insn.kind) {
                case INSN_ORIGIN:
                    encoded->PushOrigin(insn.value);
                    break;
                case INSN_PE_RELOCS:
                    encoded->PushPeRelocTable(program.kind());
                    break;
                case INSN_ELF_RELOCS:
                    encoded->PushElfRelocTable();
                    break;
                case INSN_BYTE: {
                    const uint8_t byte = static_cast<uint8_t>(insn.value);
                    encoded->PushCopy(1, &byte);
                    break;
                }
                case INSN_REL32:
                    encoded->PushRel32(static_cast<uint32_t>(program.Rel32LabelOf(insn)->index));
                    break;
                case INSN_ABS32:
                    encoded->PushAbs32(static_cast<uint32_t>(program.Abs32LabelOf(insn)->index));
                    break;
                case INSN_REL32_ARM:
                    encoded->PushRel32Arm(insn.armOp,
                                          static_cast<uint32_t>(program.Rel32LabelOf(insn)->index));
                    break;
                case INSN_ELF_ARM_RELOCS:
                    encoded->PushElfArmRelocTable();
                    break;
                case INSN_BYTES:
                    encoded->PushCopy(insn.value, insn.bytes);
                    break;
                default:
                    LogError("REACHED UNREACHABLEUnknown Insn OP kind");
                    break;
            }
        }
        out = std::move(encoded);
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_DIFF_FAILED;
    }
}

// Lists of a like nature get a stream each; only the image base and the origins share one. Stream
// numbers and the order within stream 0 are a format shared with LoadEncodedProgram, so both have
// to change together.
int StoreEncodedProgram(const EncodedProgram& program, OutputStreamGroup& group) {
    if (group.count() < kEncodedProgramStreams) return PATCH_STREAM_ERROR;
    // The low 32 bits are enough, because OP_ABS32 writes only the low half of RVA plus base. A
    // base of 0x140000000 is stored as 0x40000000, and RVA 0x3010 gives 0x40003010 either way.
    if (!group.stream(0)->writeVarint32(static_cast<uint32_t>(program.imageBase)))
        return PATCH_STREAM_ERROR;
    // Each list entry takes at most five bytes; reserving first saves copies while streams grow.
    const auto reserve = [&](uint32_t stream, size_t entries) {
        return group.stream(stream)->reserve(5 * (uint64_t{entries} + 1));
    };
    bool ok = reserve(0, program.origins.size()) && reserve(3, program.abs32Ix.size()) &&
              reserve(4, program.rel32Ix.size()) && reserve(5, program.abs32Rvas.size()) &&
              reserve(6, program.rel32Rvas.size()) && reserve(7, program.copyCounts.size()) &&
              group.stream(2)->reserve(program.copyBytes.size() + 5);
    // With ok placed last, an earlier failure does not stop this list from being written, but it
    // still decides the result.
    ok = writeList(*group.stream(0), program.origins) && ok;
    OutputBuffer& ops = *group.stream(1);
    ok = ops.reserve(program.ops.size() + 5) && writeList(ops, program.ops) && ok;
    OutputBuffer& bytes = *group.stream(2);
    ok = bytes.writeSizeVarint32(program.copyBytes.size()) &&
         bytes.write(program.copyBytes.data(), program.copyBytes.size()) && ok;
    ok = writeList(*group.stream(3), program.abs32Ix) && ok;
    ok = writeList(*group.stream(4), program.rel32Ix) && ok;
    ok = writeDeltaList(*group.stream(5), program.abs32Rvas) && ok;
    ok = writeDeltaList(*group.stream(6), program.rel32Rvas) && ok;
    ok = writeList(*group.stream(7), program.copyCounts) && ok;
    return ok ? PATCH_OK : PATCH_STREAM_ERROR;
}

// Checks only that the streams are well formed. Whether indexes and counts fit their tables is
// tested op by op during assembly. On failure out stays empty.
int LoadEncodedProgram(InputStreamGroup& group, std::unique_ptr<EncodedProgram>& out) {
    out.reset();
    if (group.count() < kEncodedProgramStreams) return PATCH_PROGRAM_READ_FAILED;
    try {
        auto program = std::make_unique<EncodedProgram>();
        uint32_t imageBase = 0;
        // The image base has to be read before the origins, which follow it in stream 0. The other
        // lists have a stream of their own.
        const bool ok = group.stream(0)->readVarint32(imageBase) &&
                        readDeltaList(*group.stream(5), program->abs32Rvas) &&
                        readDeltaList(*group.stream(6), program->rel32Rvas) &&
                        readList(*group.stream(0), program->origins) &&
                        readList(*group.stream(1), program->ops) &&
                        readList(*group.stream(7), program->copyCounts) &&
                        readBytes(*group.stream(2), program->copyBytes) &&
                        readList(*group.stream(3), program->abs32Ix) &&
                        readList(*group.stream(4), program->rel32Ix);
        if (!ok) return PATCH_PROGRAM_READ_FAILED;
        // Bytes left in one of these streams mean that it does not match its stated count, so the
        // program is refused.
        for (uint32_t i = 0; i < kEncodedProgramStreams; ++i)
            if (!group.stream(i)->atEnd()) return PATCH_PROGRAM_READ_FAILED;
        program->imageBase = imageBase;
        out = std::move(program);
        return PATCH_OK;
    } catch (const std::bad_alloc&) {
        return PATCH_PROGRAM_READ_FAILED;
    }
}

// Changes the program: the relocation positions are added to its list and stay there, so a loaded
// program is meant to be assembled once. After a failure out may already hold part of the image.
int AssembleEncodedProgram(EncodedProgram& program, OutputBuffer& out) {
    try {
        // The image's size without its relocation tables: room in one step.
        const uint64_t expected = program.copyBytes.size() +
                                  4 * uint64_t{program.rel32Ix.size() + program.abs32Ix.size()};
        if (!out.reserve(expected)) return PATCH_ASSEMBLY_FAILED;
        // Each absolute index adds one position, so the list does not have to grow while the ops
        // run.
        program.abs32RelocPositions.reserve(program.abs32Ix.size());
        return Assembler(program, out).run() ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
    } catch (const std::bad_alloc&) {
        return PATCH_ASSEMBLY_FAILED;
    }
}

}  // namespace hwpatch
