// Executables for the patch-engine tests: the pairs built offline by make_executables.py (the
// CTest fixture puts them in $HWPATCH_EXECUTABLES) and real releases fetched by
// fetch_real_executables.sh (the install script fills the cache). Also a walk over an
// instruction program that lists its references with their addresses.
#pragma once

#include <string>
#include <vector>

#include "hwpatch/instruction_program.h"
#include "test_support.h"

namespace hwpatch::test {

struct BuiltPair {
    const char* name;
    uint32_t kind;
};
// Every fixture pair: <dir>/<name>-v1 and -v2.
const std::vector<BuiltPair>& BuiltPairs();
std::string BuiltExecutable(const std::string& name, int version);

// Real pairs present in the cache (possibly none, when they could not be fetched).
struct RealPair {
    std::string name;
    std::string oldPath, newPath;
    uint32_t kind;
};
std::vector<RealPair> RealPairs();

struct Reference {
    uint8_t kind;  // INSN_REL32, INSN_ABS32 or INSN_REL32_ARM
    RVA at;        // the displacement (x86) or the branch (ARM)
    RVA target;
    uint8_t size;  // bytes the reference occupies
};
std::vector<Reference> ReferencesOf(const InstructionProgram& program);

// Output of a shell command (stdout only).
std::string CommandOutput(const std::string& command);

}  // namespace hwpatch::test
