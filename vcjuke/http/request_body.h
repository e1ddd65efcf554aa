// Reading request bodies: whole into memory (small JSON bodies) or
// streamed into a file (uploads), never more than a given limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "jsonex/jsonex.h"
#include "router/http.h"

namespace vcjuke {

enum class BodyError {
    TooLarge = 1,  // the body exceeds the limit
    Read,          // the client went away or sent a broken body
    File,          // the temporary file could not be written
};
std::error_code make_error_code(BodyError e);

// The whole body, or none with ec set.
std::optional<std::string> ReadBodyToString(router::Request& r, std::uint64_t maxBytes,
                                            std::error_code& ec);

// The first `keepBytes` of the body; the rest is read and dropped, up to
// `maxBytes` in all (beyond that: none, ec = TooLarge), so that the client
// has sent its whole request when the reply comes.
std::optional<std::string> ReadBodyPrefix(router::Request& r, std::uint64_t keepBytes,
                                          std::uint64_t maxBytes, std::error_code& ec);

// Streams the body into a new file in dir (created exclusively, mode 0600)
// and returns its path; on any failure removes the file and returns none.
std::optional<std::filesystem::path> SaveBodyToTempFile(router::Request& r,
                                                        const std::filesystem::path& dir,
                                                        std::uint64_t maxBytes,
                                                        std::error_code& ec);

// Route bodies are JSON objects; anything larger is refused before it is
// held in memory. Room for the longest lists the routes take in (a playlist
// add cuts its identifier list only after reading it: 1001 kept, more sent by
// a client that selected more), while a body is still read under the
// server's body deadline.
inline constexpr std::uint64_t kMaxJsonBodyBytes = 1024 * 1024;

// Reads the body (at most kMaxJsonBodyBytes) and decodes it into `value`
// with the standard decoding. Returns the error text a 406 reply carries,
// or none.
template <class V>
std::optional<std::string> ReadJsonBody(router::Request& r, V& value) {
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r, kMaxJsonBodyBytes, ec);
    if (!body) return ec.message();
    if (auto error = jsonex::Unmarshal(*body, value)) return error->message;
    return std::nullopt;
}

}  // namespace vcjuke

template <>
struct std::is_error_code_enum<vcjuke::BodyError> : std::true_type {};
