// Values of a request's query ("?a=1&b=x+y"), decoded as HTML forms send
// them: percent escapes resolved and "+" read as a blank.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "router/http.h"

namespace vcjuke {

// The first value of `key` in the raw query text (the part after "?"); none
// when the key is absent or the query is malformed (a bad escape). A key
// without "=" has the empty value.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

// The first value of `key` in the request's query, or the empty text when the
// key is absent, has no value, or the query is malformed.
std::string QueryValue(const router::Request& r, std::string_view key);

}  // namespace vcjuke
