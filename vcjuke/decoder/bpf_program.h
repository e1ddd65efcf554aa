// BpfProgram: writes a classic BPF program (a seccomp filter) with named
// jump targets instead of counted skips.
//
// Jumps go forward only, as BPF's do. A conditional jump reaches at most 255
// instructions; Finish() fails on a longer one (the program is then made
// wrongly, not used wrongly). Not thread-safe; a value type.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace decoder {

class BpfProgram {
public:
    using Label = int;
    // The instruction after the jump.
    static constexpr Label kNext = -1;

    Label NewLabel();
    // The next instruction is `label`'s target.
    void Bind(Label label);

    // A = the 32-bit word at `offset` of the checked data.
    void Load(uint32_t offset);
    // A &= k.
    void And(uint32_t k);
    void Return(uint32_t action);
    // Goes to `yes` when A == k, else to `no`.
    void IfEqual(uint32_t k, Label yes, Label no) { Jump(BPF_JEQ, k, yes, no); }
    // Goes to `yes` when A >= k, else to `no`.
    void IfAtLeast(uint32_t k, Label yes, Label no) { Jump(BPF_JGE, k, yes, no); }
    // Goes to `yes` when A & k is not 0, else to `no`.
    void IfAnySet(uint32_t k, Label yes, Label no) { Jump(BPF_JSET, k, yes, no); }

    // The program; false when a jump is too long or a label was not bound.
    bool Finish(std::vector<sock_filter>* out) const;

private:
    struct Target {
        Label yes;
        Label no;
    };
    void Jump(uint16_t op, uint32_t k, Label yes, Label no);

    std::vector<sock_filter> code_;
    std::vector<Target> targets_;  // per instruction; kNext for non-jumps
    std::vector<int> bound_;       // instruction index per label, -1 unbound
};

}  // namespace decoder
