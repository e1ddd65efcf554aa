/*
 * Splits ARM and Thumb branch words into a packed 16-bit opcode and an offset from the branch's
 * own address, and joins them again. ReadArmBranchWord builds the word layout PackBranch expects,
 * and UnpackBranch reverses PackBranch for the same kind. The prefetch distance is added to the
 * offset on packing and taken out on unpacking. The opcode's top four bits hold a tag per kind,
 * which UnpackBranch ignores: it relies on its `kind` argument.
 */
#include "hwpatch/arm_branch.h"

#include "byte_order.h"

namespace hwpatch {
namespace {

// `value` must have no bits set at or above position `bits`. With 9 bits, 0x1FC becomes 0xFC -
// 0x100, which is -4.
uint32_t signExtend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    return (value ^ sign) - sign;
}

uint32_t bit(uint32_t word, int n) {
    return (word >> n) & 1u;
}

}  // namespace

uint16_t ArmBranchSize(uint32_t kind) {
    static constexpr uint16_t kSizes[] = {2, 2, 4, 4, 4};
    return kind <= ARM_BRANCH_T21 ? kSizes[kind] : 65535;
}

uint32_t ReadArmBranchWord(uint32_t kind, const uint8_t* at) {
    switch (kind) {
        case ARM_BRANCH_T8:
        case ARM_BRANCH_T11:
            return ReadU16(at);
        case ARM_BRANCH_A24:
            return ReadU32(at);
        default:
            // The first halfword goes into the high 16 bits, so bit 26 below is bit 10 of that
            // halfword. Unknown kinds also read four bytes.
            return (uint32_t{ReadU16(at)} << 16) | ReadU16(at + 2);
    }
}

bool PackBranch(uint32_t kind, uint32_t w, uint32_t rva, uint16_t& packedOp, uint32_t& relative) {
    switch (kind) {
        case ARM_BRANCH_T8:
            relative = signExtend((w & 0xFF) * 2, 9) + 4;
            packedOp = static_cast<uint16_t>((w >> 8) | 0x1000);
            return true;
        case ARM_BRANCH_T11:
            relative = signExtend((w & 0x7FF) * 2, 12) + 4;
            packedOp = static_cast<uint16_t>((w >> 11) | 0x2000);
            return true;
        case ARM_BRANCH_A24:
            relative = signExtend((w & 0xFFFFFF) * 4, 26) + 8;
            packedOp = static_cast<uint16_t>((w >> 24) | 0x3000);
            return true;
        case ARM_BRANCH_T25: {
            const uint32_t s = bit(w, 26), j1 = bit(w, 13), j2 = bit(w, 11);
            uint32_t t = ((w & 0x7FF) << 1) | ((w >> 4) & 0x3FF000) | (s << 24) |
                         ((~(j1 ^ s) & 1) << 23) | ((~(j2 ^ s) & 1) << 22);
            if (s) t |= 0xFE000000;
            // BLX switches to ARM state: its target is taken from the word-aligned address.
            uint32_t prefetch = 4;
            // At rva 0x1002 the prefetch address 0x1006 aligns down to 0x1004, which is rva + 2.
            // The choice is stored in bits 8 to 11 of packedOp, so UnpackBranch needs no rva.
            if (bit(w, 14) && !bit(w, 12) && (rva & 3) != 0) prefetch = 2;
            relative = t + prefetch;
            packedOp =
                static_cast<uint16_t>(0x4000 | bit(w, 12) | (bit(w, 14) << 1) | (bit(w, 15) << 2) |
                                      ((w >> 24) & 0xF8) | (prefetch << 8));
            return true;
        }
        case ARM_BRANCH_T21: {
            const uint32_t s = bit(w, 26), j1 = bit(w, 13), j2 = bit(w, 11);
            uint32_t t =
                ((w & 0x7FF) << 1) | ((w >> 4) & 0x3F000) | (j2 << 18) | (j1 << 19) | (s << 20);
            if (s) t |= 0xFFE00000;
            relative = t + 4;
            packedOp = static_cast<uint16_t>(0x5000 | ((w >> 22) & 0xF));
            return true;
        }
        default:
            return false;
    }
}

bool UnpackBranch(uint32_t kind, uint16_t packedOp, uint32_t a, uint32_t& word) {
    const uint32_t c = packedOp;
    switch (kind) {
        case ARM_BRANCH_T8:
            // Adding 508 equals subtracting 4 modulo 512, the field's range. 0xD0FE packs to
            // 0x10D0 with offset 0, and (0 + 508) >> 1 gives 0xFE back; the mask drops the tag.
            word = ((c << 8) & 0xFFF00) | (((a + 508) >> 1) & 0xFF);
            return true;
        case ARM_BRANCH_T11:
            word = ((c << 11) & 0x7FF800) | (((a + 4092) >> 1) & 0x7FF);
            return true;
        case ARM_BRANCH_A24:
            word = (c << 24) | (((a + 0x3FFFFF8) >> 2) & 0xFFFFFF);
            return true;
        case ARM_BRANCH_T25: {
            const uint32_t t = a - ((c >> 8) & 0xF);
            word = ((c & 0xF8) << 24) | ((c & 4) << 13) | ((c & 2) << 13) | ((c & 1) << 12) |
                   ((t >> 1) & 0x7FF) | ((t << 4) & 0x3FF0000) | ((t << 2) & 0x4000000) |
                   ((~((t >> 22) ^ (t >> 24)) & 1) << 11) | ((~((t >> 23) ^ (t >> 24)) & 1) << 13);
            return true;
        }
        case ARM_BRANCH_T21: {
            const uint32_t t = a + 0x1FFFFC;
            // Only the four condition bits were packed; the constant supplies the fixed opcode
            // bits.
            word = 0xF0008000 | ((c & 0xF) << 22) | ((t << 6) & 0x4000000) | ((t >> 7) & 0x800) |
                   ((t >> 6) & 0x2000) | ((t >> 1) & 0x7FF) | ((t << 4) & 0x3F0000);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace hwpatch
