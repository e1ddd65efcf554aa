// The stand-in program: start-up in the order the bot relies on (settings.db
// at once, then both ports bound, then the ready marker, all within a second),
// the state file rewritten every second, and the end: SIGTERM or SIGINT, an
// exit request, or STANDIN_EXIT_AFTER_MS. It never ends by itself otherwise.
#pragma once

#include <nlohmann/json.hpp>

namespace standin {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;       // missing or bad environment
inline constexpr int kExitBindFailed = 3;  // UDP or TCP port not available

// Runs the stand-in until it is told to end; returns the exit status.
// `process_facts` comes from CollectProcessFacts() at the top of main.
int RunStandin(int argc, char** argv, nlohmann::json process_facts);

}  // namespace standin
