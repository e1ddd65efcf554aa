/*
 * Looks up one key in a raw query string, decoding names and values as form data.
 */
#include "http/query_values.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

namespace vcjuke {

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
    if (rawQuery.empty()) return std::nullopt;
    auto params =
        boost::urls::parse_query(boost::core::string_view(rawQuery.data(), rawQuery.size()));
    if (!params) return std::nullopt;
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (const auto& param : *params) {
        // Keys are compared decoded, so "%61=1" matches "a". In "a=1&b=x+y" the key "b" gives "x
        // y", while "%2B" gives a real plus sign.
        if (param.key.decode(form) != key) continue;
        return param.has_value ? param.value.decode(form) : std::string();
    }
    return std::nullopt;
}

std::string QueryValue(const router::Request& r, std::string_view key) {
    return QueryValue(r.RawQuery(), key).value_or(std::string());
}

}  // namespace vcjuke
