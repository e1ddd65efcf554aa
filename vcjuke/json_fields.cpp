/*
 * Holds the non-template helpers of the record mapping: time text in both directions and the loose
 * key comparison. Encode calls FormatTime for time fields; Decode calls ParseTime, whose nullopt
 * becomes a type mismatch there. FromJson turns to KeyEqualsIgnoringCase only after an exact
 * lookup found nothing.
 */
#include "json_fields.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace vcjuke::json_detail {

bool KeyEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string FormatTime(SysNanos t) {
    // Flooring, unlike truncation, keeps nanos in 0 to 999999999 before 1970 too: -0.5 s splits
    // into -1 s and 500000000.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = (t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        // Padding to nine digits keeps leading zeros: 50000000 becomes 050000000, then .05 once
        // the trailing zeros go.
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

std::optional<SysNanos> ParseTime(std::string_view text) {
    int y, mo, d, h, mi, s;
    int consumed = 0;
    std::string str(text);
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6)
        return std::nullopt;
    std::string_view rest = text.substr(static_cast<size_t>(consumed));
    long long nanos = 0;
    if (!rest.empty() && rest[0] == '.') {
        size_t i = 1;
        // The first digit counts 100000000 ns, so .25 gives 200000000 + 50000000. After nine
        // digits scale is 0, and further digits are consumed but add nothing.
        long long scale = 100000000;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
            nanos += (rest[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        rest = rest.substr(i);
    }
    int offset = 0;
    // Text that names no zone is taken as UTC.
    if (rest == "Z" || rest == "z" || rest.empty()) {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh = std::atoi(std::string(rest.substr(1, 2)).c_str());
        int om = std::atoi(std::string(rest.substr(4, 2)).c_str());
        offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    using namespace std::chrono;
    auto date = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
    if (!date.ok()) return std::nullopt;
    // Subtracting the offset gives UTC: 12:00+02:00 has offset 7200 and becomes 10:00.
    SysNanos t =
        sys_days{date} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} - seconds{offset};
    return t;
}

}  // namespace vcjuke::json_detail
