/*
 * Checks how a scene's title and content counts decide its purpose, and which purpose and pacing
 * signals the engine raises. The purpose tables call the classifier directly, while the signal
 * tests build small graphs and compare the engine's whole output as text. An extra, missing or
 * reordered signal therefore fails like a wrong message does.
 */
#include <gtest/gtest.h>

#include "rule/scene_purpose.h"
#include "rule/test_story.h"

namespace rule {
namespace {

using testing::briefs;
using testing::makeGraph;
using testing::makeScene;

struct PurposeCase {
    std::string title;
    long long dialogue, action;
    std::string_view want;
};

// Empty titles leave the decision to the counts. Two elements are too few to judge even when both
// are action, while three are enough. A share must then exceed 0.7 to win: 3/7 stays mixed, 2/8 is
// action.
TEST(ScenePurpose, ContentRatios) {
    const std::vector<PurposeCase> cases = {
        {"", 0, 0, "unclear"}, {"", 1, 1, "unclear"}, {"", 0, 2, "unclear"},
        {"", 0, 3, "action"},  {"", 3, 0, "character-development"},
        {"", 3, 7, "mixed"},   // action exactly 0.7 is not dominant
        {"", 2, 8, "action"},  {"", 7, 3, "mixed"}, {"", 8, 2, "character-development"},
        {"", 1, 2, "mixed"},   // 1/3 and 2/3: neither above 0.4 both, nor below 0.3 both
        {"", 5, 5, "mixed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyScenePurpose(c.title, c.dialogue, c.action), c.want) << c.dialogue << "/" << c.action;
}

// A keyword that disagrees with the content gives mixed, as for "The chase" over pure dialogue.
// "Backstory" over dialogue gives exposition, where 3/0 alone would be character-development. The
// rows with only two elements stay unclear whatever the title says.
TEST(ScenePurpose, TitleKeywordsReconcileWithContent) {
    const std::vector<PurposeCase> cases = {
        {"THE CHASE", 0, 3, "action"},
        {"The chase", 3, 0, "mixed"},
        {"Backstory", 0, 3, "mixed"},
        {"Backstory", 3, 0, "exposition"},
        // "information" also contains "info": exposition 2 beats action 1.
        {"Fight for information", 3, 0, "exposition"},
        // A tie for the highest score leaves the content purpose.
        {"Fight to learn", 0, 3, "action"},
        {"Fight to learn", 1, 1, "unclear"},
        {"Character growth", 4, 0, "character-development"},
        {"Character growth", 2, 2, "mixed"},
        {"Personal battle", 1, 1, "unclear"},
        {"A quiet room", 1, 1, "unclear"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyScenePurpose(c.title, c.dialogue, c.action), c.want)
            << c.title << " " << c.dialogue << "/" << c.action;
}

TEST(ScenePurpose, SignalsOnlyForMixedAndUnclear) {
    // With an empty slugline, the name 'Backstory' in the expected message can only come from the
    // title field.
    auto titled = makeScene("s5", "", "scene", 1, 2);
    titled.title = "Backstory";
    // Element types are matched with case. Were the capitalised element counted, three dialogue
    // elements would make the scene character-development and its signal would vanish.
    auto capitalised = makeScene("s6", "Room", "scene", 2);
    capitalised.elements.push_back({"x", "Dialogue", "not counted", "", 9});
    const auto graph = makeGraph({
        makeScene("s1", "The chase", "scene", 0, 3),  // action: nothing
        makeScene("s2", "Backstory", "scene", 0, 3),
        makeScene("s3", "Room", "scene", 1, 1),
        makeScene("s4", "Empty", "scene"),
        titled,
        capitalised,
    });
    EXPECT_EQ(briefs(testing::countingEngine().checkScenePurpose(graph)),
              (std::vector<std::string>{
                  "medium|scene-purpose|scene|s2|Scene 'Backstory' has mixed purpose - scene contains both action (3 "
                  "lines) and dialogue (0 lines), which may dilute its effectiveness. Consider focusing the scene on a "
                  "single primary purpose",
                  "low|scene-purpose|scene|s3|Scene 'Room' has unclear purpose - consider clarifying whether this "
                  "scene serves action, exposition, or character development (dialogue: 1 lines, action: 1 lines)",
                  "low|scene-purpose|scene|s4|Scene 'Empty' has no clear purpose - scene appears empty or lacks "
                  "content",
                  "medium|scene-purpose|scene|s5|Scene 'Backstory' has mixed purpose - scene contains both action (2 "
                  "lines) and dialogue (1 lines), which may dilute its effectiveness. Consider focusing the scene on a "
                  "single primary purpose",
                  "low|scene-purpose|scene|s6|Scene 'Room' has unclear purpose - consider clarifying whether this "
                  "scene serves action, exposition, or character development (dialogue: 2 lines, action: 0 lines)",
              }));
}

// The name 'Room' is fixed in these expected texts, so scenes compared with them need that
// slugline.
std::string longScene(std::string_view id, long long n) {
    return fmt::format(
        "high|pacing|scene|{}|Scene 'Room' is very long ({} total lines) - consider breaking into multiple scenes or "
        "tightening pacing to maintain reader engagement",
        id, n);
}
std::string shortScene(std::string_view id, long long n) {
    return fmt::format(
        "low|pacing|scene|{}|Scene 'Room' is very short ({} total lines) - consider expanding to provide more context "
        "or combining with adjacent scenes",
        id, n);
}
// `share` is passed as finished text, such as "83.3" for 5 of 6, so the expectation does not
// repeat the engine's arithmetic.
std::string dense(std::string_view id, std::string_view share, long long d, long long total) {
    return fmt::format(
        "medium|pacing|scene|{}|Scene 'Room' has high dialogue density ({}% dialogue, {} dialogue lines / {} total "
        "content lines) - consider adding more action or visual elements to balance pacing",
        id, share, d, total);
}
std::string sparse(std::string_view id, std::string_view share, long long d, long long total) {
    return fmt::format(
        "low|pacing|scene|{}|Scene 'Room' has low dialogue density ({}% dialogue, {} dialogue lines / {} total "
        "content lines) - consider adding more dialogue to enhance character voice and interaction",
        id, share, d, total);
}

struct PacingCase {
    std::string name;
    int dialogue, action;
    // Independent of the element counts: the length rule reads this, the density rule reads the
    // elements.
    long long lineCount;
    std::vector<std::string> want;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

// The leading :: is needed because plain `testing` inside this namespace means rule::testing, not
// GoogleTest.
class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, ProducesExactlyTheseSignals) {
    const auto& c = GetParam();
    const auto graph = makeGraph({makeScene("s1", "Room", "scene", c.dialogue, c.action, c.lineCount)});
    EXPECT_EQ(briefs(testing::countingEngine().checkPacingAndDensity(graph)), c.want);
}

// No row has elements, so the density rule stays silent. Zero and negative counts raise nothing, 1
// to 4 is short, and 101 is the first long count.
INSTANTIATE_TEST_SUITE_P(
    Length, Pacing,
    ::testing::Values(PacingCase{"Absent", 0, 0, 0, {}}, PacingCase{"Negative", 0, 0, -3, {}},
                      PacingCase{"One", 0, 0, 1, {shortScene("s1", 1)}},
                      PacingCase{"Four", 0, 0, 4, {shortScene("s1", 4)}}, PacingCase{"Five", 0, 0, 5, {}},
                      PacingCase{"Hundred", 0, 0, 100, {}},
                      PacingCase{"HundredOne", 0, 0, 101, {longScene("s1", 101)}}),
    [](const auto& info) { return info.param.name; });

// A zero line count silences the length rule in all rows but the last. Both limits are exclusive:
// 4 of 5 is exactly 80% and 1 of 5 exactly 20%, and neither is reported. The last row's messages
// give different totals, 2 lines and 6 elements.
INSTANTIATE_TEST_SUITE_P(
    Density, Pacing,
    ::testing::Values(PacingCase{"EightyIsNotHigh", 4, 1, 0, {}},
                      PacingCase{"HighDensity", 5, 1, 0, {dense("s1", "83.3", 5, 6)}},
                      PacingCase{"AllDialogue", 3, 0, 0, {dense("s1", "100.0", 3, 3)}},
                      PacingCase{"TwentyIsNotLow", 1, 4, 0, {}},
                      PacingCase{"LowDensity", 1, 5, 0, {sparse("s1", "16.7", 1, 6)}},
                      PacingCase{"NoDialogueIsNotLow", 0, 5, 0, {}},
                      // Length first, then density.
                      PacingCase{"LengthThenDensity", 1, 5, 2, {shortScene("s1", 2), sparse("s1", "16.7", 1, 6)}}),
    [](const auto& info) { return info.param.name; });

TEST(SceneRulesScope, SceneScopeSelectsTargetsInStoryOrder) {
    // Two scenes share the id s2; their different line counts show in the messages that both were
    // kept.
    const auto graph = makeGraph({makeScene("s1", "Room", "scene", 0, 0, 2), makeScene("s2", "Room", "scene", 0, 0, 3),
                                  makeScene("s3", "Room", "scene", 0, 0, 4), makeScene("s2", "Room", "scene", 0, 0, 1)});
    auto engine = testing::countingEngine();
    // The targets are listed out of story order, yet the result follows the story: 3, 4, then 1
    // lines.
    const story::Scope scope{"scene", {"s3", "s2", "missing"}, true};
    EXPECT_EQ(briefs(engine.checkPacingAndDensity(graph, &scope)),
              (std::vector<std::string>{shortScene("s2", 3), shortScene("s3", 4), shortScene("s2", 1)}));
    // Targets that match nothing must select no scenes. Falling back to the whole story would
    // report these short scenes.
    const story::Scope none{"scene", {"missing"}, true};
    EXPECT_TRUE(engine.checkPacingAndDensity(graph, &none).empty());
    EXPECT_TRUE(engine.checkScenePurpose(graph, &none).empty());
}

}  // namespace
}  // namespace rule
