// Helpers for the token tests: the openssl / python3 command-line tools as
// independent references.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/encodings.h"  // AsBytes

namespace vcjuke::testing {

// Writes the bytes to a new file `name` in `dir` and returns its path.
std::string WriteBytes(const TempDir& dir, std::string_view name,
                       std::span<const std::uint8_t> bytes);

// Runs a shell command and returns its standard output; fails the current
// test (and returns "") when the command does not exit with status 0.
std::string RunCommand(const std::string& command);

// Lower-case hex HMAC-SHA256 computed by the openssl command-line tool.
std::string OpensslHmacSha256Hex(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message);
// Lower-case hex SHA-256 computed by the openssl command-line tool.
std::string OpensslSha256Hex(std::span<const std::uint8_t> data);
// Standard Base64 computed by python3.
std::string PythonBase64(std::span<const std::uint8_t> data);
// Bytes decoded from standard Base64 by python3 (strict validation).
std::vector<std::uint8_t> PythonBase64Decode(std::string_view text);

}  // namespace vcjuke::testing
