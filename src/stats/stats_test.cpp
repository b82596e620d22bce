#include "stats/stats.h"

#include <gtest/gtest.h>

#include <cmath>

#include "story/model.h"

namespace stats {
namespace {

TEST(Stats, WrappingCountsLinesAsCourierPrintsThem) {
    const struct {
        std::string_view text;
        int width, lines;
    } cases[] = {
        {"", 60, 1},
        {"Short.", 35, 1},
        {std::string_view("aaaa bbbb cccc"), 9, 2},        // "aaaa bbbb" fits exactly
        {std::string_view("aaaa bbbbb cccc"), 9, 3},
        {"one\ntwo\n\nfour", 60, 4},                        // each line of text starts a line
        {"abcdefghijklmnopqrstuvwxyz", 10, 3},              // a long word is broken
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 ab", 8, 1},  // characters, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(wrappedLines(c.text, c.width), c.lines);
    }
}

story::Scene scene(std::string id, std::string slug, std::string time, std::string loc,
                   std::vector<story::SceneElement> els) {
    story::Scene s;
    s.id = std::move(id);
    s.slugline = std::move(slug);
    s.timeOfDay = std::move(time);
    s.locationId = std::move(loc);
    s.elements = std::move(els);
    return s;
}

TEST(Stats, PagesScenesCharactersAndWhoSharesScenes) {
    story::Story s;
    s.title = "T";
    for (auto [id, name] : {std::pair{"c-ann", "Ann"}, {"c-bo", "Bo"}, {"c-cy", "Cy"}}) {
        story::Character c;
        c.id = id;
        c.name = name;
        s.characters.push_back(c);
    }
    story::Location kitchen;
    kitchen.id = "l-k";
    kitchen.name = "Kitchen";
    s.locations.push_back(kitchen);
    std::string longAction;
    for (int i = 0; i < 70; ++i) longAction += "word ";
    s.scenes.push_back(scene("s1", "INT. KITCHEN - NIGHT", "NIGHT", "l-k",
                             {{"e1", "action", longAction, "", 1},                // 350 chars: 6 lines
                              {"e2", "dialogue", "Hello there.", "c-ann", 2},     // cue + 1
                              {"e3", "parenthetical", "(quietly)", "c-ann", 3},   // same speech: 1, no blank
                              {"e4", "dialogue", "Again.", "c-ann", 4},           // 1
                              {"e5", "dialogue", "Hi.", "c-bo", 5}}));            // cue + 1
    s.scenes.push_back(scene("s2", "EXT. YARD - DAY", "DAY", "",
                             {{"f1", "dialogue", "Out here.", "c-cy", 1}, {"f2", "dialogue", "Yes.", "c-bo", 2},
                              {"f3", "transition", "CUT TO:", "", 3}}));
    const StoryStats st = Compute(s);
    ASSERT_EQ(st.scenes.size(), 2u);
    // heading 1, blank+6, blank+cue+1, 1, 1, blank+cue+1
    EXPECT_EQ(st.scenes[0].lines, 1 + 7 + 3 + 1 + 1 + 3);
    EXPECT_EQ(st.scenes[0].actionLines, 7);
    EXPECT_EQ(st.scenes[0].dialogueLines, 3 + 1 + 1 + 3);
    EXPECT_EQ(st.scenes[0].intExt, "INT");
    EXPECT_EQ(st.scenes[0].dayNight, "night");
    // blank + heading, then two speeches and the transition
    EXPECT_EQ(st.scenes[1].lines, 2 + 3 + 3 + 2);
    EXPECT_EQ(st.totalLines, st.scenes[0].lines + st.scenes[1].lines);
    EXPECT_EQ(st.pageCount, 1);
    EXPECT_EQ(st.interior.scenes, 1);
    EXPECT_EQ(st.exterior.scenes, 1);
    EXPECT_EQ(st.day.scenes, 1);
    ASSERT_EQ(st.characters.size(), 3u);
    EXPECT_EQ(st.characters[0].id, "c-bo");  // most lines first: two speeches of 3 lines
    EXPECT_EQ(st.characters[0].speeches, 2);
    const CharacterStats& ann = st.characters[1];
    EXPECT_EQ(ann.id, "c-ann");
    EXPECT_EQ(ann.lines, 3 + 1 + 1);
    EXPECT_EQ(ann.speeches, 1);
    EXPECT_EQ(ann.words, 3) << "dialogue words, not the parenthetical";
    EXPECT_DOUBLE_EQ(ann.speakingSeconds, 3 * 60.0 / kWordsPerMinute);
    ASSERT_EQ(st.locations.size(), 1u);
    EXPECT_EQ(st.locations[0].scenes, 1);
    ASSERT_EQ(st.pairs.size(), 2u);  // Ann & Bo in s1, Bo & Cy in s2
    EXPECT_EQ(st.pairs[0].sharedScenes, 1);

    // Enough scenes for several pages: a page never ends on a heading, and
    // the count grows with the script.
    story::Story big = s;
    for (int i = 0; i < 40; ++i) big.scenes.push_back(s.scenes[i % 2]);
    const StoryStats bigSt = Compute(big);
    EXPECT_GE(bigSt.pageCount, bigSt.totalLines / kLinesPerPage);
    EXPECT_LE(bigSt.pageCount, bigSt.totalLines / kLinesPerPage + 2);
    for (const auto& sc : bigSt.scenes) {
        const double line = (sc.startPage - 1) * kLinesPerPage;
        EXPECT_LT(std::fmod(line + 0.5, kLinesPerPage), kLinesPerPage - 1) << "a heading on the last line of a page";
    }
}

// A forced page break starts a new page before its scene or element.
TEST(Stats, ForcedPageBreaksStartNewPages) {
    story::Story s;
    s.scenes.push_back(scene("s1", "INT. KITCHEN - NIGHT", "NIGHT", "",
                             {{"e1", "action", "A kettle.", "", 1}, {"e2", "action", "It boils.", "", 2}}));
    s.scenes.push_back(scene("s2", "EXT. YARD - DAY", "DAY", "", {{"f1", "action", "Rain.", "", 1}}));
    const struct {
        std::unordered_set<std::string> breaks;
        int pages;
        double secondSceneStart;
    } cases[] = {
        {{}, 1, 1 + 5.0 / kLinesPerPage},   // heading, blank+1, blank+1
        {{"s2"}, 2, 2},
        {{"e2", "s2"}, 3, 3},
        {{"s1"}, 1, 1 + 5.0 / kLinesPerPage},  // a break before the first line changes nothing
    };
    for (const auto& c : cases) {
        const StoryStats st = Compute(s, c.breaks);
        EXPECT_EQ(st.pageCount, c.pages);
        EXPECT_DOUBLE_EQ(st.scenes[1].startPage, c.secondSceneStart);
    }
}

}  // namespace
}  // namespace stats
