/*
 * Converts between instants, RFC 3339 texts and duration texts. An instant is kept as UTC seconds
 * plus a non-negative nanosecond part, and the offset only shifts what is displayed: format adds
 * it before splitting the date, and parseRfc3339 subtracts it again. Both parsers accept a text
 * only when all of it is consumed, and report failure through a Result that quotes the input.
 * Durations are split with integer arithmetic when printed and summed as long double when parsed.
 */
#include "core/timeutil.h"

#include <cstring>
#include <ctime>

namespace core {
using namespace std::chrono;

namespace {


// The width is a minimum, so a longer number is written in full. The buffer holds the longest
// int64 text, 20 characters with its sign, and the terminator.
void appendPadded(std::string& out, std::int64_t v, int width) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
    out.append(buf, static_cast<std::size_t>(n));
}

std::string format(const Time& t, bool withFraction) {
    const std::int64_t shifted = t.sec + t.offset;
    // Division rounds toward zero, so negative values are moved down first to get the floor. One
    // second before the epoch gives (-1 - 86399) / 86400 = -1, and secOfDay becomes -1 + 86400 =
    // 86399, which is 23:59:59 of the previous day.
    const auto days = sys_days{} + std::chrono::days{shifted >= 0 ? shifted / 86400 : (shifted - 86399) / 86400};
    std::int64_t secOfDay = shifted - (days - sys_days{}).count() * 86400LL;
    const year_month_day ymd{floor<std::chrono::days>(days)};
    std::string out;
    // The longest text with a four-digit year has 35 characters: 19 for date and time, 10 for the
    // fraction and 6 for the offset.
    out.reserve(35);
    appendPadded(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    appendPadded(out, secOfDay / 3600, 2);
    out.push_back(':');
    appendPadded(out, secOfDay / 60 % 60, 2);
    out.push_back(':');
    appendPadded(out, secOfDay % 60, 2);
    if (withFraction && t.nsec != 0) {
        char frac[10];
        std::snprintf(frac, sizeof frac, "%09d", t.nsec);
        // The nonzero check above guarantees that the trimming stops at a digit: 123450000 is
        // printed as "123450000" and cut to "12345".
        int len = 9;
        while (len > 0 && frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, static_cast<std::size_t>(len));
    }
    if (t.offset == 0) {
        out.push_back('Z');
    } else {
        const int off = t.offset < 0 ? -t.offset : t.offset;
        out.push_back(t.offset < 0 ? '-' : '+');
        appendPadded(out, off / 3600, 2);
        out.push_back(':');
        appendPadded(out, off / 60 % 60, 2);
    }
    return out;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. It checks the bounds
// itself, and `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

Time now() { return fromSystem(system_clock::now()); }

Time fromUnixNanos(std::int64_t ns) {
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t r = ns % 1'000'000'000;
    // The remainder takes the sign of ns, but nsec must not be negative, so a second is borrowed:
    // -1 gives s = 0 and r = -1, which become -1 and 999'999'999.
    if (r < 0) {
        r += 1'000'000'000;
        --s;
    }
    return Time{s, static_cast<std::int32_t>(r), 0};
}

Time fromSystem(system_clock::time_point tp) {
    return fromUnixNanos(duration_cast<nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::local() const {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // The offset is the one in force at this very instant, daylight saving included. sec stays as
    // it is, so the result still compares equal to the original.
    return Time{sec, nsec, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

std::string formatRfc3339Nano(const Time& t) { return format(t, true); }
std::string formatRfc3339(const Time& t) { return format(t, false); }

Result<Time> parseRfc3339(std::string_view s) {
    auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
    int y, mo, d, h, mi, se;
    // The shortest valid text is 19 characters of date and time plus "Z". Testing the length first
    // keeps the fixed indexes below in range.
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return bad();
    // A leap second written as :60 is refused. The day is left to ymd.ok(), which knows the month
    // lengths and leap years.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return bad();
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return bad();
    std::size_t pos = 19;
    std::int32_t nsec = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        std::size_t start = ++pos;
        std::int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Each digit is worth a tenth of the one before: ".5" adds 5 * 100'000'000. After nine
            // digits the scale is 0, so further digits are consumed but dropped without rounding.
            if (scale > 0) nsec += static_cast<std::int32_t>((s[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return bad();
    }
    // The zone is mandatory; this also keeps s[pos] below in range.
    if (pos >= s.size()) return bad();
    std::int32_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    const std::int64_t days = (sys_days{ymd} - sys_days{}).count();
    // The fields are local to the offset, so subtracting it gives UTC: 02:00:00+02:00 contributes
    // 7200 - 7200 = 0 seconds.
    const std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
    return Time{sec, nsec, offset};
}

std::string formatDuration(Duration d) {
    // The same text as the common "1h2m3.5s" notation: units below a second use
    // the largest of ns, µs, ms that fits; fractions drop trailing zeros.
    std::int64_t v = d.count();
    if (v == 0) return "0s";
    const bool neg = v < 0;
    // Negating INT64_MIN directly would overflow. Adding 1 before the negation and again after it,
    // as unsigned, gives the full magnitude.
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    auto fraction = [](std::uint64_t value, int prec, std::string& digitsOut) {
        // Writes value/10^prec with its fraction (trailing zeros dropped); returns the integer part.
        std::string frac;
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            int digit = static_cast<int>(value % 10);
            // Digits come out from the lowest up, so printing starts at the first nonzero one and
            // trailing zeros never enter the text.
            print = print || digit != 0;
            if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
            value /= 10;
        }
        if (print) digitsOut = "." + frac;
        return value;
    };
    std::string out;
    if (u < 1'000'000'000ULL) {
        int prec;
        const char* unit;
        if (u < 1000ULL) {
            prec = 0;
            unit = "ns";
        } else if (u < 1'000'000ULL) {
            prec = 3;
            unit = "\xC2\xB5s";
        } else {
            prec = 6;
            unit = "ms";
        }
        std::string frac;
        std::uint64_t whole = fraction(u, prec, frac);
        out = std::to_string(whole) + frac + unit;
    } else {
        std::string frac;
        std::uint64_t secs = fraction(u, 9, frac);
        // Built from the right: 123.5 s gives "3.5s", then 123 / 60 = 2 puts "2m" in front.
        // Minutes appear whenever hours do, hence "1h0m0s", and hours are not split into days.
        out = std::to_string(secs % 60) + frac + "s";
        std::uint64_t mins = secs / 60;
        if (mins > 0) {
            out = std::to_string(mins % 60) + "m" + out;
            std::uint64_t hours = mins / 60;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

Result<Duration> parseDuration(std::string_view text) {
    auto bad = [&] { return fail("time: invalid duration \"" + std::string(text) + "\""); };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (s == "0") return Duration{0};
    if (s.empty()) return bad();
    long double total = 0;
    // Each pass takes one number with its unit and adds it to the total. "1h2m3.5s" takes three
    // passes; the units may come in any order and may repeat.
    while (!s.empty()) {
        std::size_t i = 0;
        long double value = 0;
        bool anyDigit = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + (s[i] - '0');
            ++i;
            anyDigit = true;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                value += (s[i] - '0') * scale;
                scale /= 10;
                ++i;
                anyDigit = true;
            }
        }
        // Digits on either side of the point are enough, so ".5s" and "5.s" both pass, but a lone
        // "." does not.
        if (!anyDigit) return bad();
        // The unit runs up to the next digit or point. For "5" it is empty, matches no name below
        // and is refused.
        std::size_t u = i;
        while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
        const std::string_view unit = s.substr(i, u - i);
        long double mult;
        if (unit == "ns") mult = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
        else if (unit == "ms") mult = 1e6L;
        else if (unit == "s") mult = 1e9L;
        else if (unit == "m") mult = 60e9L;
        else if (unit == "h") mult = 3600e9L;
        else return bad();
        total += value * mult;
        s.remove_prefix(u);
    }
    // The limit is checked before the cast, because converting a value outside the int64 range is
    // undefined.
    if (total > 9.2233720368547758e18L) return bad();
    // The total is a magnitude, its sign set aside earlier, so adding a half and truncating rounds
    // to the nearest nanosecond.
    const auto ns = static_cast<std::int64_t>(total + 0.5L);
    return Duration{neg ? -ns : ns};
}

}  // namespace core
