// The process's limit on open descriptors.
//
// Every web client holds a descriptor, and the common soft limit of 1,024
// (systemd's default) would stop the server well before its connection cap.
// The hard limit is what the administrator allows, so the bot raises its
// soft limit to it at start-up. Programs it starts get the original soft
// limit back: some use select(), which fails on descriptors past 1,024.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace vcjuke {

struct OpenFileLimitChange {
    rlim_t before = 0;  // the soft limit found
    rlim_t after = 0;   // the soft limit now
};

// Raises the soft limit to the hard limit and remembers the soft limit found
// (only on the first call). Empty when the limits cannot be read or set.
// Call from the entry code, before threads start.
std::optional<OpenFileLimitChange> RaiseOpenFileLimit();

// The limits a started program should get: the soft limit found before it
// was raised, the hard limit as it is. Empty when it was never raised.
// Thread-safe (fixed once raised).
std::optional<rlimit> OpenFileLimitForChildren();

}  // namespace vcjuke
