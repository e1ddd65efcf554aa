// The administrator's restart of the process: the orderly shutdown, then
// the program started anew, then this process ends.
#pragma once

#include <optional>
#include <string>

namespace vcjuke {

// Remembers what Restart starts: the file this process runs (resolved
// through /proc/self/exe now, so that a later self-update that replaces the
// file is what starts next) and argument 0, which the new process gets as
// its own so that it finds the same base directory. Called once by start-up,
// before any request can arrive.
void RememberProgramPath(std::string argv0);

// The new process gets the root override too when this one was given it:
// without it a process the administrator runs as root would start only to
// refuse to run.
void KeepRootOverrideOnRestart();

// Nothing when the remembered program can be started; else why not (the
// file is missing or not executable). Checked before a restart is accepted.
std::optional<std::string> RestartBlocker();

// Shutdown (every instance stopped and stored, every bot stored, 2 s pause),
// then the remembered program started with the argument "-delay" (and the
// root override, see above)
// (not waited for; in a process group of its own; standard input, output and
// error on the null device), then the end of this process: status 0, or 1
// when the new process could not be started (logged). Runs on the calling
// thread; never returns.
[[noreturn]] void Restart();

}  // namespace vcjuke
