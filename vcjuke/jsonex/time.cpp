/*
 * Turns instants into RFC 3339 text and back. A Time keeps its seconds in UTC, with the offset
 * beside them: FormatRfc3339 adds the offset just before printing, and ParseRfc3339 takes it off
 * again after reading. Now goes through Local, and Local through Split, which divides the instant
 * into seconds and nanoseconds. MarshalJSON and UnmarshalJSON wrap the two text functions, adding
 * quotes, the null case and error messages.
 */
#include "jsonex/time.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace jsonex {

using namespace std::chrono;

// floor rounds towards the past, so the remainder is never negative, even before 1970: -0.25 s
// becomes second -1 with 750000000 nanos. Truncation would give a negative remainder that wraps in
// the unsigned field.
Time Time::Split(sys_time<nanoseconds> instant, int offsetSeconds) {
    const auto secs = floor<seconds>(instant);
    return Time{secs, static_cast<std::uint32_t>((instant - secs).count()), offsetSeconds};
}

Time Time::Local(sys_time<nanoseconds> instant) {
    const std::time_t secs = floor<seconds>(instant).time_since_epoch().count();
    std::tm tm{};
    // tm_gmtoff is the offset in force at this very instant, so summer and winter instants of one
    // zone can differ.
    localtime_r(&secs, &tm);
    return Split(instant, static_cast<int>(tm.tm_gmtoff));
}

Time Time::Now() {
    return Local(time_point_cast<nanoseconds>(system_clock::now()));
}

std::optional<std::string> FormatRfc3339(const Time& t) {
    // The offset goes in before the date is split off, so the day can roll over: 23:30 UTC at
    // +3600 prints as 00:30 of the next day.
    const sys_seconds wall = t.wholeSeconds + seconds(t.offsetSeconds);
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    // The limit applies to the shifted year, since that is the one printed in four digits.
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
        // Leading zeros carry the place value, so they are padded in before trailing zeros go:
        // 5000000 nanos gives "005000000", then "005".
        std::snprintf(digits, sizeof digits, "%09lld", frac);
        std::string f(digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }

    if (t.offsetSeconds == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first so that hours and minutes both divide as positive numbers:
        // -19800 gives "-05:30".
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

namespace jsonex {

namespace {

// Reads n decimal digits at text[pos].
std::optional<int> Digits(std::string_view text, std::size_t pos, std::size_t n) {
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

std::optional<Time> ParseRfc3339(std::string_view text) {
    auto y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
    auto h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
    // The six reads come first because a successful seconds field proves at least 19 characters,
    // which keeps the separator lookups in range.
    if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                             day{static_cast<unsigned>(*d)}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused; so is a leap second
    // written as 60.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, which truncates the fraction and
            // keeps it within 32 bits.
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".25" reads as 25 and takes seven more zeros,
        // 250000000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        auto oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
        if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offset = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // The text shows local time, so the offset is subtracted: 12:30+02:00 is stored as 10:30 UTC
    // with offset 7200.
    const sys_seconds local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
    return Time{local - seconds{offset}, nanos, offset};
}

std::optional<std::string> Time::UnmarshalJSON(const nlohmann::json& j) {
    if (j.is_null()) return std::nullopt;
    if (!j.is_string()) return "Time.UnmarshalJSON: input is not a JSON string";
    auto t = ParseRfc3339(j.get_ref<const std::string&>());
    if (!t) return "cannot parse \"" + j.get<std::string>() + "\" as RFC 3339 time";
    *this = *t;
    return std::nullopt;
}

}  // namespace jsonex
