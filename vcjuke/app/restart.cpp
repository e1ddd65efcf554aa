/*
 * Remembers how this program was started and, on request, replaces the process with a new one. The
 * record is one process-wide object without a lock, so it has to be filled before other threads
 * read it. Restart stores all state before it starts the successor, and its exit status tells
 * whether that start worked.
 */
#include "app/restart.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/shutdown.h"
#include "core/log.h"
#include "util/child_process.h"

namespace vcjuke {

namespace {

struct RestartProgram {
    std::string file = "vcjuke";
    std::string argument_zero = "vcjuke";
    bool root_override = false;
};

RestartProgram& Program() {
    static RestartProgram program;
    return program;
}

}  // namespace

void RememberProgramPath(std::string argv0) {
    RestartProgram& program = Program();
    if (!argv0.empty()) program.argument_zero = argv0;
    char resolved[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length. If the
    // link cannot be read, argument 0 serves as the file.
    const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    program.file = n > 0 ? std::string(resolved, static_cast<size_t>(n)) : program.argument_zero;
}

void KeepRootOverrideOnRestart() {
    Program().root_override = true;
}

std::optional<std::string> RestartBlocker() {
    const std::string& file = Program().file;
    if (file.find('/') == std::string::npos) return std::nullopt;  // found in PATH when started
    // access sets errno, which supplies the reason appended to the path.
    if (::access(file.c_str(), X_OK) != 0) return file + ": " + std::strerror(errno);
    return std::nullopt;
}

void Restart() {
    Shutdown();

    ChildProcessOptions options;
    options.program = Program().file;
    options.argument_zero = Program().argument_zero;
    options.args = {"-delay"};
    if (Program().root_override) options.args.push_back("-RunningAsRootIsEvilAndIKnowThat");
    options.stdout_output = ChildOutput::Discard();
    options.stderr_output = ChildOutput::Discard();
    // The new process outlives this one: nothing may wait for or kill it.
    options.new_process_group = true;
    options.dies_with_parent = false;
    ChildStartResult started = ChildProcess::Start(options);
    if (!started.process) {
        // Nothing runs on: the failure must not look like a restart.
        LogLine("Could not restart:", started.message);
        ExitProcess(1);
    }
    // Gives up ownership, so that no destructor of the handle acts on a process that must live on.
    started.process.release();
    ExitProcess(0);
}

}  // namespace vcjuke
