/*
 * Gives labels of the new program the index of the old label that their bytes came from.
 * AlignLabels builds three lookup tables, each sorted by its search key: new address to new
 * offset, new offset to old offset, and old offset to old address. mapThroughBytes chains them for
 * one label, and alignTable does so for a whole label table, once for abs32 and once for rel32. A
 * lookup that finds nothing is no error; it just leaves the label unmatched, to be numbered at the
 * end.
 */
#include "label_alignment.h"

#include <algorithm>
#include <vector>

#include "hwpatch/byte_diff.h"

namespace hwpatch::tool {
namespace {

// [rva, rva + length) of an image stands at [offset, offset + length) of its element.
struct Anchor {
    RVA rva;
    uint64_t offset;
    uint64_t length;
};

// Replays the program while tracking the current address and element offset, and records where the
// two run in step. `base` must be the start of the buffer that the instructions' byte pointers
// point into, as offsets are computed by subtracting it. Anchors come back in program order, so
// callers sort them by the key they search on.
std::vector<Anchor> anchorsOf(const InstructionProgram& program, const uint8_t* base) {
    std::vector<Anchor> anchors;
    const auto add = [&](RVA rva, uint64_t offset, uint64_t length) {
        if (!anchors.empty()) {
            Anchor& last = anchors.back();
            // Merges only when both address and offset continue. A 10-byte run at address 0x1000,
            // offset 0x400, followed by a 4-byte reference becomes one anchor of length 14; a jump
            // in either value starts a new one.
            if (last.rva + last.length == rva && last.offset + last.length == offset) {
                last.length += length;
                return;
            }
        }
        anchors.push_back({rva, offset, length});
    };
    RVA rva = 0;
    uint64_t offset = 0;
    bool offsetKnown = false;
    for (const Instruction& insn : program.instructions()) {
        switch (insn.kind) {
            case INSN_ORIGIN:
                rva = insn.value;
                break;
            case INSN_BYTES:
            case INSN_REL32_ARM: {
                const uint64_t length = insn.kind == INSN_BYTES ? insn.value : insn.armSize;
                // Byte runs carry a pointer, so the offset is taken afresh from it here instead of
                // relying on the running sum.
                offset = static_cast<uint64_t>(insn.bytes - base);
                add(rva, offset, length);
                rva += static_cast<RVA>(length);
                offset += length;
                offsetKnown = true;
                break;
            }
            case INSN_REL32:
            case INSN_ABS32:
                // References have no byte pointer, so their place is inferred from the run before
                // them. Without a known offset they get no anchor, but the address still has to
                // advance.
                if (offsetKnown) add(rva, offset, 4);
                rva += 4;
                offset += 4;
                break;
            case INSN_BYTE:
                rva += 1;
                offset += 1;
                break;
            default:  // relocation tables: their size is not known here
                // References that follow get no anchor until the next byte run sets the offset
                // again.
                offsetKnown = false;
                break;
        }
    }
    return anchors;
}

// new offset -> old offset, from the copy-with-add blocks of a method-0 byte diff.
struct Block {
    uint64_t newStart, oldStart, length;
};

// Diffs the elements and reads back only the control triples. On failure it returns the blocks
// found so far, possibly none, which costs matches but not correctness.
std::vector<Block> correspondence(ElementBytes oldElement, ElementBytes newElement) {
    std::vector<Block> blocks;
    OutputBuffer diff;
    InputCursor from(oldElement.data, oldElement.length), to(newElement.data, newElement.length);
    if (!CreateDiff(from, to, diff, false, 0)) return blocks;
    InputCursor in(diff.data(), diff.length());
    uint8_t method = 0;
    uint32_t newLength = 0, c = 0, d = 0, e = 0;
    // `c` is the length of the control range taken below; `d` and `e` are read just to move the
    // cursor past them.
    if (!in.readByte(method) || method != 0 || !in.readVarint32(newLength) || !in.readVarint32(c) ||
        !in.readVarint32(d) || !in.readVarint32(e))
        return blocks;
    InputCursor control;
    if (!in.takeRange(c, control)) return blocks;
    int64_t oldPosition = 0;
    uint64_t newPosition = 0;
    while (!control.atEnd()) {
        int32_t x = 0, y = 0, z = 0;
        if (!control.readVarint32Signed(x) || !control.readVarint32Signed(y) ||
            !control.readVarint32Signed(z) || x < 0 || y < 0)
            break;
        // Each triple copies `x` bytes, inserts `y` new ones and then moves the old position by
        // `z`. From 0 and 0, (100, 20, -30) gives the block {0, 0, 100} and leaves the new
        // position at 120 and the old one at 70. Inserted bytes fall in no block. The new position
        // never goes back, so blocks are already in the order covering() needs.
        if (x > 0 && oldPosition >= 0)
            blocks.push_back({newPosition, static_cast<uint64_t>(oldPosition), uint64_t(x)});
        newPosition += uint64_t(x) + uint64_t(y);
        oldPosition += int64_t{x} + z;
    }
    return blocks;
}

// Finds the last item starting at or before `value`, then checks that the item reaches it.
// `sorted` must ascend by `key`. With items at 0 (length 100) and 120, value 99 finds the first,
// while 100 to 119 give null. The pointer refers into `sorted`.
template <class T, class Key>
const T* covering(const std::vector<T>& sorted, uint64_t value, Key key) {
    auto it = std::upper_bound(sorted.begin(), sorted.end(), value,
                               [&](uint64_t v, const T& item) { return v < key(item); });
    if (it == sorted.begin()) return nullptr;
    --it;
    return value - key(*it) < it->length ? &*it : nullptr;
}

// The old address of a new label through the byte correspondence, if it has one.
bool mapThroughBytes(RVA rva, const std::vector<Anchor>& newByRva, const std::vector<Block>& blocks,
                     const std::vector<Anchor>& oldByOffset, RVA& oldRva) {
    const Anchor* from = covering(newByRva, rva, [](const Anchor& a) { return a.rva; });
    if (!from) return false;
    // For example, address 0x1010 in anchor {0x1000, 0x400, 0x100} is new offset 0x410. Block
    // {0x400, 0x3C0, 0x80} takes it to old offset 0x3D0, and old anchor {0x1000, 0x380, 0x100} to
    // old address 0x1050.
    const uint64_t newOffset = from->offset + (rva - from->rva);
    const Block* block = covering(blocks, newOffset, [](const Block& b) { return b.newStart; });
    if (!block) return false;
    const uint64_t oldOffset = block->oldStart + (newOffset - block->newStart);
    const Anchor* to = covering(oldByOffset, oldOffset, [](const Anchor& a) { return a.offset; });
    if (!to) return false;
    oldRva = static_cast<RVA>(to->rva + (oldOffset - to->offset));
    return true;
}

// Labels in ascending address order: each takes the old label its bytes correspond to, or
// else the old label at the same distance as the last match (addresses without bytes, such as
// zero-filled data, move with the code before them).
uint64_t alignTable(const std::vector<Label>& oldLabels, std::vector<Label>& newLabels,
                    const std::vector<Anchor>& newByRva, const std::vector<Block>& blocks,
                    const std::vector<Anchor>& oldByOffset) {
    // Marks old indexes already handed out, so that no two new labels of this table share one; the
    // lower address wins.
    std::vector<bool> taken;
    uint64_t matched = 0;
    uint32_t lastShift = 0;
    // Accepts only an exact address whose label is in the table, numbered and not yet taken. The
    // binary search needs `oldLabels` sorted by address.
    const auto oldLabelAt = [&](RVA rva) -> const Label* {
        const auto old = std::lower_bound(oldLabels.begin(), oldLabels.end(), rva,
                                          [](const Label& l, RVA r) { return l.rva < r; });
        if (old == oldLabels.end() || old->rva != rva || !old->inTable || old->index < 0)
            return nullptr;
        const size_t index = static_cast<size_t>(old->index);
        return index < taken.size() && taken[index] ? nullptr : &*old;
    };
    for (Label& label : newLabels) {
        if (!label.inTable) continue;
        RVA oldRva = 0;
        const Label* old = nullptr;
        if (mapThroughBytes(label.rva, newByRva, blocks, oldByOffset, oldRva))
            old = oldLabelAt(oldRva);
        // Also reached when the bytes did map, but to an address with no usable old label.
        if (!old) old = oldLabelAt(label.rva + lastShift);
        if (!old) continue;
        const size_t index = static_cast<size_t>(old->index);
        if (index >= taken.size()) taken.resize(index + 1, false);
        taken[index] = true;
        label.index = old->index;
        // A negative distance wraps: old 0x1F00 against new 0x2000 stores 0xFFFFFF00, and adding
        // that to 0x2010 wraps back to 0x1F10, provided RVA is 32 bits wide too.
        lastShift = old->rva - label.rva;
        ++matched;
    }
    return matched;
}

}  // namespace

uint64_t AlignLabels(const InstructionProgram& oldProgram, ElementBytes oldElement,
                     InstructionProgram& newProgram, ElementBytes newElement) {
    std::vector<Anchor> newByRva = anchorsOf(newProgram, newElement.data);
    std::sort(newByRva.begin(), newByRva.end(),
              [](const Anchor& a, const Anchor& b) { return a.rva < b.rva; });
    std::vector<Anchor> oldByOffset = anchorsOf(oldProgram, oldElement.data);
    std::sort(oldByOffset.begin(), oldByOffset.end(),
              [](const Anchor& a, const Anchor& b) { return a.offset < b.offset; });
    const std::vector<Block> blocks = correspondence(oldElement, newElement);

    // Clearing comes first and filling last, so that filling sees the indexes set by matching and
    // no leftovers.
    newProgram.ClearLabelIndexes();
    uint64_t matched = alignTable(oldProgram.abs32Labels(), newProgram.abs32Labels(), newByRva,
                                  blocks, oldByOffset);
    matched += alignTable(oldProgram.rel32Labels(), newProgram.rel32Labels(), newByRva, blocks,
                          oldByOffset);
    newProgram.FillLabelIndexes();
    return matched;
}

}  // namespace hwpatch::tool
