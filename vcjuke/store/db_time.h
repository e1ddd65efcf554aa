#pragma once

// Text forms of date-time values.
//
// Database columns declared DATETIME hold UTC text: "YYYY-MM-DD HH:MM:SS",
// followed by "." and the fraction of the second (up to nine digits, trailing
// zeros removed) only when the fraction is not zero, for example
// "2015-03-01 17:05:09.25".
//
// JSON date-times are RFC 3339 text with up to nine fraction digits (trailing
// zeros dropped) and the zone offset, "Z" for UTC:
// "2015-03-01T18:05:09.25+01:00".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vcjuke {

using DbTimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string FormatDbDateTime(DbTimePoint t);

// Reads the database form back. Also accepts a "T" between date and time, a
// missing seconds or time part, and a trailing "Z" or numeric zone offset
// (which is applied), so that values written by other tools read correctly.
// Returns nullopt for anything else.
std::optional<DbTimePoint> ParseDbDateTime(std::string_view text);

// A time with the zone offset it is shown in.
struct ZonedTime {
    DbTimePoint time;
    std::chrono::seconds utc_offset{0};
    bool operator==(const ZonedTime&) const = default;
};

// The local zone's offset from UTC at `t` (from the C library's time zone).
std::chrono::seconds LocalUtcOffset(DbTimePoint t);

// `t` as RFC 3339 text in the zone of `utc_offset` ("Z" when zero). Offsets
// are written to the minute.
std::string FormatRfc3339(const ZonedTime& t);

// Strict RFC 3339 reading ("T" or "t" separator, "Z"/"z" or +HH:MM).
std::optional<ZonedTime> ParseRfc3339(std::string_view text);

}  // namespace vcjuke
