/*
 * Feeds small scripts and one bundled screenplay to the story builder and checks the records that
 * come out: scenes, cast, locations, ids, errors and source positions. Most tests go from text
 * through ParseScreenplay to a result and compare its fields. The streaming test runs a second
 * path, Screenplay::Read then write, and demands the same bytes as the graph built whole. Expected
 * counts and indexes are worked out by hand from the scripts, so a changed script line usually
 * means changed numbers in the tests that share it.
 */
#include "fountain/story_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/json_write.h"

namespace fountain {
namespace {

// Shared by several tests that index its scenes and elements by position. The edit test also
// searches it for the first "EXT. WEIGH STATION - NIGHT" and for "Scale lies.", so both strings
// must stay. The heading appears twice on purpose, to exercise ids that depend on occurrence.
const char* kScript = R"(Title: The Weigh Station
Author: Test

FADE IN:

# Act One

EXT. WEIGH STATION - NIGHT
= Ada meets the driver.

Rain. ADA KOVAC (40s) waves a truck in.

ADA KOVAC
(shouting)
Pull forward!

DRIVER (O.S.)
I'm forward!

ADA (CONT'D)
More.

CUT TO:

INT. WEIGH STATION OFFICE - CONTINUOUS

ADA
Scale says nine tons.

DRIVER ^
Scale lies.

.FLASHBACK

~Row, row, row

EXT. WEIGH STATION - NIGHT

Empty now.
)";

// Turns the graph into one string, so a single comparison covers whatever the writer emits, ids
// and order included.
std::string json(const story::StoryGraph& g) {
    core::JsonWriter w;
    story::writeStoryGraph(w, g);
    return w.take();
}

TEST(StoryBuilder, BuildsScenesCastAndLocations) {
    auto r = ParseScreenplay(kScript);
    // A failed result has no graph, so the test must stop here before r is dereferenced.
    ASSERT_TRUE(r) << r.error().message();
    const auto& st = r->graph.story;
    EXPECT_EQ(r->graph.schemaVersion, "1.0.0");
    EXPECT_EQ(st.title, "The Weigh Station");
    EXPECT_EQ(st.id, "story-the-weigh-station");
    ASSERT_EQ(st.scenes.size(), 4u);

    const auto& s1 = st.scenes[0];
    EXPECT_EQ(s1.index, 1);
    EXPECT_EQ(s1.slugline, "EXT. WEIGH STATION - NIGHT");
    EXPECT_EQ(s1.type, "act");  // first scene of a top-level section
    EXPECT_EQ(s1.heading, "Act One");
    EXPECT_EQ(s1.synopsis, "Ada meets the driver.");
    EXPECT_EQ(s1.timeOfDay, "NIGHT");
    // The location id comes from the middle of the heading: the "EXT." prefix and the " - NIGHT"
    // part are both left out.
    EXPECT_EQ(s1.locationId, "loc-weigh-station");
    // The scene holds two transitions, "FADE IN:" and "CUT TO:"; the field takes the one that
    // closes it.
    EXPECT_EQ(s1.transition, "CUT TO:");
    // "FADE IN:" before the first heading opens the first scene.
    ASSERT_EQ(s1.elements.size(), 7u);
    // The seven are the fade, the action, the parenthetical, three speeches and the cut. Cues are
    // not elements of their own; they show up as the characterId of the speech.
    EXPECT_EQ(s1.elements[0].text, "FADE IN:");
    EXPECT_EQ(s1.elements[2].type, "parenthetical");
    EXPECT_EQ(s1.elements[3].type, "dialogue");
    EXPECT_EQ(s1.elements[3].characterId, "char-ada-kovac");
    // Order counts from 1 while the vector counts from 0, so index 3 has order 4.
    EXPECT_EQ(s1.elements[3].order, 4);
    // "ADA (CONT'D)" is Ada Kovac: extensions never split, the one-word cue joins the full name.
    EXPECT_EQ(s1.elements[5].characterId, "char-ada-kovac");
    // Speakers are listed once each, in order of first speech; the later "ADA (CONT'D)" adds no
    // third entry.
    EXPECT_EQ(s1.characters, (std::vector<std::string>{"char-ada-kovac", "char-driver"}));
    // Pages are an estimate, so apart from the start on page 1 only a lower bound is checked.
    EXPECT_EQ(s1.pageStart, 1);
    EXPECT_GT(s1.pageCount, 0);
    EXPECT_GT(s1.wordCount, 10);

    EXPECT_EQ(st.scenes[1].type, "scene");
    EXPECT_EQ(st.scenes[1].timeOfDay, "CONTINUOUS");
    EXPECT_EQ(st.scenes[2].slugline, "FLASHBACK");
    // A forced heading has no INT. or EXT. and no time of day, yet still yields a location from
    // its whole text.
    EXPECT_EQ(st.scenes[2].locationId, "loc-flashback");
    EXPECT_EQ(st.scenes[2].elements[0].type, "lyrics");
    // The same heading twice gives two scenes with different ids at one location.
    EXPECT_NE(st.scenes[3].id, st.scenes[0].id);
    EXPECT_EQ(st.scenes[3].locationId, "loc-weigh-station");

    ASSERT_EQ(st.characters.size(), 2u);
    const auto& ada = st.characters[0];
    EXPECT_EQ(ada.name, "Ada Kovac");
    EXPECT_EQ(ada.shortName, "Ada");
    EXPECT_EQ(ada.aliases, (std::vector<std::string>{"ADA KOVAC", "ADA"}));
    // Ada speaks "Pull forward!", "More." and "Scale says nine tons."; the driver speaks twice.
    // That gives 3 of 5 speeches, or 60 percent, well over the default threshold of 0.1. The
    // parenthetical is not counted.
    EXPECT_EQ(ada.dialogueLines, 3);
    EXPECT_EQ(ada.sceneCount, 2);
    EXPECT_EQ(ada.percentage, 60);
    EXPECT_TRUE(ada.isMain);
    EXPECT_EQ(ada.importance, "main");

    ASSERT_EQ(st.locations.size(), 3u);
    EXPECT_EQ(st.locations[0].name, "Weigh Station");
    EXPECT_EQ(st.locations[0].kind, "exterior");
    // Two scenes share this location, so four scenes give three locations, kept in order of first
    // appearance.
    EXPECT_EQ(st.locations[0].sceneCount, 2);
    EXPECT_EQ(st.locations[1].kind, "interior");
    // Elements per scene: 7 + 2 + 1 + 1.
    EXPECT_EQ(r->segmentCount, 11);
}

TEST(StoryBuilder, NoConsolidateKeepsShortCuesApart) {
    BuildOptions o;
    o.consolidate = false;
    auto r = ParseScreenplay(kScript, o);
    ASSERT_TRUE(r);
    // ADA KOVAC, DRIVER and ADA. Dropping "(CONT'D)" and "(O.S.)" still happens with merging off,
    // otherwise there would be more.
    EXPECT_EQ(r->graph.story.characters.size(), 3u);
}

// A one-word cue joins the one longer name that holds it as a whole word;
// with two such names (a tie, reported), or none, it stays its own character.
// A declared alias wins over both.
TEST(StoryBuilder, OneWordCuesJoinTheOnlyNameHoldingThem) {
    // Each row is a cue and the character id its speech must get. Long names may come before or
    // after the short cues they absorb, since the cast is known before scenes are built. VANCE
    // stays apart because the hyphenated ACHTERBERG-VANCE counts as one word.
    const std::pair<const char*, const char*> cues[] = {
        {"MAREN HOLT", "char-maren-holt"}, {"HOLT", "char-maren-holt"},  {"MAREN", "char-maren-holt"},
        {"ANN LEE", "char-ann-lee"},       {"ANN BELL", "char-ann-bell"}, {"ANN", "char-ann"},  // two names begin with it
        {"BO BO", "char-bo-bo"},           {"BO", "char-bo-bo"},          // one name, first and last word
        {"MARY JO SMITH", "char-mary-jo-smith"}, {"JO", "char-mary-jo-smith"},  {"SMITH", "char-mary-jo-smith"},
        {"BELL", "char-ann-bell"},         {"KIT", "char-kit"},
        {"DETECTIVE ROSALIND ACHTERBERG-VANCE", "char-detective-rosalind-achterberg-vance"},
        {"ROSALIND", "char-detective-rosalind-achterberg-vance"},  // a middle word
        {"VANCE", "char-vance"},                                 // part of a word only
        {"TEO", "char-kit"},                                     // declared
    };
    std::string script = "INT. ROOM - DAY\n\n";
    // Each cue gets exactly one speech and nothing else, so elements[i] belongs to cues[i].
    for (const auto& [cue, id] : cues) script += std::string(cue) + "\nLine.\n\n";
    BuildOptions o;
    // "Teo" must match the cue TEO despite its case. NOBODY never speaks, so it must leave no
    // entry in the alias map checked below.
    o.aliases = {{"Teo", "KIT"}, {"NOBODY", "KIT"}};
    auto r = ParseScreenplay(script, o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->graph.story.scenes.size(), 1u);
    const auto& elements = r->graph.story.scenes[0].elements;
    ASSERT_EQ(elements.size(), std::size(cues));
    for (std::size_t i = 0; i < std::size(cues); ++i) EXPECT_EQ(elements[i].characterId, cues[i].second) << cues[i].first;
    ASSERT_EQ(r->ties.size(), 1u);
    EXPECT_EQ(r->ties[0].cue, "ANN");
    // The tied names come in script order, not alphabetical order.
    EXPECT_EQ(r->ties[0].names, (std::vector<std::string>{"ANN LEE", "ANN BELL"}));
    // Holds just the cues that were folded into another character. Full names, the tied ANN and
    // the unmatched VANCE are absent.
    EXPECT_EQ(r->source.aliases, (std::map<std::string, std::string>{{"HOLT", "char-maren-holt"},
                                                                      {"MAREN", "char-maren-holt"},
                                                                      {"BO", "char-bo-bo"},
                                                                      {"JO", "char-mary-jo-smith"},
                                                                      {"SMITH", "char-mary-jo-smith"},
                                                                      {"BELL", "char-ann-bell"},
                                                                      {"ROSALIND", "char-detective-rosalind-achterberg-vance"},
                                                                      {"TEO", "char-kit"}}));
}

TEST(StoryBuilder, IdsAreStableAcrossReparsesAndEdits) {
    auto a = ParseScreenplay(kScript);
    auto b = ParseScreenplay(kScript);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json(a->graph), json(b->graph));

    // A new scene at the top and an edited line leave every other id alone.
    std::string edited = kScript;
    // A replaced length of 0 makes this an insertion. It lands after "# Act One", so the new scene
    // takes over the act start and the "FADE IN:"; that is why only ids and indexes are compared
    // below, not types or element lists.
    edited.replace(edited.find("EXT. WEIGH STATION - NIGHT"), 0, "INT. CAB - NIGHT\n\nWipers.\n\n");
    edited.replace(edited.find("Scale lies."), 11, "Scale always lies.");
    auto c = ParseScreenplay(edited);
    ASSERT_TRUE(c);
    const auto& before = a->graph.story.scenes;
    const auto& after = c->graph.story.scenes;
    ASSERT_EQ(after.size(), before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) {
        // The repeated heading keeps its id too: the inserted slugline is different, so the
        // occurrence count of the old one does not move.
        EXPECT_EQ(after[i + 1].id, before[i].id);
        EXPECT_EQ(after[i + 1].index, before[i].index + 1);
    }
    // The office scene moved from index 1 to 2. Its first speech is untouched and keeps its id;
    // the second was edited, and its id includes a hash of the text.
    EXPECT_EQ(after[2].elements[0].id, before[1].elements[0].id);
    EXPECT_NE(after[2].elements[1].id, before[1].elements[1].id);
}

TEST(StoryBuilder, SceneNumbersBecomeIds) {
    auto r = ParseScreenplay("INT. A - DAY #7#\n\nOne.\n\nINT. B - DAY #7#\n\nTwo.\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->graph.story.scenes[0].id, "scene-7");
    // A repeated scene number gets a "-2" suffix, so ids stay unique.
    EXPECT_EQ(r->graph.story.scenes[1].id, "scene-7-2");
}

TEST(StoryBuilder, FailsWithoutSceneOrTitleFallback) {
    auto none = ParseScreenplay("Just some prose.\n\nMore prose.\n");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message().find("no scene heading found"), std::string::npos);
    BuildOptions o;
    o.fallbackTitle = "draft 3";
    // A lone heading with no body is enough for a story. With no title page, the fallback supplies
    // both the title and the id derived from it.
    auto r = ParseScreenplay("INT. A - DAY\n", o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->graph.story.title, "draft 3");
    EXPECT_EQ(r->graph.story.id, "story-draft-3");
}

}  // namespace
}  // namespace fountain

namespace fountain {
namespace {

// The bundled screenplay uses every part of the syntax together.
TEST(StoryBuilder, BundledScreenplay) {
    std::ifstream in(std::string(ZARNO_SOURCE_DIR) + "/examples/the-night-ferry.fountain");
    std::stringstream buf;
    buf << in.rdbuf();
    auto doc = ParseDocument(buf.str());
    ASSERT_TRUE(doc);
    std::set<Kind> kinds;
    // Guards the sample itself: if an edit to the screenplay removes its last lyric or page break,
    // say, this fails rather than coverage quietly shrinking.
    for (const auto& e : doc->elements) kinds.insert(e.kind);
    for (Kind k : {Kind::SceneHeading, Kind::Action, Kind::Character, Kind::Parenthetical, Kind::Dialogue, Kind::Lyrics,
                   Kind::Transition, Kind::Centered, Kind::Section, Kind::Synopsis, Kind::PageBreak})
        EXPECT_TRUE(kinds.count(k)) << kindName(k);
    EXPECT_EQ(doc->notes.size(), 1u);
    EXPECT_EQ(doc->titleValue("draft date"), "2026-12-15");

    auto r = BuildStory(*doc);
    ASSERT_TRUE(r);
    const auto& st = r->graph.story;
    EXPECT_EQ(st.title, "The Night Ferry");
    ASSERT_EQ(st.scenes.size(), 12u);
    EXPECT_EQ(st.scenes[0].id, "scene-1");
    EXPECT_EQ(st.scenes[8].slugline, "UNDER THE SKERRY - NIGHT");  // forced, numbered
    int acts = 0;
    for (const auto& s : st.scenes)
        if (s.type == "act") {
            ++acts;
            EXPECT_FALSE(s.synopsis.empty()) << s.id;
        }
    EXPECT_EQ(acts, 3);
    // A synopsis belongs to its own scene and does not carry over to the next.
    EXPECT_TRUE(st.scenes[3].synopsis.empty());
    // Boneyard text never reaches the story; (V.O.) and (CONT'D) cues are the same people.
    for (const auto& s : st.scenes)
        for (const auto& e : s.elements) EXPECT_EQ(e.text.find("ticket office"), std::string::npos);
    EXPECT_EQ(st.characters.size(), 5u);
    EXPECT_EQ(st.locations[5].name, "North Quay (Island Side)");
    // BuildStory leaves the document as it was, so it can be built again, unlike a Screenplay,
    // which is written once.
    auto again = BuildStory(*doc);
    EXPECT_EQ(json(again->graph), json(r->graph));
}

}  // namespace
}  // namespace fountain

namespace fountain {
namespace {

// The parse command writes the story scene by scene from the compact reading;
// it must give the same bytes as the story built whole and written at once.
TEST(StoryBuilder, StreamedStoryMatchesTheBuiltOne) {
    std::ifstream in(std::string(ZARNO_SOURCE_DIR) + "/examples/the-night-ferry.fountain");
    std::stringstream ferry;
    ferry << in.rdbuf();
    // Lines the compact reading keeps in other forms: emphasis stripped again
    // on writing, a note cut out of a line, joined lines with emphasis, a cold
    // open before the first heading, Windows line ends, a section at the end.
    const std::string tricky =
        "Title: _Odd_ Lines\n\nCold *open* line.\n\nMAREN (V.O.)\nBefore **any** heading.\n\n"
        "INT. *LOFT* - NIGHT #4#\n\nShe [[check]] waits.\nThen *goes*.\n\nMAREN\nOne *word*.\n  \nTwo.\n\n"
        "EXT. PIER - DAY\r\n\r\nHOLT\r\n(*dry*)\r\nNo.\r\n\r\n= after\r\n\r\n# The end\r\n";
    // Three scripts, each with merging on and off. The strings live for the whole loop, which
    // matters because a Screenplay points into the text it read.
    for (const std::string& text : {std::string(kScript), ferry.str(), tricky}) {
        for (bool consolidate : {true, false}) {
            BuildOptions o;
            o.consolidate = consolidate;
            auto built = ParseScreenplay(text, o);
            ASSERT_TRUE(built) << built.error().message();
            core::JsonWriter whole(2);
            story::writeStoryGraph(whole, built->graph);

            auto play = Screenplay::Read(text);
            ASSERT_TRUE(play) << play.error().message();
            std::string streamed;
            core::JsonWriter w(2);
            // The small limit of 64 makes output leave in many pieces, so joins between chunks are
            // tested as well.
            w.setSink([&](std::string_view chunk) { streamed += chunk; }, 64);
            const StorySummary sum = play->write(w, o);
            // Whatever is still buffered reaches the sink only now; without this the tail would be
            // missing from the comparison.
            w.flush();
            EXPECT_EQ(streamed, whole.str());
            EXPECT_EQ(sum.segmentCount, built->segmentCount);
            EXPECT_EQ(sum.sceneCount, std::int64_t(built->graph.story.scenes.size()));
            EXPECT_EQ(sum.characterCount, std::int64_t(built->graph.story.characters.size()));
            EXPECT_EQ(sum.locationCount, std::int64_t(built->graph.story.locations.size()));
            // The source map comes out the same from both paths.
            story::SourceMap streamedSource;
            // The first Screenplay let its elements go while writing, so the source map needs a
            // fresh read.
            auto again = Screenplay::Read(text);
            core::JsonWriter sink;
            // The story text was already compared, so this sink throws it away.
            sink.setSink([](std::string_view) {}, 1 << 16);
            // No element callback is passed, so the element sources are kept in the map and can be
            // compared.
            again->write(sink, o, &streamedSource);
            core::JsonWriter a(2), b(2);
            story::writeSourceMap(a, built->source);
            story::writeSourceMap(b, streamedSource);
            EXPECT_EQ(a.str(), b.str());
        }
    }
    EXPECT_FALSE(Screenplay::Read("Only prose.\n"));
    // The byte C3 opens a two-byte UTF-8 character but a space follows, so reading must fail even
    // though a heading is present.
    EXPECT_FALSE(Screenplay::Read("INT. CAF\xC3 - DAY\n"));
}

}  // namespace

namespace {

std::string rangeText(const story::Range& r) {
    return std::to_string(r.start.line) + ":" + std::to_string(r.start.column) + "-" + std::to_string(r.end.line) + ":" +
           std::to_string(r.end.column);
}

// Where each part of a script is recorded: lines and byte columns, end just past the text.
TEST(SourcePositions, EveryPartPointsAtItsText) {
    const std::string script =
        "Title: Harbour\nCredit: Written by\nAuthor: A. Writer\n\n# ACT ONE\n\n"
        "INT. HARBOUR OFFICE - NIGHT #12A#\n\nRain on the glass. [[fix]]\nMaren waits.\n\n"
        "MAREN (V.O.)\nLate again.\n\nHOLT ^\nAlways.\n\n===\n\nEXT. PIER - DAY\n\n  Gulls.\n";
    // The second pass puts a UTF-8 byte order mark in front. It must neither hide the first title
    // key nor shift the positions checked below.
    for (const std::string& text : {script, std::string("\xEF\xBB\xBF") + script}) {
        auto r = ParseScreenplay(text);
        ASSERT_TRUE(r) << r.error().message();
        const story::SourceMap& m = r->source;
        ASSERT_EQ(m.titlePage.size(), 3u);
        EXPECT_EQ(m.titlePage[1].key + "=" + m.titlePage[1].value, "Credit=Written by");
        ASSERT_EQ(m.scenes.size(), 2u);
        // The heading is 33 bytes long with its "#12A#", and the end column is one past the last
        // byte, hence 34.
        EXPECT_EQ(rangeText(m.scenes[0].heading), "7:1-7:34");
        EXPECT_EQ(m.scenes[0].lastLine, 16);
        EXPECT_EQ(m.scenes[0].number, "12A");
        EXPECT_EQ(rangeText(m.scenes[1].heading), "20:1-20:16");
        EXPECT_EQ(m.scenes[1].lastLine, 22);
        std::vector<std::string> elements;
        for (const auto& e : m.elements) {
            std::string row = rangeText(e.range) + " " + e.cue;
            for (const auto& x : e.extensions) row += " [" + x + "]";
            if (e.dual) row += " dual";
            elements.push_back(row);
            EXPECT_EQ(m.rangeOf(e.id).has_value(), true);
        }
        // A speech's range covers its text, not its cue. The action spans two lines, and the
        // indent before "Gulls." is left out, so it starts at column 3. The cue keeps "(V.O.)" as
        // written, while "^" is removed and becomes the dual flag. Rows without a cue end in a
        // space.
        EXPECT_EQ(elements, (std::vector<std::string>{"9:1-10:13 ", "13:1-13:12 MAREN (V.O.) [V.O.]", "16:1-16:8 HOLT dual",
                                                      "22:3-22:9 "}));
        ASSERT_EQ(m.notes.size(), 1u);
        // The range takes in the double brackets, 7 bytes from column 20, but the text does not.
        EXPECT_EQ(rangeText(m.notes[0].range) + " " + m.notes[0].text, "9:20-9:27 fix");
        EXPECT_EQ(m.pageBreaks, (std::vector<int>{18}));
        ASSERT_EQ(m.sections.size(), 1u);
        EXPECT_EQ(rangeText(m.sections[0].range) + " " + m.sections[0].text, "5:1-5:10 ACT ONE");
        const story::CharacterSource* maren = m.character("char-maren");
        ASSERT_TRUE(maren);
        // A character's range is its first cue line, and a location's is its heading.
        EXPECT_EQ(rangeText(*m.rangeOf(maren->id)), "12:1-12:13");
        EXPECT_EQ(rangeText(*m.rangeOf(r->graph.story.locations[1].id)), "20:1-20:16");
        EXPECT_FALSE(m.rangeOf("scene-gone"));
        EXPECT_EQ(m.sceneAtLine(14), &m.scenes[0]);
        EXPECT_EQ(m.sceneAtLine(3), nullptr);

        // Written, read back and written again: the same bytes.
        core::JsonWriter w(2);
        story::writeSourceMap(w, m);
        auto back = story::decodeSourceMap(w.str());
        ASSERT_TRUE(back) << back.error().message();
        core::JsonWriter again(2);
        story::writeSourceMap(again, *back);
        EXPECT_EQ(again.str(), w.str());
    }
}

}  // namespace
}  // namespace fountain
