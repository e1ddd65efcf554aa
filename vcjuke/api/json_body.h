// Request bodies of the API routes: read whole (they are small) and decoded
// with the standard JSON decoding into a request record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "http/request_body.h"
#include "jsonex/jsonex.h"
#include "router/http.h"

namespace vcjuke {

// Larger JSON bodies are refused before they are held in memory.
inline constexpr std::uint64_t kMaxJsonBodyBytes = 1024 * 1024;

// Reads the body (at most `maxBytes`) and decodes it into `value`. Returns
// none, or the text of the failure: the read error or the decoder's error.
// Runs on the request's thread.
template <class V>
std::optional<std::string> DecodeJsonBody(router::Request& r, V& value,
                                          std::uint64_t maxBytes = kMaxJsonBodyBytes) {
    std::error_code ec;
    std::optional<std::string> body = ReadBodyToString(r, maxBytes, ec);
    if (!body) return ec.message();
    if (auto error = jsonex::Unmarshal(*body, value)) return error->message;
    return std::nullopt;
}

}  // namespace vcjuke
