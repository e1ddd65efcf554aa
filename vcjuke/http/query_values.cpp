#include "http/query_values.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

namespace vcjuke {

std::string QueryValue(const router::Request& r, std::string_view key) {
    const std::string_view raw = r.RawQuery();
    if (raw.empty()) return {};
    auto params = boost::urls::parse_query(boost::urls::string_view(raw.data(), raw.size()));
    if (!params) return {};
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (const auto& param : *params) {
        if (param.key.decode(form) != key) continue;
        return param.has_value ? param.value.decode(form) : std::string();
    }
    return {};
}

}  // namespace vcjuke
