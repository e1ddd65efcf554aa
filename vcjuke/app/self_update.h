// Self-update runs of the program: the start-up run of "-update", the
// 30-minute ticker and the update route's run, with their log lines.
//
// The release service's host and the publisher's key are build-time
// constants (VCJUKE_RELEASE_HOST, VCJUKE_RELEASE_KEY). A build without a key
// fails every run with one log line. Test builds (VCJUKE_RELEASE_TEST_OVERRIDE)
// also honour VCJUKE_TEST_RELEASE_BASE and VCJUKE_TEST_RELEASE_KEY from the
// environment, which point the runs at a stand-in service.
#pragma once

#include <optional>
#include <string>

#include "updater/update/update.h"

namespace vcjuke::update {

struct UpdateOutcome {
    bool installed = false;
    std::optional<std::string> error;  // set when the run failed
};

// "https://<host>/vcjuke/updates/linux/amd64" (or the test override).
std::string ReleaseBaseAddress();

// "Melodrift;<own digest>;<installation id>;<bots>;<instances>;<running>":
// the installation id is the standard Base64 of SHA-256 over the secret key.
std::string UsageHeader();

// One self-update run; logs its outcome ("UPDATER Update done.", "UPDATER
// No update available." or "UPDATER <error>"). After an installed release a
// notice is logged every 5 minutes for the rest of the process.
UpdateOutcome Update();

// Update under the update mutex: waits for a run in progress, then runs.
UpdateOutcome UpdateExclusively();

// Runs Update every 30 minutes under the update mutex and sets
// Global().NeedsRestart after an installed release. Never returns.
void UpdateTicker();

}  // namespace vcjuke::update
