// Directories the program makes for itself at start and per bot.
#pragma once

#include <optional>
#include <string>

namespace vcjuke {

// Makes sure `path` exists: creates one missing level with mode 0755. Returns
// the error text ("mkdir <path>: <reason>") when that fails; a path that
// exists, or whose state cannot be read for another reason than being
// missing, is no error. Thread-safe.
[[nodiscard]] std::optional<std::string> EnsureDirectory(const std::string& path);

}  // namespace vcjuke
