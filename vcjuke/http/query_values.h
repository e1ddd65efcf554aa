// Values of a request's query string ("?url=...&title=...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The first value of `key` in a raw query, form-decoded ("+" is a blank,
// "%XX" an escaped byte); nothing when the key is absent. Pairs are split
// at "&"; a pair without "=" has the empty value; a pair whose key or
// value holds a malformed escape is skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace vcjuke
