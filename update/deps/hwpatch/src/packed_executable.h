// The executable form of packed files: finding the executable elements of a file (also used by
// the ensemble writer), building the body of a packed executable and assembling its programs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hwpatch/streams.h"

namespace hwpatch {

struct PackedElement {
    uint64_t offset;
    uint64_t length;
    uint32_t kind;
};

// Finds the executable elements of a file (a universal file's slices, or the whole file).
// Returns 1 with at least one element, 24 when nothing is recognised, another status on error.
int FindPackedElements(const uint8_t* data, uint64_t length, std::vector<PackedElement>& elements);

// Appends the body group of the executable form (before compression) for the given elements.
// False (after its own log line) sends the packer to the plain form.
bool BuildExecutableBody(const uint8_t* data, uint64_t length,
                         const std::vector<PackedElement>& elements, OutputBuffer& body);

class EncodedProgram;
// Parse, trim and encode one element: PATCH_OK with the encoded program, or the failing step's
// status.
int EncodeElement(const uint8_t* data, uint64_t length, std::unique_ptr<EncodedProgram>& encoded);

enum class ProgramResult { OK, READ_FAILED, ASSEMBLY_FAILED };

// Loads one stored encoded program and appends the bytes it assembles to.
ProgramResult AssembleStoredProgram(InputStreamGroup& program, OutputBuffer& assembled);

}  // namespace hwpatch
