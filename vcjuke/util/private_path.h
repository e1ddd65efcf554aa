// Files and directories that hold secrets (password hashes, tokens, keys):
// readable by the owner only.
#pragma once

#include <optional>
#include <string>

namespace vcjuke {

// Makes sure the directory `path` exists with no rights for group and others:
// creates it with mode 0700, or takes those rights away from an existing one.
// Returns the error text ("mkdir <path>: <reason>", "chmod <path>: <reason>").
// Thread-safe.
[[nodiscard]] std::optional<std::string> EnsurePrivateDirectory(const std::string& path);

// Makes sure the regular file `path` exists with no rights for group and
// others: creates it empty with mode 0600, or takes those rights away from an
// existing one. Returns the error text; a file that cannot be opened is left
// for its user to report. Thread-safe.
[[nodiscard]] std::optional<std::string> EnsurePrivateFile(const std::string& path);

}  // namespace vcjuke
