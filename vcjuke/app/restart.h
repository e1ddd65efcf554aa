// The administrator's restart of the process: the orderly shutdown, then
// the program started anew, then this process ends.
#pragma once

#include <string>

namespace vcjuke {

// Remembers argument 0 of this process, the program Restart starts again.
// Called once by start-up, before any request can arrive.
void RememberProgramPath(std::string argv0);

// Shutdown (every instance stopped and stored, every bot stored, 2 s pause),
// then the remembered program started with the single argument "-delay"
// (looked up in PATH when it has no slash; not waited for; standard input,
// output and error on the null device), then the end of this process with
// status 0. A failure to start the new process is logged and the process
// still ends. Runs on the calling thread; never returns.
[[noreturn]] void Restart();

}  // namespace vcjuke
