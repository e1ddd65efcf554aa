// Reading a small file whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vcjuke {

// The bytes of the regular file at `path`; nullopt when it cannot be opened
// or read, is not a regular file, or holds more than `max_bytes`.
std::optional<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

}  // namespace vcjuke
