// Self-update of the bot's executable from a signed release, and the
// digest of the running executable.
#pragma once

#include <optional>
#include <string>

namespace vcjuke::update {

// Standard Base64 of SHA-256 over the running executable (/proc/self/exe),
// or an empty text when it cannot be read.
std::string SelfHash();

struct UpdateOutcome {
    bool installed = false;
    std::optional<std::string> error;  // set when the run failed
};

// One self-update run; logs its outcome.
UpdateOutcome Update();

// Update under the update mutex: waits for a run in progress, then runs.
UpdateOutcome UpdateExclusively();

// Runs Update every 30 minutes under the update mutex and sets
// Global().NeedsRestart after an installed release. Never returns.
void UpdateTicker();

}  // namespace vcjuke::update
