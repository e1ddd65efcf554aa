/*
 * Checks and splits a URL in one pass over views of the caller's text, copying only the scheme and
 * host into the result. Port, path, query and fragment are accepted but dropped.
 */
#include "playback/internal_url.h"

#include <algorithm>
#include <cctype>

namespace vcjuke {

namespace {

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsForbiddenInUrl(char c) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, do not compare as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
           c == '`' || c == '{' || c == '|' || c == '}';
}

}  // namespace

std::optional<InternalUrl> ParseInternalUrl(std::string_view text) {
    const std::size_t colon = text.find("://");
    // An empty scheme is refused here because front() below needs at least one character.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
        !std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) {
        return std::nullopt;
    }
    if (std::any_of(text.begin(), text.end(), IsForbiddenInUrl)) return std::nullopt;
    std::string_view authority = text.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(0, authority.find(':'));

    InternalUrl url;
    url.scheme.reserve(scheme.size());
    for (char c : scheme)
        url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    url.host = std::string(host);
    return url;
}

}  // namespace vcjuke
