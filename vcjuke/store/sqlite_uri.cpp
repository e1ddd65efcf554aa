#include "store/sqlite_uri.h"

namespace vcjuke {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PercentEncodeUriPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        const bool authority_slash = i == 1 && c == '/' && path[0] == '/';
        if (IsUnreserved(c) || (c == '/' && !authority_slash)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string SqliteFileUri(std::string_view path) {
    return "file:" + PercentEncodeUriPath(path) + "?cache=shared&mode=rwc";
}

}  // namespace vcjuke
