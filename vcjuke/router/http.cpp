/*
 * Stores header fields as a flat list of name and value pairs and maps status codes to their
 * reason phrases. Every lookup and removal scans that list from the front and compares names
 * through one case-blind comparison, so arrival order and the spelling of names survive. Lookups
 * hand out views into the stored strings rather than copies, so a result must be used before the
 * map is next changed.
 */
#include "router/http.h"

#include <algorithm>

namespace router {

namespace {
// Folds only A to Z, so the result does not depend on the process locale and bytes above 127 must
// match exactly.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

// The length check comes first and also keeps b[i] in range in the loop.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> HeaderMap::Find(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        if (EqualsIgnoreCase(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// An absent field and one with an empty value look the same here; Find tells them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
    return Find(name).value_or(std::string_view());
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : entries_) {
        if (EqualsIgnoreCase(k, name)) out.emplace_back(v);
    }
    return out;
}

// The new field goes to the end of the list, whatever position the old one had.
void HeaderMap::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
    entries_.emplace_back(std::string(name), std::string(value));
}

// Removes every occurrence and keeps the order of the other fields; does nothing when the name is
// absent.
void HeaderMap::Del(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

// The views point at string literals, so they stay valid for the life of the process. A code not
// listed, such as 418, gives an empty view.
std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return {};
    }
}

}  // namespace router
