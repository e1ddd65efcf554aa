#include "app/restart.h"

#include <memory>

#include "app/shutdown.h"
#include "core/log.h"
#include "util/child_process.h"

namespace vcjuke {

namespace {

std::string& ProgramPath() {
    static std::string path = "vcjuke";
    return path;
}

}  // namespace

void RememberProgramPath(std::string argv0) {
    if (!argv0.empty()) ProgramPath() = std::move(argv0);
}

void Restart() {
    Shutdown();

    ChildProcessOptions options;
    options.program = ProgramPath();
    options.args = {"-delay"};
    options.stdout_output = ChildOutput::Discard();
    options.stderr_output = ChildOutput::Discard();
    // The new process outlives this one: nothing may wait for or kill it.
    options.new_process_group = true;
    options.dies_with_parent = false;
    ChildStartResult started = ChildProcess::Start(options);
    if (started.process) {
        started.process.release();
    } else {
        LogLine("Could not restart:", started.message);
    }
    ExitProcess(0);
}

}  // namespace vcjuke
