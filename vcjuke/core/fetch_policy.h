// The fetch guard's policy of this process, from the configuration: the
// networks of FetchAllowedNetworks, and as the bot's own addresses those of
// ListenHost (none more for a wildcard: the guard refuses every address of
// the machine's interfaces itself).
//
// Read afresh on every call (the configuration lock is taken for a copy),
// so tests and a changed configuration take effect at the next fetch. Safe
// on any thread; may block on resolving ListenHost.
#pragma once

#include "util/fetch_guard.h"

namespace vcjuke {

FetchPolicy CurrentFetchPolicy();

}  // namespace vcjuke
