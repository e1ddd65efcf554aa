#include "util/url_check.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vcjuke {

std::optional<std::string> ParseHttpUrl(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return std::nullopt;
    return std::string(parsed->buffer());
}

std::string LowerCaseUrlScheme(std::string_view text) {
    std::string out(text);
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    for (std::size_t i = 0; i < colon; ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

}  // namespace vcjuke
