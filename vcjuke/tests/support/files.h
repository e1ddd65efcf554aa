// Whole-file helpers of the bot's tests.
#pragma once

#include <string>

namespace vcjuke::testing {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes `text` (making missing parent directories) and sets `mode`.
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);
// Whether anything (a dangling symbolic link too) is at `path`.
bool PathExists(const std::string& path);

}  // namespace vcjuke::testing
