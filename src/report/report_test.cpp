/*
 * Checks how signals are placed under scenes, that the outline reader agrees with the full story
 * parser, and that the PDF writer streams to its sink and fails when the sink refuses. The
 * placement test builds entries in memory and compares the resulting plain data. The reader test
 * writes each document to a temporary file and runs both parsers on it, so the full parser
 * supplies the expected result. The writer test renders hand-made data and looks at the bytes and
 * the error text.
 */
#include <gtest/gtest.h>

#include "report/build.h"
#include "report/outline.h"
#include "story/model.h"
#include "support/test_support.h"
#include "report/report.h"

namespace {

feedback::SignalEntry entry(std::string id, std::string kind, std::vector<std::string> targets) {
    feedback::SignalEntry e;
    e.signalId = std::move(id);
    e.state = "detected";
    e.severity = "high";
    e.domain = "pacing";
    e.scope = story::Scope{std::move(kind), std::move(targets), true};
    e.message = "m";
    e.eventCount = 2;
    return e;
}

TEST(FromIndex, PlacesEachSignalUnderItsFirstSceneInStoryOrder) {
    report::StoryOutline st;
    for (const char* id : {"s1", "s2", "s3", "s2"})  // a repeated id keeps its first place
        st.scenes.push_back({id, std::string("INT. ") + id});
    // Names s3 before s2, but s2 comes earlier in the story, so the signal must land under s2.
    const auto a = entry("A", "scene", {"s3", "s2"});
    // The first target is not in the story; s1 is, so it wins over the unknown scene named ahead
    // of it.
    const auto b = entry("B", "scene", {"ghost", "s1"});
    const auto c = entry("C", "character", {"s1"});
    const auto d = entry("D", "scene", {"other-ghost"});
    // The statistics are set by hand, independently of the four entries, so the severity check
    // below sees values carried over from the index.
    feedback::FeedbackState index;
    index.statistics.total = 4;
    index.statistics.bySeverity = {{"high", 4}};

    auto data = report::fromIndex(index, {&a, &b, &c, &d}, &st, "Proj");
    // Three distinct story ids (the second s2 adds nothing) plus the two unknown ones make five.
    ASSERT_EQ(data.scenes.size(), 5u);
    EXPECT_EQ(data.scenes[0].title, "INT. s1");
    EXPECT_EQ(data.scenes[2].id, "s3");
    EXPECT_EQ(data.scenes[3].id, "ghost");      // scenes the story lacks follow, in the order named
    EXPECT_EQ(data.scenes[4].id, "other-ghost");
    ASSERT_EQ(data.signals.size(), 4u);
    EXPECT_EQ(data.signals[0].scene, "s2");
    EXPECT_EQ(data.signals[1].scene, "s1");
    EXPECT_EQ(data.signals[2].scene, "");  // not a scene scope
    EXPECT_EQ(data.signals[3].scene, "other-ghost");
    // Numbers follow the position in the list passed in and start at 1, so the fourth entry gets
    // 4.
    EXPECT_EQ(data.signals[3].number, 4);
    EXPECT_EQ(data.projectName, "Proj");
    ASSERT_EQ(data.bySeverity.size(), 1u);
    EXPECT_EQ(data.bySeverity[0].name, "high");

    // Without a story the scenes follow the signals.
    auto loose = report::fromIndex(index, {&a, &b}, nullptr, "Proj");
    // Targets in the order named: s3 and s2 from the first entry, then ghost and s1 from the
    // second. With no story order to consult, each signal goes under its own first target, so the
    // first moves from s2 to s3.
    ASSERT_EQ(loose.scenes.size(), 4u);
    EXPECT_EQ(loose.scenes[0].id, "s3");
    EXPECT_EQ(loose.signals[0].scene, "s3");
    EXPECT_EQ(loose.signals[1].scene, "ghost");
}

// The outline reads what the full story reader reads, for every form a story
// file takes, and fails with its words where it fails.
TEST(ReadStoryOutline, AgreesWithTheStoryReader) {
    const struct {
        const char* name;
        std::string doc;
    } cases[] = {
        {"nested story",
         R"({"schemaVersion":"1.0.0","story":{"id":"x","title":"Le Café","scenes":[
              {"id":"s1","slugline":"INT. A","elements":[{"id":"e","type":"action","text":"t","order":1}]},
              {"ID":"s2","Title":"Titled only","SLUGLINE":null},
              null,
              {"id":"s3","slugline":"","title":"Empty slugline"}],
            "characters":[{"id":"c","name":"n"}]}})"},
        {"bare story", R"({"id":"x","title":"Bare","scenes":[{"id":"b1","slugline":"EXT. B"}]})"},
        {"nested without scenes keeps its title", R"({"story":{"title":"T","characters":[{"id":"c"}]},"scenes":[{"id":"z"}]})"},
        {"empty nested story falls back to the bare form", R"({"story":{"title":"T"},"title":"U","scenes":[{"id":"z"}]})"},
        {"later duplicate wins", R"({"story":{"scenes":[{"id":"a"}]},"Story":{"scenes":[{"id":"b","id":"c"}]}})"},
        {"null document", "null"},
        {"escapes", R"({"story":{"scenes":[{"id":"s\u00e9\n","slugline":"\"Q\" \\ \ud83c\udfac"}]}})"},
        {"invalid UTF-8", "{\"story\":{\"title\":\"bad \xff byte\",\"scenes\":[{\"id\":\"s\xc3(\"}]}}"},
        {"not JSON", "{not json"},
        {"cut short", R"({"story":{"scenes":[{"id":"s1")"},
        {"scenes of the wrong type", R"({"story":{"scenes":5}})"},
        {"scene id of the wrong type", R"({"story":{"scenes":[{"id":7}]}})"},
        {"array document", "[1,2]"},
        {"empty file", ""},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "story.json";
        testsupport::writeFile(path, c.doc);
        auto outline = report::ReadStoryOutline(path);
        auto full = story::Parse(path);
        // The message is built only on a mismatch, when exactly one side holds an error; the
        // conditional picks that side.
        ASSERT_EQ(outline.has_value(), full.has_value()) << (full ? outline.error().message() : full.error().message());
        if (!full) {
            EXPECT_EQ(outline.error().message(), full.error().message());
            continue;
        }
        EXPECT_EQ(outline->title, full->story.title);
        // Must stop the test on a mismatch, because the loop indexes both lists by the outline's
        // size.
        ASSERT_EQ(outline->scenes.size(), full->story.scenes.size());
        for (std::size_t i = 0; i < outline->scenes.size(); ++i) {
            EXPECT_EQ(outline->scenes[i].id, full->story.scenes[i].id) << i;
            // The outline stores a ready title while the full model works it out on request, so
            // the null and empty sluglines above test that both fall back alike.
            EXPECT_EQ(outline->scenes[i].title, full->story.scenes[i].DisplayTitle()) << i;
        }
    }
    auto missing = report::ReadStoryOutline(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), story::Parse(dir / "none.json").error().message());
}

TEST(WritePdf, StreamsAPdfAndStopsWhenTheSinkFails) {
    report::ReportData d;
    d.projectName = "P";
    d.generatedAt = "2024-03-05T08:00:00Z";
    d.scenes = {{"s1", "INT. KITCHEN"}};
    // Odd indexes go under s1 and even ones under no scene, so both kinds of listing are rendered,
    // 100 signals each.
    for (int i = 0; i < 200; ++i)
        d.signals.push_back({i + 1, "ID" + std::to_string(i), "detected", "high", "pacing", "A message", "t", "t", 1,
                             "scene", i % 2 ? "s1" : "", ""});
    std::string pdf;
    auto ok = report::WritePdf(d, [&](std::string_view chunk) {
        pdf += chunk;
        return true;
    });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(pdf.starts_with("%PDF-"));
    // Header at the start and end marker present: the joined chunks cover the document from its
    // beginning to its trailer.
    EXPECT_NE(pdf.rfind("%%EOF"), std::string::npos);

    std::size_t calls = 0;
    // Accepts two chunks and refuses the third, so the rendering has to reach the sink at least
    // three times for this failure to occur.
    auto failed = report::WritePdf(d, [&](std::string_view) { return ++calls < 3; });
    ASSERT_FALSE(failed);
    // Only the prefix is fixed; the rest is cairo's own status text.
    EXPECT_TRUE(failed.error().message().starts_with("failed to write PDF: ")) << failed.error().message();
}

}  // namespace
