/*
 * Checks the text helpers on bad UTF-8, non-ASCII letters and rounding, using tables of inputs
 * with expected bytes and a comparison against the C library.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "rule/text.h"

namespace rule {
namespace {

// Accented letters keep their case here. The literal "A\xff" "B" is split because B is a hex digit
// and would otherwise join the escape.
TEST(AsciiLower, FoldsOnlyAsciiLettersAndRepairsBadBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Hello WORLD 42", "hello world 42"},
        {"ÉLISE Über", "Élise Über"},
        {"A\xff" "B", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(asciiLowerRepairingUtf8(in), want) << in;
}

// The accented and Greek rows need the C library's C.UTF-8 tables; without them "élise" would
// become "éLISE". A bad byte is not white space, so trimming keeps it.
TEST(NormalizeCharacterName, TrimsAndUpperCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \t\n ", ""},
        {" mary jane ", "MARY JANE"},
        {"\xC2\xA0" "ann\xE3\x80\x80", "ANN"},  // no-break space, ideographic space
        {"élise", "ÉLISE"},
        {"straße", "STRAßE"},  // simple mapping: ß has no single-character upper case
        {"σοφία", "ΣΟΦΊΑ"},
        {"ǆ", "Ǆ"},
        {"an\xffn", "AN\xEF\xBF\xBDN"},
        {" \xff", "\xEF\xBF\xBD"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCharacterName(in), want) << in;
}

// The percentages in messages must print exactly as C's "%.1f" does.
TEST(FormatOneDecimal, AgreesWithC) {
    char buf[64];
    auto c = [&](double v) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
        return std::string(buf);
    };
    // Covers every percentage from 0 to 100 for totals up to 400. ASSERT stops at the first
    // mismatch, which avoids thousands of repeated failures.
    for (long long total = 1; total <= 400; ++total)
        for (long long count = 0; count <= total; ++count) {
            const double v = percentOf(count, total);
            ASSERT_EQ(formatOneDecimal(v), c(v)) << count << "/" << total;
        }
    for (double v : {0.05, 0.15, 0.25, 0.35, 2.25, 62.45, 99.95, 1e-9, 123456.75})
        EXPECT_EQ(formatOneDecimal(v), c(v)) << v;
    EXPECT_EQ(formatOneDecimal(percentOf(2, 3)), "66.7");
    EXPECT_EQ(formatOneDecimal(percentOf(1, 8)), "12.5");  // exact tie kept
    EXPECT_EQ(formatOneDecimal(0.25), "0.2");              // exact tie to even
}

}  // namespace
}  // namespace rule
