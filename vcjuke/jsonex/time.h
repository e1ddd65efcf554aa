// A point in time with the UTC offset it is shown in; written as RFC 3339
// text ("2024-05-01T12:30:00.25+02:00", "...Z" for offset zero) with the
// fraction of the second only as far as it has non-zero digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jsonex/marshal_result.h"

namespace jsonex {

struct Time {
    std::chrono::sys_seconds wholeSeconds{};  // since the epoch
    std::uint32_t nanos = 0;                  // 0..999999999
    int offsetSeconds = 0;                    // east of UTC

    // The current time in the local zone's offset.
    static Time Now();
    // The instant shown in UTC.
    static Time Utc(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
        return Split(instant, 0);
    }
    static Time Split(std::chrono::sys_time<std::chrono::nanoseconds> instant, int offsetSeconds);
    // The instant shown in the local zone's offset at that instant.
    static Time Local(std::chrono::sys_time<std::chrono::nanoseconds> instant);

    // RFC 3339 text; an error for years outside 0..9999.
    MarshalResult MarshalJSON() const;
    // Reads RFC 3339 text; null leaves the time unchanged. Returns an error
    // message for anything else.
    std::optional<std::string> UnmarshalJSON(const nlohmann::json& j);

    bool operator==(const Time&) const = default;
};

// RFC 3339 text without the quotes, or none for an out-of-range year.
std::optional<std::string> FormatRfc3339(const Time& t);

// "2006-01-02T15:04:05[.999999999](Z|+07:00)"; none when malformed.
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace jsonex
