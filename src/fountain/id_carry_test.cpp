/*
 * Checks that ids survive a re-parse. A base story is built once from four scenes; each case then
 * edits the script, parses it afresh and lets CarryIds rewrite the new result after the base. The
 * outcome is spelled as a string of letters, one per new scene, naming the base scene whose id it
 * carries. After that, the same checks run on each case: unique ids, retired ids, agreement with
 * the source map, and the cast.
 */
#include "fountain/id_carry.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fountain {
namespace {

// Four scenes, written as blocks so an edit can move, split or drop them.
const std::vector<std::string> kScenes = {
    "INT. KITCHEN - NIGHT\n\nMaren boils water.\n\nMAREN\nTea?\n\nHOLT\nAlways.\n\n",
    "EXT. PIER - DAWN\n\nGulls wheel over the boats.\n\nHOLT\nCold one.\n\n",
    "INT. CAR - DAY\n\nRain on the windscreen.\n\nMAREN\nDrive.\n\n",
    "EXT. LIGHTHOUSE - DUSK\n\nThe lamp turns.\n\nKEEPER\nWho's there?\n\n",
};

// Blocks end in a blank line, which the heading of the next one needs before it, so they can be
// joined in any order.
std::string join(const std::vector<std::string>& blocks) {
    std::string s;
    for (const auto& b : blocks) s += b;
    return s;
}

// Changes the first occurrence only. The text must contain `from`: otherwise find returns npos and
// replace throws std::out_of_range.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

// Expects plain \n input, since an existing \r\n would become \r\r\n.
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// A parse error is recorded and an empty result returned, so the caller goes on with a story that
// has no scenes.
BuildResult build(const std::string& text) {
    auto r = ParseScreenplay(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : BuildResult{};
}

// A re-parse after each edit: which old scene each new one continues ("A".."D",
// "+" for a new scene), and that nothing old is handed out again.
TEST(CarryIds, EditsKeepTheIdsOfWhatIsStillThere) {
    struct Case {
        const char* edit;
        std::function<std::string()> script;
        std::string scenes;                 // the new scenes by the old ones they continue
        std::vector<int> keepAllElements;   // new scenes whose element ids are all the old scene's
        bool reparseOriginal = false;       // then parse the original script again on top
    };
    // The scripts capture this by reference and run later, in the loop, so it has to outlive the
    // table.
    const auto s = kScenes;
    // The numbers in the last list are positions in the new script: in "A+BCD" the inserted scene
    // is 1, so 0, 2, 3 and 4 are checked. In the split and the merge, two scenes compete for one
    // id or one scene for two, and the equal heading, which adds 0.5 to the score, favours B for
    // the first half and C for the merged scene.
    const std::vector<Case> cases = {
        {"nothing", [&] { return join(s); }, "ABCD", {0, 1, 2, 3}},
        {"rename heading", [&] { return join({s[0], replaced(s[1], "DAWN", "LATE NIGHT"), s[2], s[3]}); }, "ABCD", {0, 1, 2, 3}},
        {"move scene", [&] { return join({s[3], s[0], s[1], s[2]}); }, "DABC", {0, 1, 2, 3}},
        {"insert scene before", [&] { return join({s[0], "INT. HALL - DAY\n\nA clock.\n\n", s[1], s[2], s[3]}); }, "A+BCD", {0, 2, 3, 4}},
        {"insert a line before", [&] { return "Fog.\n\n" + join(s); }, "ABCD", {1, 2, 3}},
        {"split one in two",
         [&] { return join({s[0], replaced(s[1], "HOLT\n", "EXT. BOATS - DAWN\n\nHOLT\n"), s[2], s[3]}); }, "AB+CD", {}},
        {"merge two", [&] { return join({s[0], s[1], s[2], replaced(s[3], "EXT. LIGHTHOUSE - DUSK\n\n", "")}); }, "ABC", {}},
        {"delete", [&] { return join({s[0], s[2], s[3]}); }, "ACD", {0, 1, 2}},
        {"reorder two", [&] { return join({s[0], s[2], s[1], s[3]}); }, "ACBD", {0, 1, 2, 3}},
        {"edit one line", [&] { return join({replaced(s[0], "Tea?", "Coffee?"), s[1], s[2], s[3]}); }, "ABCD", {0, 1, 2, 3}},
        {"edit the heading and most lines",
         [&] {
             // Of the action and two speeches only "Always." stays as it was, so less than half of
             // the text matches and the heading differs too. The scene is matched by place
             // instead: it is the one left over before the pier scene on both sides, and the
             // shared line is enough to pair them.
             return join({replaced(replaced(replaced(s[0], "NIGHT", "MORNING"), "water", "milk"), "Tea?", "Cocoa?"), s[1], s[2],
                          s[3]});
         },
         "ABCD", {0, 1, 2, 3}},
        {"respell a one-cue character", [&] { return join({s[0], s[1], s[2], replaced(s[3], "KEEPER", "THE KEEPER")}); },
         "ABCD", {0, 1, 2, 3}},
        {"every line ending changed", [&] { return crlf(join(s)); }, "ABCD", {0, 1, 2, 3}},
        {"delete, then put the same scene back", [&] { return join({s[0], s[2], s[3]}); }, "A+CD", {0, 2, 3}, true},
    };
    const BuildResult base = build(join(kScenes));
    // The letters A to D and the indexes made from them below rely on exactly four base scenes.
    ASSERT_EQ(base.graph.story.scenes.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        BuildResult now = build(c.script());
        // Only `now` is rewritten; the base stays as built and serves all cases.
        CarryIds(base.graph, base.source, now);
        BuildResult again;
        if (c.reparseOriginal) {
            // This parse proposes the pier scene's first id again, but the previous pass retired
            // it and now.source passes that on. The scene must get another id, such as the old one
            // with -2 added, and so shows as "+".
            again = build(join(kScenes));
            CarryIds(now.graph, now.source, again);
        }
        const BuildResult& after = c.reparseOriginal ? again : now;

        std::string letters;
        for (const auto& sc : after.graph.story.scenes) {
            // The plus sign stays when no base scene has this id, which marks the scene as new.
            char l = '+';
            for (std::size_t j = 0; j < base.graph.story.scenes.size(); ++j)
                if (base.graph.story.scenes[j].id == sc.id) l = char('A' + j);
            letters += l;
        }
        EXPECT_EQ(letters, c.scenes);
        for (int i : c.keepAllElements) {
            const auto& sc = after.graph.story.scenes[std::size_t(i)];
            // The letter gives the base scene: in "ACD", position 1 is C, index 2. A position that
            // holds "+" must not be listed, as it gives no valid index.
            const auto& old = base.graph.story.scenes[std::size_t(c.scenes[std::size_t(i)] - 'A')];
            // Stops the whole test on a different count, because the loop below indexes both lists
            // with k.
            ASSERT_EQ(sc.elements.size(), old.elements.size()) << sc.id;
            for (std::size_t k = 0; k < sc.elements.size(); ++k) EXPECT_EQ(sc.elements[k].id, old.elements[k].id) << sc.id;
        }
        // Ids are unique, never retired ones, and the source map names the same ones.
        const std::set<std::string> retired(after.source.retiredIds.begin(), after.source.retiredIds.end());
        // Scene and element ids share this set, so a clash between the two kinds fails as well.
        std::set<std::string> seen;
        std::vector<std::string> elementIds;
        for (const auto& sc : after.graph.story.scenes) {
            EXPECT_TRUE(seen.insert(sc.id).second) << sc.id;
            EXPECT_FALSE(retired.count(sc.id)) << sc.id;
            for (const auto& e : sc.elements) {
                EXPECT_TRUE(seen.insert(e.id).second) << e.id;
                EXPECT_FALSE(retired.count(e.id)) << e.id;
                // Holds for carried and new elements alike: elements are matched only within
                // matched scenes, and a new one is put under its scene's final id.
                EXPECT_TRUE(e.id.starts_with(sc.id + "-")) << e.id;
                elementIds.push_back(e.id);
            }
        }
        std::vector<std::string> sourceIds;
        for (const auto& e : after.source.elements) sourceIds.push_back(e.id);
        // Compares order too, since both lists are expected to follow the script.
        EXPECT_EQ(sourceIds, elementIds);
        for (std::size_t i = 0; i < after.source.scenes.size(); ++i)
            EXPECT_EQ(after.source.scenes[i].id, after.graph.story.scenes[i].id);
        // Every old scene not continued is retired.
        for (std::size_t j = 0; j < base.graph.story.scenes.size(); ++j)
            if (c.scenes.find(char('A' + j)) == std::string::npos) {
                // In the merge, for example, "ABC" has no D, so the lighthouse scene's id must be
                // on the list.
                EXPECT_TRUE(retired.count(base.graph.story.scenes[j].id)) << base.graph.story.scenes[j].id;
            }
        // The cast keeps its ids, the keeper across the respelled cue too.
        std::set<std::string> cast;
        // THE KEEPER matches no old name; it gets char-keeper because the matched line "Who's
        // there?" votes for its old speaker.
        for (const auto& ch : after.graph.story.characters) cast.insert(ch.id);
        EXPECT_EQ(cast, (std::set<std::string>{"char-maren", "char-holt", "char-keeper"}));
    }
}

}  // namespace
}  // namespace fountain
