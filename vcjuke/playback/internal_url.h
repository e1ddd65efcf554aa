// Internal URLs name what an instance plays at start-up and when idle:
// "track://<item id>" and "playlist://<playlist id>" (the identifier is the
// URL's host part).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

struct InternalUrl {
    std::string scheme;  // lower case
    std::string host;    // as written
};

// Splits "scheme://host[:port][/path][?query][#fragment]". Nothing when the
// text is no such URL (no "://", an invalid scheme, user info, spaces).
std::optional<InternalUrl> ParseInternalUrl(std::string_view text);

}  // namespace vcjuke
