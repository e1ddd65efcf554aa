#include "http/query_values.h"

#include <algorithm>

#include "router/path.h"

namespace vcjuke {

namespace {

std::optional<std::string> FormDecode(std::string_view text) {
    std::string plus_as_blank(text);
    std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
    return router::PercentDecode(plus_as_blank);
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
    while (!raw_query.empty()) {
        const std::size_t amp = raw_query.find('&');
        std::string_view pair = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        std::optional<std::string> name = FormDecode(pair.substr(0, eq));
        if (!name || *name != key) continue;
        std::optional<std::string> value =
            FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (value) return value;
    }
    return std::nullopt;
}

}  // namespace vcjuke
