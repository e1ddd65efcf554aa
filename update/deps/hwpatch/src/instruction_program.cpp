/*
 * Gathers instructions and raw byte runs in program order, then swaps the address in each
 * reference for a slot in a sorted label table, one table for absolute and one for relative
 * references. The work has two phases: push and AppendBytes accept input until makeLabels
 * succeeds, and refuse it from then on, because a value now means a slot and no longer an address.
 * Methods that number, clear or trim labels call makeLabels themselves, so whichever comes first
 * ends the gathering. An allocation failure while adding or labelling sets failed_, which this
 * code does not reset.
 */
#include "hwpatch/instruction_program.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "log_lines.h"

namespace hwpatch {
namespace {

// Highest reference count at which a relative label is still dropped: a label with 5 references
// goes, one with 6 stays.
constexpr int32_t kTrimThreshold = 5;

bool isRel32Reference(uint8_t kind) {
    return kind == INSN_REL32 || kind == INSN_REL32_ARM;
}

// One label per distinct target, sorted by address, with its number of references; the
// references then hold their label's slot.
void makeTable(std::vector<Instruction>& instructions, bool rel32, std::vector<Label>& labels) {
    // Duplicates are kept here so that sorting puts equal targets side by side and the length of a
    // run becomes the count. Targets 30, 10, 30 give label 10 with count 1 and label 30 with count
    // 2, and the three values become 1, 0, 1.
    std::vector<RVA> targets;
    for (const Instruction& insn : instructions)
        if (rel32 ? isRel32Reference(insn.kind) : insn.kind == INSN_ABS32)
            targets.push_back(insn.value);
    std::sort(targets.begin(), targets.end());
    labels.clear();
    for (RVA target : targets) {
        if (labels.empty() || labels.back().rva != target) labels.push_back(Label{target});
        ++labels.back().count;
    }
    for (Instruction& insn : instructions) {
        if (rel32 ? isRel32Reference(insn.kind) : insn.kind == INSN_ABS32) {
            // The search hits an exact match, since the labels were built from these same values.
            // It must run once per kind: a second pass would look up slots as if they were
            // addresses.
            const auto it =
                std::lower_bound(labels.begin(), labels.end(), insn.value,
                                 [](const Label& label, RVA rva) { return label.rva < rva; });
            insn.value = static_cast<uint32_t>(it - labels.begin());
        }
    }
}

// Numbers the labels in the table 0, 1, 2 and so on in address order, skipping trimmed ones. An
// index that was already set is logged and then overwritten, so call ClearLabelIndexes before
// numbering again.
void assignInOrder(std::vector<Label>& labels) {
    int32_t next = 0;
    for (Label& label : labels) {
        if (!label.inTable) continue;
        if (label.index != -1) LogError("REACHED UNREACHABLE");
        label.index = next++;
    }
}

// Keeps indexes that are already set and gives the other labels free ones, preferring the
// neighbour's index plus or minus one so that labels close in address get close indexes. With
// indexes -1, 2, -1, -1 the forward pass gives the first label 0 and the third 3, the backward
// pass finds nothing, and the infill gives the last label 1.
void fillTable(std::vector<Label>& labels) {
    std::vector<Label*> table;
    for (Label& label : labels)
        if (label.inTable) table.push_back(&label);
    const size_t n = table.size();
    std::vector<bool> available(n, true);
    size_t preassigned = 0;
    for (Label* label : table) {
        if (label->index < 0) continue;
        ++preassigned;
        const size_t i = static_cast<size_t>(label->index);
        // An index set beforehand may lie beyond the number of labels, so the map of free slots
        // grows to cover it.
        if (i >= available.size()) available.resize(i + 1, true);
        available[i] = false;
    }
    LogDebug(std::to_string(preassigned) + " of " + std::to_string(n) + " labels pre-assigned");

    size_t forward = 0, backward = 0, infill = 0;
    const Label* prev = nullptr;
    for (Label* label : table) {
        if (label->index < 0) {
            // Slot 0 is tried for the first label and also after a label that is still without an
            // index.
            const int64_t candidate = prev && prev->index >= 0 ? int64_t{prev->index} + 1 : 0;
            if (candidate < static_cast<int64_t>(available.size()) && available[candidate]) {
                label->index = static_cast<int32_t>(candidate);
                available[candidate] = false;
                ++forward;
            }
        }
        prev = label;
    }
    const Label* next = nullptr;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        Label* label = *it;
        if (label->index < 0) {
            // The last label counts down from the end of the slots. A k of 0 has no slot below it,
            // and -1 means the following label is still unassigned. Indexes 3, -1, 2 reach this
            // pass with the middle label open, and it gets 1.
            const int64_t k = next ? next->index : static_cast<int64_t>(available.size());
            if (k != 0 && k != -1 && available[k - 1]) {
                label->index = static_cast<int32_t>(k - 1);
                available[k - 1] = false;
                ++backward;
            }
        }
        next = label;
    }
    // Slots are only ever taken, not freed, so running can move forward through the whole pass
    // without missing one.
    size_t running = 0;
    for (Label* label : table) {
        if (label->index >= 0) continue;
        while (running < available.size() && !available[running]) ++running;
        if (running >= available.size()) available.push_back(true);
        label->index = static_cast<int32_t>(running);
        available[running] = false;
        ++running;
        ++infill;
    }
    LogDebug("  fill forward " + std::to_string(forward) + "  backward " +
             std::to_string(backward) + "  infill " + std::to_string(infill));
}

}  // namespace

bool InstructionProgram::push(const Instruction& insn) {
    if (failed_ || labelsMade_) return false;
    try {
        instructions_.push_back(insn);
    } catch (const std::bad_alloc&) {
        failed_ = true;
        // Swapping with an empty vector gives the memory back at once, which clear() need not do.
        std::vector<Instruction>().swap(instructions_);
        return false;
    }
    return true;
}

void InstructionProgram::Reserve(size_t n) {
    try {
        instructions_.reserve(instructions_.size() + n);
    } catch (const std::bad_alloc&) {
        // Growing one instruction at a time still works (or fails) as before.
    }
}

bool InstructionProgram::AppendBytes(const uint8_t* bytes, uint32_t length) {
    if (failed_ || labelsMade_) return false;
    // Runs of zero bytes stay apart: the encoding of a merged run would differ from theirs.
    if (length != 0 && !instructions_.empty()) {
        Instruction& last = instructions_.back();
        // Two runs merge only when the second starts in memory where the first ends: 4 bytes at p
        // and then 3 at p + 4 become 7 at p. Only the pointer is stored, so the caller's buffer
        // must outlive the program. The last test keeps the summed length within 32 bits.
        if (last.kind == INSN_BYTES && last.value != 0 && last.bytes + last.value == bytes &&
            last.value <= 0xFFFFFFFFu - length) {
            last.value += length;
            return true;
        }
    }
    return push({bytes, length, 0, INSN_BYTES, 0});
}

bool InstructionProgram::makeLabels() {
    if (labelsMade_) return true;
    if (failed_) return false;
    try {
        makeTable(instructions_, false, abs32Labels_);
        makeTable(instructions_, true, rel32Labels_);
    } catch (const std::bad_alloc&) {
        // The absolute references may hold slots by now while the relative ones still hold
        // addresses, so labelling must not be tried again.
        failed_ = true;
        return false;
    }
    labelsMade_ = true;
    return true;
}

void InstructionProgram::AssignLabelIndexes() {
    if (!makeLabels()) return;
    assignInOrder(abs32Labels_);
    assignInOrder(rel32Labels_);
}

void InstructionProgram::FillLabelIndexes() {
    if (!makeLabels()) return;
    fillTable(abs32Labels_);
    fillTable(rel32Labels_);
}

void InstructionProgram::ClearLabelIndexes() {
    if (!makeLabels()) return;
    for (Label& label : abs32Labels_) label.index = -1;
    for (Label& label : rel32Labels_) label.index = -1;
}

// Turns rarely used ARM references back into plain bytes, and does nothing for other kinds of
// program. Trimmed labels stay in the vector with inTable false, because erasing them would shift
// the slots that the remaining references hold.
bool InstructionProgram::TrimLabels() {
    if (kind_ != EXE_ELF_32_ARM) return true;
    if (!makeLabels()) return false;
    LogDebug("TrimLabels: threshold " + std::to_string(kTrimThreshold));
    for (Label& label : rel32Labels_)
        if (label.count <= kTrimThreshold) label.inTable = false;
    for (Instruction& insn : instructions_) {
        if (insn.kind != INSN_REL32_ARM || rel32Labels_[insn.value].count > kTrimThreshold)
            continue;
        // Without a size the original bytes cannot be restored. Earlier instructions may already
        // be rewritten at this point, so the program should be discarded on failure.
        if (insn.armSize == 0) return false;
        insn = Instruction{insn.bytes, insn.armSize, 0, INSN_BYTES, 0};
    }
    return true;
}

// Gives null until labels are made, because before that the value is an address and would index
// outside the table.
const Label* InstructionProgram::Abs32LabelOf(const Instruction& insn) const {
    if (!labelsMade_ || insn.kind != INSN_ABS32) return nullptr;
    return &abs32Labels_[insn.value];
}

const Label* InstructionProgram::Rel32LabelOf(const Instruction& insn) const {
    if (!labelsMade_ || !isRel32Reference(insn.kind)) return nullptr;
    return &rel32Labels_[insn.value];
}

void InstructionProgram::PrintLabelCounts() const {
    for (const Label& label : rel32Labels_)
        if (label.inTable && label.index != -1) std::printf("%d\n", label.count);
}

int TrimProgramLabels(InstructionProgram& program) {
    return program.TrimLabels() ? PATCH_OK : PATCH_TRIM_FAILED;
}

}  // namespace hwpatch
