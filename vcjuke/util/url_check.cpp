/*
 * Decides whether a text is acceptable as an http or https URL and rewrites URLs for fetching and
 * for logs. ParseHttpUrl runs the checks in order, length first, and returns the text as written;
 * RequestUrl does the escaping separately. FetchedUrlBytes predicts the length of RequestUrl's
 * result without building it, so both must use the same IsUnsendable and the same AuthorityEnd.
 * The functions keep no state between calls.
 */
#include "util/url_check.h"

#include <algorithm>
#include <cctype>

#include "util/encodings.h"

namespace vcjuke {

namespace {

bool IsHexDigit(char c) {
    // The cast matters wherever char is signed: a byte from 0x80 would be negative, which the
    // ctype functions do not accept.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 pass, so UTF-8 letters are not taken for control characters.
    return u < 0x20 || u == 0x7f;
}

bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool EscapesAreWellFormed(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Both digits must lie inside the text: "%4" is refused here, while "%41" goes on to the
        // digit check.
        if (i + 2 >= text.size()) return false;
        if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

// The authority ("user@host:port") is checked as strictly as a host name
// must be: no blank, and a port of digits only.
bool AuthorityIsWellFormed(std::string_view authority) {
    if (authority.find(' ') != std::string_view::npos) return false;
    // Without "@", rfind gives npos, and npos + 1 wraps to 0, so the whole authority is the host.
    std::string_view host = authority.substr(authority.rfind('@') + 1);
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        // The colons inside an IPv6 literal must not be read as the start of a port: "[::1]:80"
        // leaves ":80", and "[::1]" leaves nothing.
        host.remove_prefix(close + 1);
        if (!host.empty() && host.front() != ':') return false;
    }
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view port = host.substr(colon + 1);
    // An empty port passes, as in "host:", because all_of holds for an empty range.
    return std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsUnsendable(unsigned char c) {
    // "%" is not in the list, so escapes already in a URL are not escaped a second time.
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
}

// Where the authority of "scheme://authority..." ends (the index of the
// first "/", "?" or "#" after it); 0 when the text has no "//" authority.
std::size_t AuthorityEnd(std::string_view text) {
    const std::size_t marker = text.find("://");
    if (marker == std::string_view::npos) return 0;
    return std::min(text.find_first_of("/?#", marker + 3), text.size());
}

// Whether the text begins with "scheme://" (a letter, then letters, digits,
// "+", "-" or ".").
bool HasSchemeAndAuthority(std::string_view text) {
    const std::size_t marker = text.find("://");
    // A marker above 0 also means that the text is not empty, which front() needs.
    return marker != std::string_view::npos && marker > 0 &&
           std::isalpha(static_cast<unsigned char>(text.front())) &&
           std::all_of(text.begin(), text.begin() + marker, IsSchemeChar);
}

}  // namespace

std::size_t FetchedUrlBytes(std::string_view text) {
    const std::size_t keep = AuthorityEnd(text);
    std::size_t bytes = keep;
    for (const char c : text.substr(keep)) {
        bytes += IsUnsendable(static_cast<unsigned char>(c)) ? 3 : 1;  // as its escape
    }
    return bytes;
}

bool UrlTooLong(std::string_view text) {
    // A URL of exactly kMaxUrlBytes still fits.
    return FetchedUrlBytes(text) > kMaxUrlBytes;
}

std::string UrlTooLongReason(std::string_view text) {
    return std::to_string(FetchedUrlBytes(text)) + " bytes as fetched, longer than " +
           std::to_string(kMaxUrlBytes);
}

std::optional<std::string> ParseHttpUrl(std::string_view text) {
    if (text.empty() || UrlTooLong(text) || std::any_of(text.begin(), text.end(), IsControl))
        return std::nullopt;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text.front())) ||
        !std::all_of(text.begin(), text.begin() + colon, IsSchemeChar)) {
        return std::nullopt;
    }
    // The colon is passed along because LowerCaseUrlScheme changes nothing in a text without one.
    const std::string scheme = LowerCaseUrlScheme(text.substr(0, colon + 1));
    if (scheme != "http:" && scheme != "https:") return std::nullopt;
    if (!EscapesAreWellFormed(text)) return std::nullopt;
    if (text.substr(colon + 1, 2) == "//") {
        // The scheme holds no colon, so the first "://" that AuthorityEnd finds is the one at this
        // colon, and the end is never before colon + 3.
        const std::size_t end = AuthorityEnd(text);
        if (!AuthorityIsWellFormed(text.substr(colon + 3, end - (colon + 3)))) return std::nullopt;
    }
    return std::string(text);
}

std::string LowerCaseUrlScheme(std::string_view text) {
    std::string out(text);
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    for (std::size_t i = 0; i < colon; ++i) {
        // Only ASCII letters change, whatever the locale.
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

std::string RequestUrl(std::string_view url) {
    const std::size_t keep = AuthorityEnd(url);
    std::string out(url.substr(0, keep));
    for (const char c : url.substr(keep)) {
        const auto u = static_cast<unsigned char>(c);
        if (IsUnsendable(u)) {
            AppendPercentEscape(out, u);
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlWithoutUserInfo(std::string_view url) {
    // Keeps a "://" further on, such as one in the query of a relative address, from being taken
    // for the start of an authority.
    if (!HasSchemeAndAuthority(url)) return std::string(url);
    const std::size_t start = url.find("://") + 3;
    const std::size_t end = AuthorityEnd(url);
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace vcjuke
