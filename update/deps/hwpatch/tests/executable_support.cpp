/*
 * Turns environment settings into paths of test executables, flattens an instruction program into
 * a list of addressed references, and captures tool output to compare with such a list. BuiltPairs
 * supplies names that BuiltExecutable makes into paths without checking that the files exist,
 * whereas RealPairs checks and drops incomplete pairs. ReferencesOf depends on instruction order,
 * because it carries a running address from one instruction to the next.
 */
#include "executable_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace hwpatch::test {

const std::vector<BuiltPair>& BuiltPairs() {
    static const std::vector<BuiltPair> pairs = {
        {"elf64-pie", EXE_ELF_64_X64},   {"elf64-nopie", EXE_ELF_64_X64},
        {"elf64-debug", EXE_ELF_64_X64}, {"elf32-x86", EXE_ELF_32_X86},
        {"elf32-arm", EXE_ELF_32_ARM},   {"elf32-thumb", EXE_ELF_32_ARM},
        {"pe32", EXE_WIN_32_X86},        {"pe64", EXE_WIN_32_X64},
        {"macho64", EXE_MACHO_X64},      {"macho32", EXE_MACHO_X86},
        {"fat", EXE_MACHO_X64},
    };
    return pairs;
}

// With the variable unset, "pe32" and 2 give "executables/pe32-v2", relative to the working
// directory.
std::string BuiltExecutable(const std::string& name, int version) {
    const char* dir = std::getenv("HWPATCH_EXECUTABLES");
    return std::string(dir ? dir : "executables") + "/" + name + "-v" + std::to_string(version);
}

std::vector<RealPair> RealPairs() {
    std::string dir;
    if (const char* set = std::getenv("HWPATCH_REAL_EXECUTABLES"))
        dir = set;
    else if (const char* cache = std::getenv("XDG_CACHE_HOME"))
        dir = std::string(cache) + "/hwpatch-executables";
    else if (const char* home = std::getenv("HOME"))
        dir = std::string(home) + "/.cache/hwpatch-executables";
    const struct {
        const char* platform;
        uint32_t kind;
    } platforms[] = {{"linux-x64-glibc", EXE_ELF_64_X64},
                     {"linux-arm-glibc", EXE_ELF_32_ARM},
                     {"win32-ia32", EXE_WIN_32_X86},
                     {"win32-x64", EXE_WIN_32_X64},
                     {"darwin-x64", EXE_MACHO_X64}};
    std::vector<RealPair> pairs;
    for (const auto& p : platforms) {
        const std::string base = dir + "/parcel-watcher-" + p.platform + "-";
        RealPair pair{std::string("watcher-") + p.platform, base + "2.4.1.node",
                      base + "2.5.0.node", p.kind};
        // A half-fetched pair is left out silently, so loops over the result just cover fewer
        // files.
        if (fileExists(pair.oldPath) && fileExists(pair.newPath)) pairs.push_back(pair);
    }
    return pairs;
}

// Tracks the address each instruction lands on: after an origin of 0x1000 and 3 plain bytes, a
// REL32 is recorded at 0x1003 and the next instruction starts at 0x1007.
std::vector<Reference> ReferencesOf(const InstructionProgram& program) {
    std::vector<Reference> references;
    RVA rva = 0;
    for (const Instruction& insn : program.instructions()) {
        switch (insn.kind) {
            case INSN_ORIGIN:
                rva = insn.value;
                break;
            case INSN_BYTE:
                rva += 1;
                break;
            case INSN_BYTES:
                rva += insn.value;
                break;
            case INSN_REL32:
                references.push_back({insn.kind, rva, program.Rel32LabelOf(insn)->rva, 4});
                rva += 4;
                break;
            case INSN_ABS32:
                references.push_back({insn.kind, rva, program.Abs32LabelOf(insn)->rva, 4});
                rva += 4;
                break;
            // ARM branches vary in length, so the instruction's own size is both recorded and
            // added.
            case INSN_REL32_ARM:
                references.push_back(
                    {insn.kind, rva, program.Rel32LabelOf(insn)->rva, insn.armSize});
                rva += insn.armSize;
                break;
            default:
                break;
        }
    }
    return references;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    // The deleter closes the pipe on return and drops the exit status, so a failing command shows
    // only through its output.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
    return out;
}

}  // namespace hwpatch::test
