// Executable readers: detection of the image kind from the bytes alone, and the reading of an
// image into an instruction program in which every address reference that could be found goes
// through a label.
//
// A reader is made over an element's bytes (read in place; they must outlive the reader and
// the program), checked once with CheckHeader and used for one BuildProgram. Every read stays
// inside the bytes given at construction: an image whose tables point outside is rejected or
// fails to build. Readers share no state; separate calls may run on separate threads.
// DetectExecutableKind and ParseExecutable never throw (running out of memory is a status);
// the reader objects themselves may throw std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>

#include "hwpatch/instruction_program.h"
#include "hwpatch/patch_status.h"

namespace hwpatch {

class Disassembler {
public:
    Disassembler(const uint8_t* start, uint64_t length)
        : start_(start), end_(start + length), length_(length) {}
    virtual ~Disassembler() = default;
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    virtual uint32_t Kind() const { return EXE_UNKNOWN; }
    // True (and accepted) when this reader takes the image; shrinks length() to its extent.
    virtual bool CheckHeader() = 0;
    // Fills the program; false at once unless accepted.
    virtual bool BuildProgram(InstructionProgram& program) = 0;

    // Null while accepted; "uninitialized" before CheckHeader; the last failed check's text.
    const char* failureReason() const { return reason_; }
    uint64_t length() const { return length_; }

protected:
    const uint8_t* PointerAt(uint64_t offset) const { return start_ + offset; }
    bool Accept() {
        reason_ = nullptr;
        return true;
    }
    bool Reject(const char* text) {
        reason_ = text;
        return false;
    }
    void ShrinkLength(uint64_t n) {
        if (n < length_) length_ = n;
    }
    bool accepted() const { return reason_ == nullptr; }
    // [offset, offset + size) lies inside the bytes given at construction.
    bool Contains(uint64_t offset, uint64_t size) const {
        const uint64_t total = static_cast<uint64_t>(end_ - start_);
        return offset <= total && size <= total - offset;
    }

    const uint8_t* const start_;
    const uint8_t* const end_;

private:
    uint64_t length_;
    const char* reason_ = "uninitialized";
};

// The readers in detection order.
enum class ExecutableReader { WIN32_X86, WIN32_X64, ELF32_X86, ELF64_X64, ELF32_ARM, MACHO };
std::unique_ptr<Disassembler> MakeDisassembler(ExecutableReader reader, const uint8_t* bytes,
                                               uint64_t length);

// The first reader, in detection order, that accepts the bytes; none when no reader does.
std::unique_ptr<Disassembler> DetectExecutable(const uint8_t* bytes, uint64_t length);
// PATCH_OK with the kind and the image's extent, or PATCH_NO_DISASSEMBLER with both 0.
int DetectExecutableKind(const uint8_t* bytes, uint64_t length, uint32_t& kind,
                         uint64_t& detectedLength);
// PATCH_OK with a new program, PATCH_NO_DISASSEMBLER or PATCH_DISASSEMBLY_FAILED (no program).
int ParseExecutable(const uint8_t* bytes, uint64_t length,
                    std::unique_ptr<InstructionProgram>& program);

}  // namespace hwpatch
