// The check applied to every web address a user hands the bot (URL items,
// the speech template, streams, downloads).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

// The URL written back after parsing (RFC 3986) when it parses and its
// scheme is http or https (in any letter case); nullopt otherwise. An empty
// text or a malformed percent escape does not parse.
std::optional<std::string> ParseHttpUrl(std::string_view text);

// The text with the scheme (everything before the first ":") in lower
// case; schemes are case-insensitive, but FFmpeg knows its protocols by
// their lower-case names only. A text without ":" is returned unchanged.
std::string LowerCaseUrlScheme(std::string_view text);

// Whether ParseHttpUrl accepts the text.
inline bool ValidUrl(std::string_view text) {
    return ParseHttpUrl(text).has_value();
}

}  // namespace vcjuke
