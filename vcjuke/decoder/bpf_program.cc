/*
 * Collects filter instructions with symbolic jump targets, which Finish turns into the 8-bit skip
 * counts that classic BPF uses. Each emitter appends to code_ and targets_ together, because
 * Finish pairs them by index. A label is an index into bound_.
 */
#include "decoder/bpf_program.h"

namespace decoder {

BpfProgram::Label BpfProgram::NewLabel() {
    bound_.push_back(-1);
    return static_cast<Label>(bound_.size() - 1);
}

void BpfProgram::Bind(Label label) {
    bound_[static_cast<std::size_t>(label)] = static_cast<int>(code_.size());
}

void BpfProgram::Load(uint32_t offset) {
    code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    targets_.push_back({kNext, kNext});
}

void BpfProgram::And(uint32_t k) {
    code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, k));
    targets_.push_back({kNext, kNext});
}

void BpfProgram::Return(uint32_t action) {
    code_.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    targets_.push_back({kNext, kNext});
}

void BpfProgram::Jump(uint16_t op, uint32_t k, Label yes, Label no) {
    // Both skips start at 0, which already means the next instruction, so Finish leaves them alone
    // for kNext.
    code_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 0));
    targets_.push_back({yes, no});
}

bool BpfProgram::Finish(std::vector<sock_filter>* out) const {
    std::vector<sock_filter> code = code_;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (BPF_CLASS(code[i].code) != BPF_JMP) continue;
        // Offsets count from the instruction after the jump.
        auto offset = [&](Label label, uint8_t* field) {
            if (label == kNext) return true;
            const int target = bound_[static_cast<std::size_t>(label)];
            // A jump at index 2 to a target at index 5 skips 5 - 2 - 1 = 2 instructions; a
            // backward target comes out negative and is rejected.
            const int skip = target - static_cast<int>(i) - 1;
            if (target < 0 || skip < 0 || skip > 255) return false;
            *field = static_cast<uint8_t>(skip);
            return true;
        };
        if (!offset(targets_[i].yes, &code[i].jt) || !offset(targets_[i].no, &code[i].jf)) {
            return false;
        }
    }
    *out = std::move(code);
    // Reached only when every jump fits; on failure `out` is left unchanged.
    return true;
}

}  // namespace decoder
