/*
 * Runs the character-consistency rules over small casts and compares the resulting signals,
 * flattened to text, with exact expected lists. Each line holds severity, group, scope kind,
 * comma-joined character ids and message, in the order makeSignal takes them. Most cases are rows
 * of one parameterised test. Separate tests cover what a row cannot show: how the six rules
 * interact on one cast, and how a scope narrows the characters under review.
 */
#include <gtest/gtest.h>

#include "rule/test_story.h"

namespace rule {
namespace {

using testing::briefs;
using testing::makeCharacter;
using testing::makeGraph;

// The value "yes" is arbitrary, since the contradiction rule compares trait names and ignores
// their values. Names keep the case given here, which the messages then quote.
story::Character withTraits(std::string id, std::string name, std::vector<std::string> traits) {
    auto c = makeCharacter(std::move(id), std::move(name));
    for (auto& t : traits) c.traits[t] = "yes";
    return c;
}

story::Character withRelations(std::string id, std::map<std::string, std::string> rels) {
    // The name is derived from the id so that characters with different ids do not set off the
    // duplicate-name rule. The id is copied rather than moved because it is used twice in one
    // call, and the arguments may be evaluated in either order.
    auto c = makeCharacter(id, "Name " + id);
    c.relationships = std::move(rels);
    return c;
}

// Starts with the quote that closes the character's name, so a row appends it directly after the
// name.
const std::string kDupName =
    "' - verify these are intended duplicates or rename for clarity";
// The placeholder takes the comma-joined ids. As this is a run-time string, fmt needs it wrapped
// in fmt::runtime at each use.
const std::string kCaps =
    "low|character|character|{}|Character name has inconsistent capitalization variations - verify these refer to "
    "the same character";

// One row: the cast in story order and the signals wanted, in the order the rules emit them. An
// empty want means the cast must raise nothing.
struct CharacterCase {
    std::string name;
    std::vector<story::Character> cast;
    std::vector<std::string> want;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const CharacterCase& c, std::ostream* os) { *os << c.name; }

class CharacterRules : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterRules, ProducesExactlyTheseSignals) {
    const auto& c = GetParam();
    // No scope is passed, so the whole cast is reviewed.
    const auto got = testing::countingEngine().checkCharacterConsistency(makeGraph({}, c.cast));
    EXPECT_EQ(briefs(got), c.want);
}

// Some rows depend on sorted walking. With brave, cowardly, cruel and kind, "brave" comes first,
// finds "cowardly" and ends the search, so the kind/cruel pair is not reported. The second trait
// in a message comes from the lower-case table, hence 'wise' for "WISE". In the parent/friend row,
// a's side is skipped because "parent" is asymmetric; b's "friend" is then compared, which is why
// the ids read b,a. The lambda turns row names into test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharacterRules,
    ::testing::Values(
        CharacterCase{"NoCharacters", {}, {}},
        CharacterCase{"MissingIdAndName",
             {makeCharacter("", "")},
             {"high|character|character||Character is missing required ID field",
              "medium|character|character||Character is missing name"}},
        CharacterCase{"ThreeCopiesOfOneIdReportedOnce",
             {makeCharacter("c1", "Ann"), makeCharacter("c1", "Bo"), makeCharacter("c1", "Cy"),
              makeCharacter("c2", "Di"), makeCharacter("c2", "Ed")},
             {"high|character|character|c1|Duplicate character ID found: c1",
              "high|character|character|c2|Duplicate character ID found: c2"}},
        CharacterCase{"SameExactNameIsADuplicateNotACapitalisationVariant",
             {makeCharacter("c1", "Ann"), makeCharacter("c2", "Ann"), makeCharacter("c3", "Bo")},
             {"medium|character|character|c1,c2|Multiple characters share the same name 'Ann" + kDupName}},
        CharacterCase{"CaseVariantsListEveryCharacterOfThatForm",
             {makeCharacter("c1", "ann"), makeCharacter("c2", "Bo"), makeCharacter("c3", "ANN"),
              makeCharacter("c4", "ann")},
             {"medium|character|character|c1,c4|Multiple characters share the same name 'ann" + kDupName,
              fmt::format(fmt::runtime(kCaps), "c1,c3,c4")}},
        // Only ASCII letters are folded: É and é are different names.
        CharacterCase{"NonAsciiCaseIsNotFolded", {makeCharacter("c1", "Élise"), makeCharacter("c2", "élise")}, {}},
        CharacterCase{"ContradictoryTraitsNamedAsWritten",
             {withTraits("c1", "Ann", {"Brave", "cowardly"})},
             {"medium|character|character|c1|Character has contradictory traits: 'Brave' and 'cowardly'"}},
        CharacterCase{"TwoContradictionsGiveOneSignal",
             {withTraits("c1", "Ann", {"kind", "cruel", "brave", "cowardly"})},
             {"medium|character|character|c1|Character has contradictory traits: 'brave' and 'cowardly'"}},
        CharacterCase{"OppositeNamedInTheOtherDirection",
             {withTraits("c1", "Ann", {"Foolish", "WISE", "tall"})},
             {"medium|character|character|c1|Character has contradictory traits: 'Foolish' and 'wise'"}},
        CharacterCase{"TraitsWithoutOppositesOrWithoutIdAreNotChecked",
             {withTraits("c1", "Ann", {"brave", "kind"}), withTraits("", "Bo", {"brave", "cowardly"})},
             {"high|character|character||Character is missing required ID field"}},
        CharacterCase{"SameSymmetricRelationship",
             {withRelations("a", {{"b", "friend"}}), withRelations("b", {{"a", "friend"}})},
             {}},
        CharacterCase{"DifferentSymmetricRelationshipsReportedOnce",
             {withRelations("b", {{"a", "rival"}}), withRelations("a", {{"b", "friend"}})},
             {"medium|relationships|character|a,b|Relationship inconsistency: a has 'friend' relationship with b, "
              "but b has 'rival' relationship with a"}},
        CharacterCase{"ParentAndChild",
             {withRelations("a", {{"b", "parent"}}), withRelations("b", {{"a", "child"}})},
             {}},
        CharacterCase{"AsymmetricSideIsExemptTheOtherSideIsNot",
             {withRelations("a", {{"b", "parent"}}), withRelations("b", {{"a", "friend"}})},
             {"medium|relationships|character|b,a|Relationship inconsistency: b has 'friend' relationship with a, "
              "but a has 'parent' relationship with b"}},
        CharacterCase{"OneSidedRelationships",
             {withRelations("a", {{"b", "friend"}, {"z", "enemy"}}), withRelations("b", {{"c", "friend"}}),
              withRelations("c", {{"a", "friend"}})},
             {}}),
    [](const auto& info) { return info.param.name; });

// The six rules run in a fixed order; a later character with a repeated id
// replaces the earlier one's relationships.
TEST(CharacterRulesOrder, RulesRunInFixedOrder) {
    // Matches b's "ally", so if this first entry for id a were the one kept, no relationship
    // signal would appear. The later entry's "enemy" replaces it and produces the mismatch
    // expected last.
    auto dupA = withRelations("a", {{"b", "ally"}});
    dupA.name = "Zed";
    auto a = withTraits("a", "zed", {"calm", "aggressive"});
    a.relationships = {{"b", "enemy"}};
    // Story order decides the id lists below. The character without an id contributes an empty
    // item, so the two exact "Zed" give ",a" and the three forms of "zed" give ",a,a".
    const std::vector<story::Character> cast = {
        makeCharacter("", "Zed"), dupA, a, withRelations("b", {{"a", "ally"}}),
    };
    const auto got = testing::countingEngine().checkCharacterConsistency(makeGraph({}, cast));
    // The whole list is compared at once, so a change in the order of the rules fails here even if
    // each signal is still produced.
    EXPECT_EQ(briefs(got),
              (std::vector<std::string>{
                  "high|character|character||Character is missing required ID field",
                  "high|character|character|a|Duplicate character ID found: a",
                  "medium|character|character|,a|Multiple characters share the same name 'Zed" + kDupName,
                  fmt::format(fmt::runtime(kCaps), ",a,a"),
                  "medium|character|character|a|Character has contradictory traits: 'aggressive' and 'calm'",
                  "medium|relationships|character|a,b|Relationship inconsistency: a has 'enemy' relationship with "
                  "b, but b has 'ally' relationship with a",
              }));
    // The counting engine numbers ids from 1, so the first signal emitted carries id-1. The rule
    // leaves the provenance engine empty.
    EXPECT_EQ(got.front().signalId, "id-1");
    EXPECT_TRUE(got.front().provenance.engine.empty());
}

TEST(CharacterRulesScope, CharacterScopeLimitsEveryRule) {
    // Reviewed in full, this cast gives two signals: c3 has no name, and c1 and c2 share "Ann".
    // The relationship from c4 adds none because c1 names nobody back.
    const auto graph = makeGraph({}, {makeCharacter("c1", "Ann"), makeCharacter("c2", "Ann"),
                                      makeCharacter("c3", ""), withRelations("c4", {{"c1", "friend"}})});
    auto engine = testing::countingEngine();
    // With c1 alone under review, its namesake c2 and the nameless c3 are both left out, so
    // neither signal can arise.
    const story::Scope one{"character", {"c1"}, true};
    EXPECT_TRUE(engine.checkCharacterConsistency(graph, &one).empty());

    // A scope of another kind, or one without targets, reviews the whole cast.
    const story::Scope scenes{"scene", {"c1"}, true};
    // The kind matches but there is nothing to select by, which counts as no restriction rather
    // than as an empty cast.
    const story::Scope noTargets{"character", {}, true};
    EXPECT_EQ(engine.checkCharacterConsistency(graph, &scenes).size(), 2u);
    EXPECT_EQ(engine.checkCharacterConsistency(graph, &noTargets).size(), 2u);
}

}  // namespace
}  // namespace rule
