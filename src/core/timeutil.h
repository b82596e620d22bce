// Time texts and durations.
//
// `Time` is an instant with the UTC offset it is shown in. RFC 3339 texts:
// formatRfc3339Nano gives up to nine fractional digits with trailing zeros (and
// a zero fraction) dropped; formatRfc3339 stops at the second. A zero offset is
// written "Z". Durations print like "1.5s", "850.2ms", "2m3.5s", "1h0m0s", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct Time {
    std::int64_t sec = kZeroSec;  // Unix seconds
    std::int32_t nsec = 0;        // 0..999'999'999
    std::int32_t offset = 0;      // seconds east of UTC used for display

    // 0001-01-01T00:00:00Z, the "no time" value.
    static constexpr std::int64_t kZeroSec = -62135596800;
    bool isZero() const { return sec == kZeroSec && nsec == 0; }
    // Unix nanoseconds, clamped to the int64 range: instants before 1677 (the
    // zero time among them) give INT64_MIN, after 2262 INT64_MAX.
    std::int64_t unixNanos() const {
        std::int64_t ns = 0;
        if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nsec, &ns))
            return sec < 0 ? INT64_MIN : INT64_MAX;
        return ns;
    }
    Time utc() const { return Time{sec, nsec, 0}; }
    Time local() const;  // same instant in the machine's local time zone
    friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
    friend auto operator<=>(const Time& a, const Time& b) {
        if (a.sec != b.sec) return a.sec <=> b.sec;
        return a.nsec <=> b.nsec;
    }
};

Time now();  // current time, UTC
Time fromUnixNanos(std::int64_t ns);
Time fromSystem(std::chrono::system_clock::time_point tp);

std::string formatRfc3339Nano(const Time& t);
std::string formatRfc3339(const Time& t);
Result<Time> parseRfc3339(std::string_view text);

// Durations in nanoseconds.
using Duration = std::chrono::nanoseconds;
std::string formatDuration(Duration d);
// "1h2m3.5s", "300ms", "-1.5h"; units ns, us, µs, ms, s, m, h.
Result<Duration> parseDuration(std::string_view text);

}  // namespace core
