/*
 * Checks the signals for missing or invalid scene fields and for long stories without acts. Each
 * table row is a list of scenes that is made into a graph, run through the engine and compared
 * with the full expected list in order. A separate test covers scopes, which affect the two kinds
 * of check differently.
 */
#include <gtest/gtest.h>

#include "rule/test_story.h"

namespace rule {
namespace {

using testing::briefs;
using testing::makeGraph;
using testing::makeScene;

const std::string kNoActs =
    "low|structure|story||Story has many scenes but no act breaks - consider organizing into acts";

struct StructureCase {
    std::string name;
    std::vector<story::Scene> scenes;
    std::vector<std::string> want;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

class StructureRules : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureRules, ProducesExactlyTheseSignals) {
    const auto& c = GetParam();
    EXPECT_EQ(briefs(testing::countingEngine().checkStructure(makeGraph(c.scenes))), c.want);
}

// The scenes have ids s0 to s(n-1), a slugline and, by default, a valid type, so the field checks
// stay silent and only the number of scenes matters.
std::vector<story::Scene> plainScenes(int n, std::string type = "scene") {
    std::vector<story::Scene> out;
    for (int i = 0; i < n; ++i) out.push_back(makeScene("s" + std::to_string(i), "INT. ROOM", type));
    return out;
}

// The act itself counts towards the six scenes, so the limit is still reached and only its type
// prevents the signal.
std::vector<story::Scene> sixWithOneAct() {
    auto s = plainScenes(6);
    s[4].type = "act";
    return s;
}

// With no slugline, a missing-title signal is avoided only if the title field is used instead.
story::Scene titledOnly() {
    auto s = makeScene("s1", "", "sequence");
    s.title = "Opening";
    return s;
}

// Signals for one scene come in the order id, title, type. An empty type is reported as missing,
// not also as invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructureRules,
    ::testing::Values(
        StructureCase{"ValidTypes", {makeScene("s1", "A", "scene"), makeScene("s2", "B", "act"), makeScene("s3", "C", "sequence")},
             {}},
        StructureCase{"TitleFallsBackToTheTitleField", {titledOnly()}, {}},
        StructureCase{"EveryFieldMissing",
             {makeScene("", "", "")},
             {"high|structure|scene||Scene is missing required ID field",
              "medium|structure|scene||Scene is missing title",
              "medium|structure|scene||Scene is missing type field"}},
        StructureCase{"TypeIsCaseSensitive",
             {makeScene("s1", "A", "Scene"), makeScene("s2", "", "chapter")},
             {"low|structure|scene|s1|Scene has invalid type: Scene",
              "medium|structure|scene|s2|Scene is missing title",
              "low|structure|scene|s2|Scene has invalid type: chapter"}},
        StructureCase{"FiveScenesNeedNoActs", plainScenes(5), {}},
        StructureCase{"SixScenesWithoutActs", plainScenes(6), {kNoActs}},
        StructureCase{"SixScenesWithAnAct", sixWithOneAct(), {}}),
    [](const auto& info) { return info.param.name; });

// Scene s1 lacks its type too but lies outside the scope, so only s2 is reported. The act check
// still sees all six scenes.
TEST(StructureRulesScope, SceneScopeNarrowsFieldChecksButNotActBreaks) {
    auto scenes = plainScenes(6);
    scenes[1].type = "";
    scenes[2].type = "";
    const story::Scope scope{"scene", {"s2"}, true};
    const auto got = testing::countingEngine().checkStructure(makeGraph(scenes), &scope);
    EXPECT_EQ(briefs(got), (std::vector<std::string>{"medium|structure|scene|s2|Scene is missing type field", kNoActs}));
    // The act-break signal names no targets but writes them as [], not null.
    EXPECT_TRUE(got.back().scope.targetsPresent);
}

}  // namespace
}  // namespace rule
