// Values of a request's query ("?a=1&b=x+y"), decoded as HTML forms send
// them: percent escapes resolved and "+" read as a blank.
#pragma once

#include <string>
#include <string_view>

#include "router/http.h"

namespace vcjuke {

// The first value of `key`, or the empty text when the key is absent, has
// no value, or the query is malformed.
std::string QueryValue(const router::Request& r, std::string_view key);

}  // namespace vcjuke
