/*
 * Normalizes request paths, undoes percent escapes and splits a request target into path and
 * query. Both cleaning functions share one segment walker and differ only in when they ask it to
 * keep a final slash. The two decoders differ in what they do with a malformed escape: one rejects
 * the whole text, the other copies it through.
 */
#include "router/path.h"

#include <vector>

namespace router {

namespace {

// Rebuilds the path from a stack of segments: "/a/../b//c" becomes "/b/c". A ".." at the root has
// nothing to pop and is dropped, so the result never climbs above "/".
std::string CleanImpl(std::string_view p, bool trailing) {
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    while (pos <= p.size()) {
        std::size_t slash = p.find('/', pos);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view seg = p.substr(pos, slash - pos);
        bool last = slash == p.size();
        if (seg == ".") {
            // A final "." names the directory itself, so "/a/." becomes "/a/", while "/a/b/.."
            // becomes "/a" without a slash.
            if (last) trailing = true;
        } else if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty()) {
            segments.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string out = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out += segments[i];
    }
    // Without segments the output is already "/", and a second slash would make it "//".
    if (trailing && !segments.empty()) out += '/';
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string CleanPath(std::string_view p) {
    if (p.empty()) return "/";
    // The length test makes "a/" come out as "/a", where CleanPathKeepTrailingSlash gives "/a/".
    return CleanImpl(p, p.size() > 2 && p.back() == '/');
}

std::string CleanPathKeepTrailingSlash(std::string_view p) {
    if (p.empty()) return "/";
    return CleanImpl(p, p.back() == '/');
}

std::optional<std::string> PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: "%4" fails here, "%41" passes.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = HexValue(s[i + 1]);
        int lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string PercentDecodeLenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]);
            int lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Only the "%" is copied and scanning resumes right after it, so "%%41" becomes "%A".
        out += s[i];
    }
    return out;
}

TargetParts SplitTarget(std::string_view target) {
    TargetParts parts;
    std::string_view rest = target;
    if (!rest.empty() && rest.front() != '/' && rest != "*") {
        // Absolute form: skip "scheme://authority".
        std::size_t scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            rest.remove_prefix(scheme + 3);
            std::size_t slash = rest.find_first_of("/?");
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
    }
    std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        parts.path = rest.substr(0, q);
        parts.query = rest.substr(q + 1);
        parts.hasQuery = true;
    } else {
        parts.path = rest;
    }
    if (parts.path.empty()) parts.path = "/";
    return parts;
}

}  // namespace router
