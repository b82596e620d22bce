/*
 * Pins the exact texts and limits of the time helpers. Instants are formatted, parsed and
 * formatted again, unixNanos is tried on both sides of its int64 limits, and each duration in a
 * table must survive printing and parsing unchanged.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeText, FormatsRfc3339) {
    core::Time t = core::fromUnixNanos(1700000000123450000LL);
    EXPECT_EQ(core::formatRfc3339Nano(t), "2023-11-14T22:13:20.12345Z");
    EXPECT_EQ(core::formatRfc3339(t), "2023-11-14T22:13:20Z");
    EXPECT_EQ(core::formatRfc3339Nano(core::fromUnixNanos(1700000000000000000LL)), "2023-11-14T22:13:20Z");
    EXPECT_EQ(core::formatRfc3339Nano(core::Time{}), "0001-01-01T00:00:00Z");
    core::Time off = t;
    // The offset changes only the display: 22:13:20 less 5:30 is 16:43:20.
    off.offset = -(5 * 3600 + 30 * 60);
    EXPECT_EQ(core::formatRfc3339(off), "2023-11-14T16:43:20-05:30");
}

TEST(TimeText, ParsesAndRoundTrips) {
    // A leap day, a fraction with an offset, and the smallest nonzero fraction, which needs all
    // nine digits.
    const char* good[] = {"2024-02-29T23:59:59Z", "2024-01-01T00:00:00.5+02:00", "1999-12-31T23:59:59.000000001Z"};
    for (const char* s : good) {
        auto t = core::parseRfc3339(s);
        ASSERT_TRUE(t) << s;
        // Getting the same text back also proves that the parser keeps the offset, which Time's
        // equality ignores.
        EXPECT_EQ(core::formatRfc3339Nano(*t), s);
    }
    auto t = core::parseRfc3339("2024-01-01T02:00:00+02:00");
    ASSERT_TRUE(t);
    EXPECT_EQ(core::formatRfc3339(t->utc()), "2024-01-01T00:00:00Z");
    const char* bad[] = {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "yesterday",
                         "2024-01-01T25:00:00Z", "2024-01-01T00:00:00Zjunk"};
    for (const char* s : bad) EXPECT_FALSE(core::parseRfc3339(s)) << s;
}

TEST(TimeText, UnixNanosClampsOutsideTheInt64Range) {
    EXPECT_EQ(core::fromUnixNanos(1700000000123450000LL).unixNanos(), 1700000000123450000LL);
    // Stored as sec = -1 and nsec = 999'999'999, which must add up to -1 again.
    EXPECT_EQ(core::fromUnixNanos(-1).unixNanos(), -1);
    EXPECT_EQ(core::Time{}.unixNanos(), INT64_MIN);  // the zero time, year 1
    EXPECT_EQ((core::Time{9'300'000'000LL, 0, 0}.unixNanos()), INT64_MAX);  // year 2264
    // These two lines sit at the exact edge. The multiplication fits in both; 854'775'807 then
    // reaches INT64_MAX without overflow, while one more makes the addition overflow and clamp.
    EXPECT_EQ((core::Time{9'223'372'036LL, 854'775'807, 0}.unixNanos()), INT64_MAX);
    EXPECT_EQ((core::Time{9'223'372'036LL, 854'775'808, 0}.unixNanos()), INT64_MAX);  // one past the end
}

TEST(Durations, FormatAndParse) {
    using namespace std::chrono;
    struct Case {
        core::Duration d;
        const char* text;
    };
    const Case cases[] = {
        {0s, "0s"},
        {1500ms, "1.5s"},
        {nanoseconds(850200000), "850.2ms"},
        {123s + 500ms, "2m3.5s"},
        {3600s, "1h0m0s"},
        {nanoseconds(1500), "1.5\xC2\xB5s"},
        {nanoseconds(42), "42ns"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::formatDuration(c.d), c.text);
        auto back = core::parseDuration(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->count(), c.d.count()) << c.text;
    }
    // Only zero may stand without a unit.
    EXPECT_FALSE(core::parseDuration("5"));
    EXPECT_FALSE(core::parseDuration("1x"));
    EXPECT_FALSE(core::parseDuration(""));
}

}  // namespace
