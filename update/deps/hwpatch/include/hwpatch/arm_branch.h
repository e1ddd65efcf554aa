// ARM and Thumb branches split into a 16-bit packed op (every bit of the instruction except its
// offset) and the offset as an address difference, and joined again. Pure functions.
#pragma once

#include <cstdint>

namespace hwpatch {

enum ArmBranchKind : uint32_t {
    ARM_BRANCH_T8 = 0,   // Thumb conditional branch, 2 bytes
    ARM_BRANCH_T11 = 1,  // Thumb unconditional branch, 2 bytes
    ARM_BRANCH_A24 = 2,  // ARM B or BL, 4 bytes
    ARM_BRANCH_T25 = 3,  // Thumb-2 BL, BLX or B.W, 4 bytes
    ARM_BRANCH_T21 = 4,  // Thumb-2 conditional B.W, 4 bytes
};

// Bytes a branch of that kind occupies; 65535 for a kind above 4.
uint16_t ArmBranchSize(uint32_t kind);

// The instruction word of a branch at `at`: the halfword for kinds 0-1, the little-endian word
// for kind 2, (first halfword << 16) | second halfword for kinds 3-4. `at` must hold the size.
uint32_t ReadArmBranchWord(uint32_t kind, const uint8_t* at);

// word -> packed op and target minus rva. False for a kind above 4.
bool PackBranch(uint32_t kind, uint32_t word, uint32_t rva, uint16_t& packedOp, uint32_t& relative);
// packed op and target minus the address the branch is written at -> word. False for a kind
// above 4.
bool UnpackBranch(uint32_t kind, uint16_t packedOp, uint32_t relative, uint32_t& word);

}  // namespace hwpatch
