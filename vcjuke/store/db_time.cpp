/*
 * Converts between nanosecond UTC time points and their database and RFC 3339 texts. Both writers
 * share one date-time formatter and differ in separator and zone suffix. Both readers run a cursor
 * through date, time and offset scanners, subtract the offset to get UTC, and reject text left
 * over at the end. Failures travel up as nullopt.
 */
#include "store/db_time.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace vcjuke {
namespace {

using namespace std::chrono;

// Appends ".fraction" without trailing zeros, or nothing for a zero fraction.
void AppendFraction(std::string& out, nanoseconds fraction) {
    if (fraction.count() == 0) return;
    char digits[16];
    // Nine padded digits keep the place value: 250000000 ns gives ".250000000", trimmed to ".25",
    // and 5000 ns gives ".000005". Zero has already returned, so the trimming stops at a nonzero
    // digit.
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction.count()));
    std::string_view text(digits);
    while (text.back() == '0') text.remove_suffix(1);
    out.append(text);
}

// Date "YYYY-MM-DD" and time "HH:MM:SS" of `t`, joined by `separator`.
std::string FormatDateTime(DbTimePoint t, char separator) {
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
    // nanosecond before the epoch becomes 1969-12-31 23:59:59.999999999.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<nanoseconds> tod(t - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), separator,
                  static_cast<long long>(tod.hours().count()),
                  static_cast<long long>(tod.minutes().count()),
                  static_cast<long long>(tod.seconds().count()));
    std::string out(text);
    AppendFraction(out, tod.subseconds());
    return out;
}

// A small cursor over the text being parsed.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ == text_.size(); }
    // The NUL returned at the end matches no character the scanners ask for, so Accept fails there
    // without a separate check.
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    bool Accept(char c) {
        if (Peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` decimal digits.
    bool Digits(int count, int* value) {
        // pos_ never passes the end, so the unsigned subtraction cannot wrap. On failure neither
        // the position nor *value changes.
        if (text_.size() - pos_ < static_cast<size_t>(count)) return false;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += count;
        *value = v;
        return true;
    }
    // "." followed by 1 to 9 digits, as nanoseconds.
    bool Fraction(nanoseconds* fraction) {
        if (!Accept('.')) return false;
        int64_t value = 0;
        int count = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            // A tenth digit makes the text invalid rather than being dropped silently.
            if (++count > 9) return false;
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (count == 0) return false;
        // Scales to nanoseconds: ".25" gives value 25 with count 2, and seven multiplications by
        // ten make 250000000.
        for (int i = count; i < 9; ++i) value *= 10;
        *fraction = nanoseconds(value);
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

std::optional<sys_days> ScanDate(Scanner& in) {
    int y, m, d;
    if (!in.Digits(4, &y) || !in.Accept('-') || !in.Digits(2, &m) || !in.Accept('-') ||
        !in.Digits(2, &d))
        return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(m)),
                             day(static_cast<unsigned>(d))};
    // Catches impossible dates that have the right shape, such as 2015-02-29, before the
    // conversion to a day count.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

// "HH:MM", then ":SS" unless `seconds_optional` is false (then required), then
// an optional fraction.
std::optional<nanoseconds> ScanTime(Scanner& in, bool seconds_optional) {
    // s starts at 0 so that "17:05" means 17:05:00 when seconds may be missing.
    int h, m, s = 0;
    if (!in.Digits(2, &h) || !in.Accept(':') || !in.Digits(2, &m)) return std::nullopt;
    nanoseconds fraction{0};
    if (in.Accept(':')) {
        if (!in.Digits(2, &s)) return std::nullopt;
        if (in.Peek() == '.' && !in.Fraction(&fraction)) return std::nullopt;
    } else if (!seconds_optional) {
        return std::nullopt;
    }
    // Two digits allow up to 99, so the ranges are checked here. A leap second written as 60 is
    // rejected.
    if (h > 23 || m > 59 || s > 59) return std::nullopt;
    return hours(h) + minutes(m) + seconds(s) + fraction;
}

// "Z" (either case) or "+HH:MM" / "-HH:MM".
std::optional<seconds> ScanOffset(Scanner& in) {
    if (in.Accept('Z') || in.Accept('z')) return seconds(0);
    // Read before Accept moves past it, since the sign is needed at the end: "-05:30" gives -19800
    // seconds.
    const char sign = in.Peek();
    if (!in.Accept('+') && !in.Accept('-')) return std::nullopt;
    int h, m;
    if (!in.Digits(2, &h) || !in.Accept(':') || !in.Digits(2, &m) || h > 23 || m > 59)
        return std::nullopt;
    const seconds offset = hours(h) + minutes(m);
    return sign == '-' ? -offset : offset;
}

}  // namespace

std::string FormatDbDateTime(DbTimePoint t) {
    return FormatDateTime(t, ' ');
}

std::optional<DbTimePoint> ParseDbDateTime(std::string_view text) {
    Scanner in(text);
    const auto date = ScanDate(in);
    if (!date) return std::nullopt;
    DbTimePoint t = *date;
    // A date alone means midnight UTC.
    if (in.AtEnd()) return t;
    if (!in.Accept(' ') && !in.Accept('T')) return std::nullopt;
    const auto time = ScanTime(in, /*seconds_optional=*/true);
    if (!time) return std::nullopt;
    t += *time;
    if (!in.AtEnd()) {
        const auto offset = ScanOffset(in);
        if (!offset || !in.AtEnd()) return std::nullopt;
        // The text shows local time, so UTC is the text minus the offset: 18:05:09+01:00 becomes
        // 17:05:09.
        t -= *offset;
    }
    return t;
}

// The offset depends on `t` because of daylight saving time. If the C library cannot convert the
// time, the result is 0, that is UTC.
seconds LocalUtcOffset(DbTimePoint t) {
    const std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
    std::tm local{};
    if (localtime_r(&secs, &local) == nullptr) return seconds(0);
    return seconds(local.tm_gmtoff);
}

std::string FormatRfc3339(const ZonedTime& t) {
    // Cut to whole minutes before the shift, so that the printed time and zone still name the same
    // instant. An offset of 3630 seconds moves the clock by 60 minutes and prints "+01:00"; one of
    // -30 seconds becomes 0 and prints "Z".
    const minutes offset = duration_cast<minutes>(t.utc_offset);
    std::string out = FormatDateTime(t.time + offset, 'T');
    if (offset.count() == 0) {
        out += 'Z';
    } else {
        // The sign is printed separately, so the division works on the absolute value: -330
        // minutes gives 5 and 30, written "-05:30".
        const long long total = offset.count() < 0 ? -offset.count() : offset.count();
        char zone[40];
        std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset.count() < 0 ? '-' : '+',
                      total / 60, total % 60);
        out += zone;
    }
    return out;
}

std::optional<ZonedTime> ParseRfc3339(std::string_view text) {
    Scanner in(text);
    const auto date = ScanDate(in);
    if (!date || !(in.Accept('T') || in.Accept('t'))) return std::nullopt;
    const auto time = ScanTime(in, /*seconds_optional=*/false);
    if (!time) return std::nullopt;
    const auto offset = ScanOffset(in);
    if (!offset || !in.AtEnd()) return std::nullopt;
    // Keeps the offset beside the UTC time so that formatting can show the same zone again:
    // "18:05:09.25+01:00" is stored as 17:05:09.25 with 3600 seconds.
    return ZonedTime{DbTimePoint(*date) + *time - *offset, *offset};
}

}  // namespace vcjuke
