#include <gtest/gtest.h>

#include "report/build.h"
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
    story::Story st;
    for (const char* id : {"s1", "s2", "s3", "s2"}) {  // a repeated id keeps its first place
        story::Scene sc;
        sc.id = id;
        sc.slugline = std::string("INT. ") + id;
        st.scenes.push_back(sc);
    }
    st.scenes.items[1].slugline.clear();
    st.scenes.items[1].title = "Titled";
    const auto a = entry("A", "scene", {"s3", "s2"});
    const auto b = entry("B", "scene", {"ghost", "s1"});
    const auto c = entry("C", "character", {"s1"});
    const auto d = entry("D", "scene", {"other-ghost"});
    feedback::FeedbackState index;
    index.statistics.total = 4;
    index.statistics.bySeverity = {{"high", 4}};

    auto data = report::fromIndex(index, {&a, &b, &c, &d}, &st, "Proj");
    ASSERT_EQ(data.scenes.size(), 5u);
    EXPECT_EQ(data.scenes[0].title, "INT. s1");
    EXPECT_EQ(data.scenes[1].title, "Titled");  // the title when there is no slugline
    EXPECT_EQ(data.scenes[3].id, "ghost");      // scenes the story lacks follow, in the order named
    EXPECT_EQ(data.scenes[4].id, "other-ghost");
    ASSERT_EQ(data.signals.size(), 4u);
    EXPECT_EQ(data.signals[0].scene, "s2");
    EXPECT_EQ(data.signals[1].scene, "s1");
    EXPECT_EQ(data.signals[2].scene, "");  // not a scene scope
    EXPECT_EQ(data.signals[3].scene, "other-ghost");
    EXPECT_EQ(data.signals[3].number, 4);
    EXPECT_EQ(data.projectName, "Proj");
    ASSERT_EQ(data.bySeverity.size(), 1u);
    EXPECT_EQ(data.bySeverity[0].name, "high");

    // Without a story the scenes follow the signals.
    auto loose = report::fromIndex(index, {&a, &b}, nullptr, "Proj");
    ASSERT_EQ(loose.scenes.size(), 4u);
    EXPECT_EQ(loose.scenes[0].id, "s3");
    EXPECT_EQ(loose.signals[0].scene, "s3");
    EXPECT_EQ(loose.signals[1].scene, "ghost");
}

TEST(WritePdf, StreamsAPdfAndStopsWhenTheSinkFails) {
    report::ReportData d;
    d.projectName = "P";
    d.generatedAt = "2024-03-05T08:00:00Z";
    d.scenes = {{"s1", "INT. KITCHEN"}};
    for (int i = 0; i < 200; ++i)
        d.signals.push_back({i + 1, "ID" + std::to_string(i), "detected", "high", "pacing", "A message", "t", "t", 1,
                             "scene", i % 2 ? "s1" : ""});
    std::string pdf;
    auto ok = report::WritePdf(d, [&](std::string_view chunk) {
        pdf += chunk;
        return true;
    });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(pdf.starts_with("%PDF-"));
    EXPECT_NE(pdf.rfind("%%EOF"), std::string::npos);

    std::size_t calls = 0;
    auto failed = report::WritePdf(d, [&](std::string_view) { return ++calls < 3; });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to write PDF: ")) << failed.error().message();
}

}  // namespace
