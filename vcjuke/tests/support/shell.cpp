/*
 * Collects a command's output through a pipe until it closes, then takes the exit status.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace vcjuke::testing {

ShellResult RunShell(const std::string& command, bool with_stderr) {
    ShellResult result;
    FILE* pipe = ::popen((with_stderr ? command + " 2>&1" : command).c_str(), "r");
    if (pipe == nullptr) {
        result.output = "popen failed";
        return result;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command shell ended by a signal has no exit status, so the result keeps its -1.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace vcjuke::testing
