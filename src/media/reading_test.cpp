/*
 * Checks the reading rules from single strings up to files on disk. Slug lines and capitals become
 * sentences, a composition string becomes a plan that is then split by voice, and staleness is
 * decided from a recorded hash or, without one, from file times. The plan test fills the elements
 * map under the scene ids before it asks for a plan, because that is where headings are looked up.
 * The staleness cases share one temporary project, and the last test carries the switches from run
 * parameters through a blackboard reader back into options.
 */
#include "media/reading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/hash.h"
#include "workflow/runner.h"
#include "support/test_support.h"

namespace media {
namespace {

// A spaced hyphen ends a sentence, while the leading dot and the "#12A#" suffix are dropped. Only
// words in capitals are recast, so the lower-case slug line keeps "McKinnon's" and its final
// "day." as typed.
TEST(Reading, HeadingsAndNarrationAreReadAsSentences) {
    const struct {
        std::string_view type, text, spoken;
    } cases[] = {
        {"heading", "INT. HARBOUR OFFICE - NIGHT", "Interior. Harbour office. Night."},
        {"heading", "EXT. MERIDIAN - CAR DECK - CONTINUOUS", "Exterior. Meridian. Car deck. Continuous."},
        {"heading", "INT./EXT. CAR - MOVING - DAY", "Interior, exterior. Car. Moving. Day."},
        {"heading", "I/E KITCHEN - DAWN #12A#", "Interior, exterior. Kitchen. Dawn."},
        {"heading", "EST. LIGHTHOUSE", "Establishing. Lighthouse."},
        {"heading", ".UNDER THE SKERRY - NIGHT", "Under the skerry. Night."},
        {"heading", "int. McKinnon's flat - day", "Interior. McKinnon's flat. day."},
        {"transition", "CUT TO:", "Cut to."},
        {"transition", "SMASH CUT TO BLACK.", "Smash cut to black."},
        {"centered", "> THE END <", "The end."},
        {"centered", "Three weeks later", "Three weeks later"},
        {"action", "She waits.", "She waits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::string got = c.type == "heading" ? spokenHeading(c.text) : spokenNarration(c.type, c.text);
        EXPECT_EQ(got, c.spoken);
    }
}

TEST(Reading, PlanAddsHeadingsAndSwitchesDecideWhoReads) {
    const std::string comp = R"({"segments":[
        {"sceneId":"s1","events":[{"elementType":"action","elementId":"a1","duration":900},
                                  {"elementType":"dialogue","elementId":"d1","duration":900},
                                  {"elementType":"lyrics","elementId":"l1","duration":900},
                                  {"elementType":"transition","elementId":"t1","duration":400}]},
        {"sceneId":"s2","events":[{"elementType":"centered","elementId":"c1","duration":400},
                                  {"elementType":"parenthetical","elementId":"p1","duration":400}]},
        {"sceneId":"s3","events":[{"elementType":"action","elementId":"a3","duration":900}]}]})";
    // The map holds headings alone; a1, d1 and the others are still planned, so an event needs no
    // story element to enter the plan.
    StoryElements elements;
    elements["s1"] = headingElement("s1", "INT. A - DAY");
    elements["s2"] = headingElement("s2", "EXT. B - NIGHT");  // s3 has no heading to read
    // Joining the ids in order lets one comparison catch a missing, extra or misplaced event.
    auto ids = [](const std::vector<CompositionEvent>& evs) {
        std::string out;
        for (const auto& e : evs) out += (out.empty() ? "" : " ") + e.elementId;
        return out;
    };
    const ReadOptions all;
    auto plan = readingPlan(comp, all, &elements);
    ASSERT_TRUE(plan) << plan.error().message();
    // Seven events plus the headings s1 and s2 make nine entries; s3 adds none, so a3 directly
    // follows p1.
    EXPECT_EQ(ids(*plan), "s1 a1 d1 l1 t1 s2 c1 p1 a3");
    // The nine entries split into six for the narrator and two for the characters; p1 is in
    // neither list because a parenthetical has no voice.
    EXPECT_EQ(ids(eventsFor(*plan, Voice::Narrator, all)), "s1 a1 t1 s2 c1 a3");
    EXPECT_EQ(ids(eventsFor(*plan, Voice::Character, all)), "d1 l1");

    // The values follow the field order: headings, transitions, centered, lyrics.
    const ReadOptions none{false, false, false, false};
    auto bare = readingPlan(comp, none, &elements);
    ASSERT_TRUE(bare);
    EXPECT_EQ(ids(*bare), "a1 d1 l1 t1 c1 p1 a3");
    EXPECT_EQ(ids(eventsFor(*bare, Voice::Narrator, none)), "a1 a3");
    EXPECT_EQ(ids(eventsFor(*bare, Voice::Character, none)), "d1");
    EXPECT_EQ(voiceOf("parenthetical", all), Voice::None);
}

// A failed assertion returns from this helper only, not from the calling test, which is also why
// it must return void.
void setMtime(const std::string& path, long seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Reading, APlanFromAnotherStoryIsStale) {
    testsupport::TempDir dir;
    const std::string p = dir.path();
    const std::string story = p + "/story/story.json", comp = p + "/composition.json";
    testsupport::writeFile(story, R"({"story":{"scenes":[]}})");
    EXPECT_FALSE(*compositionIsStale(p)) << "no plan yet";

    // The hash covers the story's exact bytes, so this text must match the one written above
    // character for character.
    const std::string hash = core::sha256Hex(R"({"story":{"scenes":[]}})");
    // The first two cases set the hash against the times: a matching hash is fresh even with the
    // story at 200 and the composition at 100, and a differing one is stale even when the
    // composition is newer.
    const struct {
        std::string name, composition;
        long storyTime, compTime;
        bool stale;
    } cases[] = {
        {"recorded story, unchanged, even when older", R"({"storySha256":")" + hash + R"(","segments":[]})", 200, 100, false},
        {"recorded story, changed", R"({"storySha256":"00","segments":[]})", 100, 200, true},
        {"unrecorded, newer than the story", R"({"segments":[]})", 100, 200, false},
        {"unrecorded, older than the story", R"({"segments":[]})", 200, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(comp, c.composition);
        // Both times are set after the write, which would otherwise stamp the composition with the
        // current time.
        setMtime(story, c.storyTime);
        setMtime(comp, c.compTime);
        auto stale = compositionIsStale(p);
        ASSERT_TRUE(stale) << stale.error().message();
        EXPECT_EQ(*stale, c.stale);
    }
}

}  // namespace
}  // namespace media

namespace media {
namespace {

// The switches reach the nodes as run parameters.
TEST(Reading, RunParametersSwitchReadingOff) {
    workflow::RunParams p;
    p.projectPath = "/p";
    p.noHeadings = true;
    p.noLyrics = true;
    std::vector<plexa::BlackboardEntry> entries;
    for (const auto& w : p.SeedWrites()) entries.push_back({w.key, w.value, {}, 0});
    const ReadOptions o = readOptionsFrom(*plexa::NewBlackboardReader({entries}));
    // The parameters say what to leave out and the options what to read, so true becomes false
    // here; the two untouched parameters stay on.
    EXPECT_FALSE(o.headings);
    EXPECT_TRUE(o.transitions);
    EXPECT_TRUE(o.centered);
    EXPECT_FALSE(o.lyrics);
}

}  // namespace
}  // namespace media
