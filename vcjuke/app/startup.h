// Entry of the vcjuke program: base directory, command line, root check,
// data directories, config.ini, installation check, global database,
// defaults, executable digest, server secret, then the run sequence.
#pragma once

#include <string>
#include <vector>

namespace vcjuke {

struct CommandLineFlags {
    bool gentoken = false;    // "generate new auth-token"
    bool delay = false;       // "delay startup"
    bool update = false;      // "check for updates"
    bool allow_root = false;  // -RunningAsRootIsEvilAndIKnowThat
};

enum class FlagParse { kOk, kHelp, kError };

// Parses boolean flags written with one or two leading dashes, optionally
// as -flag=true / -flag=false. Parsing stops at the first argument that is
// not a flag, or after "--"; the rest is ignored. On kError, *error holds
// the message to print before the usage text.
FlagParse ParseFlags(const std::vector<std::string>& args, CommandLineFlags* flags,
                     std::string* error);

// The usage text listing every flag with its description.
std::string UsageText(const std::string& program);

// The directory part of `argv0` made absolute against the working
// directory; an empty text when the working directory cannot be read.
std::string BaseDirectoryOf(const std::string& argv0);

// The whole start-up; returns only with EnableProfiler set when the
// profiler stops (the caller then ends with status 0).
int RunMain(int argc, char** argv);

}  // namespace vcjuke
