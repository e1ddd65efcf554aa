/*
 * Finds the executables inside a file and turns them into a body of streams from which the file
 * can be rebuilt. Each element is parsed, trimmed and encoded, and its encoded form is stored in a
 * stream of its own; the same form is also assembled again, and a last stream holds the diff from
 * that result to the original file. AssembleStoredProgram goes the other way for a single element.
 */
#include "packed_executable.h"

#include <memory>
#include <new>

#include "byte_order.h"
#include "hwpatch/byte_diff.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/encoded_program.h"
#include "log_lines.h"

namespace hwpatch {
namespace {

// The minimum size also covers the table reads: 8 header bytes and at most 8 records of 20 bytes
// end at byte 168.
constexpr uint64_t kFatMinimumSize = 4096;
constexpr uint32_t kFatMaxArchitectures = 8;
constexpr uint64_t kFatRecordSize = 20;

// Ranges exclude their end, so slices that merely touch do not overlap: one at 0 of length 100 and
// one at 100 are disjoint.
bool overlaps(const std::vector<PackedElement>& elements, uint64_t offset, uint64_t length) {
    for (const PackedElement& e : elements)
        if (offset < e.offset + e.length && e.offset < offset + length) return true;
    return false;
}

// The slices of a Mach-O universal file that hold executables; empty when the file is not one
// or its table does not describe disjoint slices inside the file.
void walkFatFile(const uint8_t* data, uint64_t length, std::vector<PackedElement>& elements) {
    if (length < kFatMinimumSize || ReadU32BigEndian(data) != 0xCAFEBABE) return;
    const uint32_t architectures = ReadU32BigEndian(data + 4);
    if (architectures > kFatMaxArchitectures) return;
    for (uint32_t i = 0; i < architectures; ++i) {
        const uint8_t* record = data + 8 + i * kFatRecordSize;
        const uint64_t offset = ReadU32BigEndian(record + 8);
        const uint64_t size = ReadU32BigEndian(record + 12);
        // Both values come from 32-bit fields, so their sum cannot wrap in 64 bits. One bad slice
        // also discards those already found, and the caller then tries the file as a single
        // executable.
        if (offset + size > length || overlaps(elements, offset, size)) {
            elements.clear();
            return;
        }
        uint32_t kind = 0;
        uint64_t detected = 0;
        // A slice that is not a recognised executable is passed over without voiding the table;
        // its bytes are left to the final diff.
        if (DetectExecutableKind(data + offset, size, kind, detected) != PATCH_OK) continue;
        if (detected > size) {
            elements.clear();
            return;
        }
        elements.push_back({offset, size, kind});
    }
}

bool failLine(const char* line) {
    LogError(line);
    return false;
}

}  // namespace

int FindPackedElements(const uint8_t* data, uint64_t length, std::vector<PackedElement>& elements) {
    elements.clear();
    walkFatFile(data, length, elements);
    if (!elements.empty()) return PATCH_OK;
    uint32_t kind = 0;
    uint64_t detected = 0;
    const int status = DetectExecutableKind(data, length, kind, detected);
    if (status != PATCH_OK) return status;
    // Takes the detected length, whereas a slice above is recorded with its full size from the
    // table. Bytes behind the executable therefore stay outside the element.
    elements.push_back({0, detected, kind});
    return PATCH_OK;
}

// Stops at the first step that fails and returns its status. Trimming has to come before encoding,
// since it turns references into plain bytes and takes labels out of the table.
int EncodeElement(const uint8_t* data, uint64_t length, std::unique_ptr<EncodedProgram>& encoded) {
    std::unique_ptr<InstructionProgram> program;
    int status = ParseExecutable(data, length, program);
    if (status == PATCH_OK) status = TrimProgramLabels(*program);
    if (status == PATCH_OK) status = EncodeInstructionProgram(*program, encoded);
    return status;
}

bool BuildExecutableBody(const uint8_t* data, uint64_t length,
                         const std::vector<PackedElement>& elements, OutputBuffer& body) {
    // One stream per element, in order, and one more for the diff: two elements give streams 0 and
    // 1 for the programs and stream 2 for the diff.
    OutputStreamGroup group;
    if (elements.empty() || !group.setCount(static_cast<uint32_t>(elements.size() + 1)))
        return false;
    OutputBuffer assembled;
    for (size_t i = 0; i < elements.size(); ++i) {
        const PackedElement& element = elements[i];
        std::unique_ptr<InstructionProgram> program;
        if (ParseExecutable(data + element.offset, element.length, program) != PATCH_OK) {
            LogWarning("could not parse file");
            return false;
        }
        if (TrimProgramLabels(*program) != PATCH_OK) return failLine("could not trim labels");
        std::unique_ptr<EncodedProgram> encoded;
        if (EncodeInstructionProgram(*program, encoded) != PATCH_OK)
            return failLine("could not encode program");
        // Later steps need only the encoded form, so the instructions are freed before the memory
        // for storing and assembling is taken.
        program.reset();
        OutputStreamGroup stored;
        if (StoreEncodedProgram(*encoded, stored) != PATCH_OK)
            return failLine("could not write encode program");
        if (!stored.serialize(*group.stream(static_cast<uint32_t>(i))))
            return failLine("could not combine streams");
        if (AssembleEncodedProgram(*encoded, assembled) != PATCH_OK)
            return failLine("could not assemble program");
    }
    // The diff starts from the assembled output of all elements and leads to the whole input, so
    // it also supplies bytes outside the elements and whatever assembly does not reproduce.
    InputCursor from;
    from.init(assembled);
    InputCursor to(data, length);
    if (!CreateDiff(from, to, *group.stream(static_cast<uint32_t>(elements.size())), false, 0))
        return failLine("could not generate diff");
    // The body is first touched here, so an earlier failure leaves it as it was.
    if (!group.serialize(body)) return failLine("could not combine dis and dif");
    return true;
}

// Separates a stored form that cannot be loaded, which leaves the output untouched, from one that
// loads but cannot be assembled.
ProgramResult AssembleStoredProgram(InputStreamGroup& stored, OutputBuffer& assembled) {
    std::unique_ptr<EncodedProgram> program;
    if (LoadEncodedProgram(stored, program) != PATCH_OK) return ProgramResult::READ_FAILED;
    if (AssembleEncodedProgram(*program, assembled) != PATCH_OK)
        return ProgramResult::ASSEMBLY_FAILED;
    return ProgramResult::OK;
}

}  // namespace hwpatch
