#include "store/sqlite_uri.h"

#include "util/encodings.h"

namespace vcjuke {

std::string PercentEncodeUriPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        const bool authority_slash = i == 1 && c == '/' && path[0] == '/';
        if (IsUrlUnreserved(c) || (c == '/' && !authority_slash)) {
            out += static_cast<char>(c);
        } else {
            AppendPercentEscape(out, c);
        }
    }
    return out;
}

std::string SqliteFileUri(std::string_view path) {
    return "file:" + PercentEncodeUriPath(path) + "?cache=shared&mode=rwc";
}

}  // namespace vcjuke
