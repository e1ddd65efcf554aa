// Shell commands run by tests (openssl, curl, python oracles): one helper
// instead of a popen loop per suite.
#pragma once

#include <string>

namespace vcjuke::testing {

struct ShellResult {
    std::string output;  // standard output (and error when asked)
    int status = -1;     // exit status; -1 when the shell did not exit normally
};

// Runs `command` with /bin/sh and waits for it. `with_stderr` appends the
// command's standard error to `output`.
ShellResult RunShell(const std::string& command, bool with_stderr = false);

}  // namespace vcjuke::testing
