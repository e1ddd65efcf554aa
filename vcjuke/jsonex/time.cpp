#include "jsonex/time.h"

#include <ctime>

namespace jsonex {

using namespace std::chrono;

Time Time::Split(sys_time<nanoseconds> instant, int offsetSeconds) {
    const auto secs = floor<seconds>(instant);
    return Time{secs, static_cast<std::uint32_t>((instant - secs).count()), offsetSeconds};
}

Time Time::Local(sys_time<nanoseconds> instant) {
    const std::time_t secs = floor<seconds>(instant).time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    return Split(instant, static_cast<int>(tm.tm_gmtoff));
}

Time Time::Now() {
    return Local(time_point_cast<nanoseconds>(system_clock::now()));
}

std::optional<std::string> FormatRfc3339(const Time& t) {
    const sys_seconds wall = t.wholeSeconds + seconds(t.offsetSeconds);
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) return std::nullopt;
    const hh_mm_ss<seconds> tod{wall - day};

    char buf[64];
    int n = std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(ymd.month()),
        static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
        static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));

    long long frac = t.nanos % 1000000000u;
    if (frac != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", frac);
        std::string f(digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }

    if (t.offsetSeconds == 0) {
        out += 'Z';
    } else {
        const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
        n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+',
                          abs / 3600, (abs / 60) % 60);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

MarshalResult Time::MarshalJSON() const {
    auto text = FormatRfc3339(*this);
    if (!text) return MarshalResult::Fail("Time.MarshalJSON: year outside of range [0,9999]");
    return MarshalResult::Ok('"' + *text + '"');
}

}  // namespace jsonex
