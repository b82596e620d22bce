/*
 * Runs the dialogue balance check over small casts and compares its complete output, as text, with
 * the lines expected. A table row holds a cast and its signals in order; the helper functions
 * rebuild the expected text, and the parameterised test sends the cast through makeGraph, the
 * counting engine and briefs. The vectors are compared whole, so a missing, extra or reordered
 * signal fails the row. The last test passes a scope and shows that it does not narrow the cast.
 */
#include <gtest/gtest.h>

#include <limits>

#include "rule/test_story.h"

namespace rule {
namespace {

using testing::briefs;
using testing::makeCharacter;
using testing::makeGraph;

// Severity is a parameter because medium and high signals share this sentence. The share arrives
// as finished text, so a row pins the rounding too. Callers pass the name in upper case, the form
// the distribution rule reports.
std::string dominates(std::string_view sev, std::string_view id, std::string_view name, std::string_view share,
                      long long count, long long total) {
    return fmt::format(
        "{}|dialogue|character|{}|Character '{}' dominates dialogue with {}% of all dialogue lines ({}/{}) - "
        "consider balancing dialogue across characters",
        sev, id, name, share, count, total);
}

// Takes no total: this message prints only the share and the character's own line count.
std::string minimal(std::string_view id, std::string_view name, std::string_view share, long long count) {
    return fmt::format(
        "low|dialogue|character|{}|Character '{}' has minimal dialogue ({}% of all dialogue, {} lines) - consider "
        "giving this character more voice",
        id, name, share, count);
}

// The name appears here as the story spells it ("Ann"), while the two distribution messages use
// the normalised form ("ANN").
std::string silent(std::string_view id, std::string_view name) {
    return fmt::format(
        "low|dialogue|character|{}|Character '{}' has no dialogue lines - consider giving this character a voice", id,
        name);
}

struct DialogueCase {
    // Becomes part of the test name, so it must be unique within its table and use only letters,
    // digits and underscores.
    std::string name;
    std::vector<story::Character> cast;
    std::vector<std::string> want;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

class DialogueRules : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(DialogueRules, ProducesExactlyTheseSignals) {
    const auto& c = GetParam();
    // The graph has no scenes, so the line counts can come only from the characters.
    EXPECT_EQ(briefs(testing::countingEngine().checkDialogueBalance(makeGraph({}, c.cast))), c.want);
}

// With counts that add up to 100, a character's count is also its percentage.
std::vector<story::Character> pair(long long a, long long b) {
    return {makeCharacter("c1", "Ann", a), makeCharacter("c2", "Bo", b)};
}

INSTANTIATE_TEST_SUITE_P(
    Shares, DialogueRules,
    ::testing::Values(
        DialogueCase{"Even", pair(50, 50), {}},
        DialogueCase{"SixtyIsNotDominant", pair(60, 40), {}},
        DialogueCase{"SixtyOneIsMedium", pair(61, 39), {dominates("medium", "c1", "ANN", "61.0", 61, 100)}},
        DialogueCase{"SeventyIsMedium", pair(70, 30), {dominates("medium", "c1", "ANN", "70.0", 70, 100)}},
        DialogueCase{"EightyIsStillMedium", pair(80, 20), {dominates("medium", "c1", "ANN", "80.0", 80, 100)}},
        DialogueCase{"EightyOneIsHigh", pair(81, 19), {dominates("high", "c1", "ANN", "81.0", 81, 100)}},
        DialogueCase{"FiveIsNotMinimal", pair(95, 5), {dominates("high", "c1", "ANN", "95.0", 95, 100)}},
        DialogueCase{"FourIsMinimal", pair(96, 4),
             {dominates("high", "c1", "ANN", "96.0", 96, 100), minimal("c2", "BO", "4.0", 4)}},
        // 2/3 and 1/3 print with C's rounding.
        DialogueCase{"Thirds", pair(2, 1), {dominates("medium", "c1", "ANN", "66.7", 2, 3)}},
        DialogueCase{"TinyShare", pair(1999, 1), {dominates("high", "c1", "ANN", "100.0", 1999, 2000),
                                          minimal("c2", "BO", "0.1", 1)}}),
    [](const auto& info) { return info.param.name; });

// In NormalisedNamesShareOneCount the total is 90 + 4 + 6 = 100 but the shared entry ends at 4,
// hence 4.0% and a minimal signal. In HugeCountsSaturate the sum stops at the largest long long,
// so both characters come out at 100.0%.
INSTANTIATE_TEST_SUITE_P(
    Names, DialogueRules,
    ::testing::Values(
        // Silent signals first (story order), then the distribution in name order.
        DialogueCase{"SilentNamedCharactersOnly",
             {makeCharacter("c1", "Zoe", 99), makeCharacter("c2", "Ann", 0), makeCharacter("c3", "", 0),
              makeCharacter("c4", "Bo", 1)},
             {silent("c2", "Ann"), minimal("c4", "BO", "1.0", 1), dominates("high", "c1", "ZOE", "99.0", 99, 100)}},
        // " ann " and "ANN" share one count (the later one wins) while the
        // total adds both; the later character's id is reported.
        DialogueCase{"NormalisedNamesShareOneCount",
             {makeCharacter("c1", " ann ", 90), makeCharacter("c2", "ANN\t", 4), makeCharacter("c3", "Bo", 6)},
             {minimal("c2", "ANN", "4.0", 4)}},
        DialogueCase{"UnicodeNamesAreUpperCased", {makeCharacter("c1", "élise", 9), makeCharacter("c2", "Bo", 1)},
             {dominates("high", "c1", "ÉLISE", "90.0", 9, 10)}},
        // An unnamed speaker counts toward the total but is never reported.
        DialogueCase{"UnnamedSpeakerCountsInTotal", {makeCharacter("c1", "", 80), makeCharacter("c2", "Bo", 20)}, {}},
        DialogueCase{"NoDialogueAtAll", {makeCharacter("c1", "Ann"), makeCharacter("c2", "Bo")},
             {silent("c1", "Ann"), silent("c2", "Bo")}},
        DialogueCase{"NameWithoutIdIsNotReported", {makeCharacter("", "Ann", 10)}, {}},
        // Huge counts from a story file must not wrap the total around.
        DialogueCase{"HugeCountsSaturate",
             {makeCharacter("c1", "Ann", std::numeric_limits<long long>::max()),
              makeCharacter("c2", "Bo", std::numeric_limits<long long>::max())},
             {dominates("high", "c1", "ANN", "100.0", std::numeric_limits<long long>::max(),
                        std::numeric_limits<long long>::max()),
              dominates("high", "c2", "BO", "100.0", std::numeric_limits<long long>::max(),
                        std::numeric_limits<long long>::max())}}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueRulesScope, AlwaysReviewsTheWholeCast) {
    const auto graph = makeGraph({}, {makeCharacter("c1", "Ann", 0), makeCharacter("c2", "Bo", 10)});
    // Only c2 is a target, yet the silent signal for c1 is still expected.
    const story::Scope scope{"character", {"c2"}, true};
    EXPECT_EQ(briefs(testing::countingEngine().checkDialogueBalance(graph, &scope)),
              (std::vector<std::string>{silent("c1", "Ann"), dominates("high", "c2", "BO", "100.0", 10, 10)}));
}

}  // namespace
}  // namespace rule
