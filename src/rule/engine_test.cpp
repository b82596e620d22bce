/*
 * Tests the engine around the rules: which groups a configuration enables, the order of the joined
 * signals, how far a scope reaches, and the identifiers and domains that signals carry. Several
 * tests share one story built to set off the five groups. Results are compared either as the
 * sequence of domains or as the text from briefs, which leaves out identifiers, so runs with fresh
 * ULIDs can still be compared.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/ids.h"
#include "rule/test_story.h"

namespace rule {
namespace {

using testing::makeCharacter;
using testing::makeGraph;
using testing::makeScene;

using Ids = std::vector<std::string>;

struct EnableCase {
    std::string name;
    // Optional, so that a row can tell an engine without a configuration from one with the default
    // configuration.
    std::optional<RulesetConfig> config;
    Ids want;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

// Spelled out rather than taken from allRules(), so a renamed or reordered group fails here. It
// also serves as an exclusion list that turns everything off.
const Ids kAll = {"structural-checks", "character-consistency", "dialogue-balance", "scene-purpose",
                  "pacing-and-density"};

class Enablement : public ::testing::TestWithParam<EnableCase> {};

TEST_P(Enablement, EnabledGroupsInRunningOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(Engine(c.config).enabledRules(), c.want);
}

// An empty inclusion list means all groups, but a list whose entries match nothing enables none:
// that is the difference between DefaultConfiguration and ExactMatchOnly. The ruleset name "x" in
// IncludedInAnyOrder has no influence on the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Enablement,
    ::testing::Values(
        EnableCase{"NoConfiguration", std::nullopt, kAll},
        EnableCase{"DefaultConfiguration", RulesetConfig{}, kAll},
        EnableCase{"IncludedInAnyOrder", RulesetConfig{"x", {"pacing-and-density", "structural-checks"}, {}},
                   {"structural-checks", "pacing-and-density"}},
        EnableCase{"Excluded", RulesetConfig{"default", {}, {"scene-purpose", "dialogue-balance"}},
                   {"structural-checks", "character-consistency", "pacing-and-density"}},
        EnableCase{"ExclusionWins", RulesetConfig{"default", {"character-consistency"}, {"character-consistency"}},
                   {}},
        // Identifiers compare exactly; an empty or unknown one matches nothing.
        EnableCase{"ExactMatchOnly", RulesetConfig{"default", {"Scene-Purpose", " scene-purpose", ""}, {}}, {}},
        EnableCase{"UnknownExclusionIsHarmless", RulesetConfig{"default", {}, {"no-such-group", ""}}, kAll}),
    [](const auto& info) { return info.param.name; });

// A story that gives each group at least one signal.
story::StoryGraph everyGroup() {
    std::vector<story::Scene> scenes;
    // Six scenes without act breaks set off the structure group. With 5 dialogue and 1 action
    // lines a scene is 83.3% dialogue, above the 80% density limit, and its purpose is clear, so
    // it gives a pacing signal but no purpose signal.
    for (int i = 0; i < 6; ++i) scenes.push_back(makeScene("s" + std::to_string(i), "Room", "scene", 5, 1, 50));
    // Two lines fall in the very short range of 1 to 4, which gives s2 a second pacing signal.
    scenes[2].lineCount = 2;
    // One dialogue and one action line make 2, below the 3 needed to judge the content, and the
    // title has no keyword to change that.
    scenes[3] = makeScene("s3", "Room", "scene", 1, 1, 50);  // unclear purpose
    // The missing name sets off character consistency; Bo's zero lines set off dialogue balance.
    return makeGraph(std::move(scenes), {makeCharacter("c1", ""), makeCharacter("c2", "Bo", 0)});
}

// Merges only neighbouring repeats. If groups were interleaved, a domain would show up twice and
// the comparison would fail.
std::vector<std::string> domains(const std::vector<signals::Signal>& sigs) {
    std::vector<std::string> out;
    for (const auto& s : sigs)
        if (out.empty() || out.back() != s.domain) out.push_back(s.domain);
    return out;
}

TEST(analyzeStory, GroupsRunInFixedOrderWhateverTheInclusionOrder) {
    const auto graph = everyGroup();
    // The inclusion list is the running order reversed, so following it would change the expected
    // domains.
    auto engine = testing::countingEngine(
        RulesetConfig{"default",
                      {"pacing-and-density", "scene-purpose", "dialogue-balance", "character-consistency",
                       "structural-checks"},
                      {}});
    const auto all = engine.analyzeStory(graph);
    EXPECT_EQ(domains(all), (Ids{"structure", "character", "dialogue", "scene-purpose", "pacing"}));

    // The concatenation is exactly the groups' own outputs, group after group.
    std::vector<signals::Signal> parts;
    // The separate checks build their own SceneWork while analyzeStory shares one, so this also
    // holds the two paths to the same output.
    for (auto part : {engine.checkStructure(graph), engine.checkCharacterConsistency(graph),
                      engine.checkDialogueBalance(graph), engine.checkScenePurpose(graph),
                      engine.checkPacingAndDensity(graph)})
        parts.insert(parts.end(), part.begin(), part.end());
    EXPECT_EQ(testing::briefs(all), testing::briefs(parts));
}

TEST(analyzeStory, DisabledGroupsProduceNothing) {
    const auto graph = everyGroup();
    // Character consistency is both included and excluded, which leaves pacing as the only group
    // to run.
    const auto sigs =
        Engine(RulesetConfig{"default", {"character-consistency", "pacing-and-density"}, {"character-consistency"}})
            .analyzeStory(graph);
    EXPECT_EQ(domains(sigs), (Ids{"pacing"}));
    EXPECT_TRUE(Engine(RulesetConfig{"default", {}, kAll}).analyzeStory(graph).empty());
}

TEST(analyzeStory, ScopeReachesEveryGroup) {
    const auto graph = everyGroup();
    // A "scene" scope does not filter characters, so c1 and c2 are still reported. The unclear
    // purpose of s3 is gone, and s2 adds no purpose signal because 5 of its 6 content lines are
    // dialogue.
    const story::Scope scope{"scene", {"s2"}, true};
    const auto sigs = testing::countingEngine().analyzeStory(graph, &scope);
    // Act breaks and the whole cast are still checked; per-scene rules see s2 only.
    EXPECT_EQ(testing::briefs(sigs),
              (Ids{
                  "low|structure|story||Story has many scenes but no act breaks - consider organizing into acts",
                  "medium|character|character|c1|Character is missing name",
                  "low|dialogue|character|c2|Character 'Bo' has no dialogue lines - consider giving this character a "
                  "voice",
                  "low|pacing|scene|s2|Scene 'Room' is very short (2 total lines) - consider expanding to provide "
                  "more context or combining with adjacent scenes",
                  "medium|pacing|scene|s2|Scene 'Room' has high dialogue density (83.3% dialogue, 5 dialogue lines / "
                  "6 total content lines) - consider adding more action or visual elements to balance pacing",
              }));
}

TEST(analyzeStory, DefaultEngineGivesFreshUlidsAndEmptyProvenance) {
    const auto sigs = newEngine().analyzeStory(everyGroup());
    // Stops the test if there are few signals; the loop below would pass on an empty list.
    ASSERT_GT(sigs.size(), 5u);
    std::set<std::string> seen;
    for (const auto& s : sigs) {
        std::uint64_t ms = 0;
        EXPECT_TRUE(core::ulidTime(s.signalId, ms)) << s.signalId;
        // insert reports false for an identifier already in the set, so a repeat fails.
        EXPECT_TRUE(seen.insert(s.signalId).second);
        EXPECT_TRUE(s.provenance.engine.empty() && s.provenance.prompt.empty() && s.provenance.version.empty());
        EXPECT_TRUE(s.scope.targetsPresent);
    }
}

// A run without a group says nothing about that group's domains; a group that
// writes a domain it does not declare would make its findings look stale.
TEST(domainsOf, EveryGroupDeclaresTheDomainsItWrites) {
    // Two names that differ only in case, and relationships that disagree, give character
    // consistency material beyond the missing name in everyGroup. The last comparison needs this,
    // since "relationships" must also be seen.
    story::Character a = makeCharacter("a", "Ann", 10), b = makeCharacter("b", "ann", 1);
    a.relationships = {{"b", "friend"}};
    b.relationships = {{"a", "rival"}};
    a.traits = {{"Wise", ""}, {"foolish", ""}};
    auto graph = everyGroup();
    for (auto c : {a, b}) graph.story.characters.push_back(c);
    std::set<std::string> seen;
    for (auto group : allRules()) {
        // Running one group at a time ties each domain found to the group that wrote it.
        const auto sigs = Engine(RulesetConfig{"default", {std::string(group)}, {}}).analyzeStory(graph);
        ASSERT_FALSE(sigs.empty()) << group;
        const auto declared = domainsOf(group);
        for (const auto& s : sigs) {
            EXPECT_NE(std::find(declared.begin(), declared.end(), s.domain), declared.end()) << group << ": " << s.domain;
            seen.insert(s.domain);
        }
    }
    // Checks the other direction: a declared domain that no signal used would fail. The set is
    // sorted and free of repeats, the same form domainsOf returns.
    EXPECT_EQ(domainsOf(kAll), Ids(seen.begin(), seen.end()));
    EXPECT_TRUE(domainsOf("no-such-group").empty());
}

TEST(analyzeStory, RepeatedRunsGiveTheSameSignals) {
    story::Character a = makeCharacter("a", "Ann", 10), b = makeCharacter("b", "ann", 1);
    a.relationships = {{"b", "friend"}};
    b.relationships = {{"a", "rival"}};
    a.traits = {{"Wise", ""}, {"foolish", ""}, {"kind", ""}, {"Cruel", ""}};
    auto graph = everyGroup();
    // Repeats the ids "a" and "b" and the name "Ann", so the order must stay stable with duplicate
    // keys too.
    for (auto c : {a, b, makeCharacter("b", "Cy", 3), makeCharacter("a", "Ann", 2)})
        graph.story.characters.push_back(c);
    // A new engine and new ULIDs for each run; only the content and order of the signals must
    // match.
    const auto first = testing::briefs(newEngine().analyzeStory(graph));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::briefs(newEngine().analyzeStory(graph)), first);
}

}  // namespace
}  // namespace rule
