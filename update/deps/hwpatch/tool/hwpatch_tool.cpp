// hwpatch-tool: makes and checks patch-engine files from the command line.
//
//   crc FILE                                      prints ComputeCrc of FILE as 8 hex digits
//   diff OLD NEW OUT [--method 0|1|2] [--header]  writes a byte diff from OLD to NEW
//   apply-diff OLD DIFF OUT [--header]            applies a byte diff
//   pack IN OUT                                   writes a packed file
//   unpack IN OUT                                 unpacks a packed file
//   ensemble OLD NEW OUT [--stored]               writes a zero-element ensemble patch
//   make-patch OLD NEW OUT [--stored] [--no-align] [--keep-elements]
//                                                 writes an ensemble patch over the executables
//                                                 of OLD and NEW (the smallest of the writer's
//                                                 choices unless --keep-elements); prints the
//                                                 elements used
//   apply-patch OLD PATCH OUT                     applies an ensemble patch (its status and the
//                                                 status's name on failure)
//   describe FILE                                 the executable elements of FILE and their
//   programs
//
// Exit status 0 on success, 1 on failure (the engine's log line goes to stderr), 2 on usage.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ensemble_writer.h"
#include "hwpatch/crc.h"
#include "hwpatch/diff_files.h"
#include "hwpatch/disassembler.h"
#include "hwpatch/ensemble_patch.h"
#include "hwpatch/mapped_file.h"
#include "hwpatch/packed_file.h"
#include "wirescribe/log.h"

namespace {

// Sends log lines to stderr, which leaves stdout to the results. It prints the last argument, the
// line, and ignores the bare message and the level.
class StderrSink : public wirescribe::LogBase {
public:
    void flush() override { std::fflush(stderr); }
    void applyValue(uint64_t) override {}
    void write(const std::string&, int, const std::string&, uint64_t, const std::string&,
               const std::string& line) override {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

// Returns the exit status, so a caller can print the help and leave in one statement.
int usage() {
    std::fprintf(
        stderr,
        "usage: hwpatch-tool crc FILE\n"
        "       hwpatch-tool diff OLD NEW OUT [--method 0|1|2] [--header]\n"
        "       hwpatch-tool apply-diff OLD DIFF OUT [--header]\n"
        "       hwpatch-tool pack IN OUT\n"
        "       hwpatch-tool unpack IN OUT\n"
        "       hwpatch-tool ensemble OLD NEW OUT [--stored]\n"
        "       hwpatch-tool make-patch OLD NEW OUT [--stored] [--no-align] [--keep-elements]\n"
        "       hwpatch-tool apply-patch OLD PATCH OUT\n"
        "       hwpatch-tool describe FILE\n");
    return 2;
}

// One set of options for all commands. parse does not look at the command, so an option that a
// command has no use for is accepted and has no effect, as in "crc FILE --stored".
struct Options {
    std::vector<std::string> paths;
    int method = 0;
    bool header = false;
    bool stored = false;
    bool align = true;
    bool keepElements = false;
    bool valid = true;
};

Options parse(int argc, char** argv) {
    Options options;
    // Starts behind the program name and the command. Options and paths may be mixed; only the
    // order among the paths matters.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--header") {
            options.header = true;
        } else if (arg == "--stored") {
            options.stored = true;
        } else if (arg == "--no-align") {
            options.align = false;
        } else if (arg == "--keep-elements") {
            options.keepElements = true;
        } else if (arg == "--method" && i + 1 < argc) {
            // Takes the next argument as the value. A --method at the very end fails the test
            // above and falls to the "--" branch, which makes the options invalid.
            const std::string value = argv[++i];
            if (value != "0" && value != "1" && value != "2") options.valid = false;
            // The value is a single digit when valid, so '2' - '0' gives 2. For a bad value the
            // result goes unused, as main stops at `valid`.
            options.method = value[0] - '0';
        } else if (arg.rfind("--", 0) == 0) {
            // Any other argument that starts with "--" is refused rather than taken as a path. A
            // file with such a name can be given as "./--name".
            options.valid = false;
        } else {
            options.paths.push_back(arg);
        }
    }
    return options;
}

int crcCommand(const std::string& path) {
    hwpatch::MappedInputFile file(path.c_str());
    // An empty file cannot be mapped but still has a checksum. The descriptor and the zero size
    // set it apart from a file that could not be opened.
    if (!file.isMapped() && !(file.hasDescriptor() && file.fileSize() == 0)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::printf("%08x\n", hwpatch::ComputeCrc(file.data(), file.size()));
    return 0;
}

int describeCommand(const char* path) {
    hwpatch::MappedInputFile file(path);
    // Unlike crcCommand, an empty file is refused here too, since there is nothing to describe.
    if (!file.isMapped()) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    uint32_t kind = 0;
    uint64_t length = 0;
    if (hwpatch::DetectExecutableKind(file.data(), file.size(), kind, length) !=
        hwpatch::PATCH_OK) {
        // Finding no executable is an answer, not a failure, so it goes to stdout with status 0.
        std::printf("no executable\n");
        return 0;
    }
    std::unique_ptr<hwpatch::InstructionProgram> program;
    const int parsed = hwpatch::ParseExecutable(file.data(), file.size(), program);
    std::printf("%s length %llu parse %d\n", hwpatch::ExecutableKindName(kind),
                static_cast<unsigned long long>(length), parsed);
    // The parse status has been printed by now and is itself part of the description, so a failed
    // parse still exits with 0. The program is used only after success.
    if (parsed != hwpatch::PATCH_OK) return 0;
    // Indexed by instruction kind, so kinds must stay within 0 to 8; a new kind needs a larger
    // array. Kind 3 is counted but not printed.
    uint64_t counts[9] = {};
    for (const hwpatch::Instruction& insn : program->instructions()) ++counts[insn.kind];
    std::printf(
        "origins %llu pe-relocs %llu elf-relocs %llu rel32 %llu abs32 %llu arm %llu "
        "arm-relocs %llu runs %llu\n",
        (unsigned long long)counts[0], (unsigned long long)counts[1], (unsigned long long)counts[2],
        (unsigned long long)counts[4], (unsigned long long)counts[5], (unsigned long long)counts[6],
        (unsigned long long)counts[7], (unsigned long long)counts[8]);
    std::printf("labels rel32 %zu abs32 %zu\n", program->rel32Labels().size(),
                program->abs32Labels().size());
    return 0;
}

// Shared by ensemble and make-patch, which differ only in the options they pass.
int ensembleCommand(const char* oldPath, const char* newPath, const char* outPath,
                    const hwpatch::tool::EnsembleOptions& options) {
    std::string error;
    hwpatch::tool::EnsembleReport report;
    if (hwpatch::tool::WriteEnsemblePatchFile(oldPath, newPath, outPath, options, &report, error)) {
        // Each region is printed as offset+length, such as "old 4096+20000". A patch without
        // elements prints nothing and still succeeds.
        for (const hwpatch::tool::EnsembleElement& e : report.elements)
            std::printf("%s old %llu+%llu new %llu+%llu\n", hwpatch::ExecutableKindName(e.kind),
                        static_cast<unsigned long long>(e.oldOffset),
                        static_cast<unsigned long long>(e.oldLength),
                        static_cast<unsigned long long>(e.newOffset),
                        static_cast<unsigned long long>(e.newLength));
        return 0;
    }
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    // Lives until main returns, so it outlasts every command that may log.
    StderrSink sink;
    wirescribe::setLogLevel(wirescribe::WARNING);
    const std::string command = argv[1];
    const Options o = parse(argc, argv);
    // Checked before the command is chosen, so bad options never reach a command and no output
    // file is written.
    if (!o.valid) return usage();
    // Does not check the index, so each use has to follow a test of paths.size(). The pointers
    // stay valid because `o` is constant and lives to the end of main.
    const auto path = [&](size_t i) { return o.paths[i].c_str(); };

    // Each command tests its name together with its exact number of paths. A wrong number
    // therefore falls through all the tests and ends at usage(), like an unknown command.
    if (command == "crc" && o.paths.size() == 1) return crcCommand(o.paths[0]);
    if (command == "diff" && o.paths.size() == 3)
        return hwpatch::CreateDiffFiles(path(0), path(1), path(2), o.method, o.header) ? 0 : 1;
    if (command == "apply-diff" && o.paths.size() == 3)
        return hwpatch::ApplyDiffFiles(path(0), path(1), path(2), o.header) ? 0 : 1;
    if (command == "pack" && o.paths.size() == 2)
        return hwpatch::CreatePackedFile(path(0), path(1), true) ? 0 : 1;
    if (command == "unpack" && o.paths.size() == 2)
        return hwpatch::UnpackPackedFile(path(0), path(1)) ? 0 : 1;
    if (command == "ensemble" && o.paths.size() == 3) {
        hwpatch::tool::EnsembleOptions options;
        // Also settles the other choices: WriteEnsemblePatch tries alternatives only when elements
        // are wanted, so exactly one patch is built.
        options.findElements = false;
        options.storedChunks = o.stored;
        return ensembleCommand(path(0), path(1), path(2), options);
    }
    if (command == "make-patch" && o.paths.size() == 3) {
        hwpatch::tool::EnsembleOptions options;
        options.storedChunks = o.stored;
        options.alignLabels = o.align;
        // With --keep-elements the first patch stands even if a plain diff would be smaller;
        // --no-align still applies to it.
        options.pickSmallest = !o.keepElements;
        return ensembleCommand(path(0), path(1), path(2), options);
    }
    if (command == "describe" && o.paths.size() == 1) return describeCommand(path(0));
    if (command == "apply-patch" && o.paths.size() == 3) {
        // Returns a status code where the other file calls return a bool, so the code and its name
        // can be shown. The exit status is 1 whatever the code, which keeps 2 for usage.
        const int status = hwpatch::ApplyPatchFiles(path(0), path(1), path(2));
        if (status == hwpatch::PATCH_OK) return 0;
        std::fprintf(stderr, "patch status %d (%s)\n", status, hwpatch::StatusName(status));
        return 1;
    }
    return usage();
}
