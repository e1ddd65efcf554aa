// The one way the bot replaces a file: readers see the old contents or the
// new ones, never a part, and a crash leaves the old file (or none) behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// Writes `bytes` to `path`: a temporary file beside it (created exclusively,
// never through a link), the given mode, fsync, rename over `path`, fsync of
// the directory. Returns an error text naming the failed step; on failure
// the temporary file is gone and `path` is untouched. Safe on any thread;
// two writers of one path leave one of the two contents whole.
std::optional<std::string> WriteFileAtomically(const std::string& path, std::string_view bytes,
                                               mode_t mode = 0600);

}  // namespace vcjuke
