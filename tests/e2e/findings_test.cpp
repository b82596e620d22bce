// Findings that are no longer current, end to end: a story analysed, edited
// (one scene removed, one renamed) and analysed again; the listings and the
// reports show the old findings apart, and the log keeps every record.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using nlohmann::json;
using testsupport::readFile;
using testsupport::writeFile;

// Two short scenes (each a "very short" pacing finding quoting its heading).
std::string story(const std::string& firstHeading, bool withShed) {
    // The parameters are the two edits: a new heading for scene s1, which keeps its id, and the
    // presence of scene s2.
    json scenes = json::array();
    // The extra braces around the element make "elements" an array holding one object rather than
    // an object.
    scenes.push_back({{"id", "s1"}, {"index", 1}, {"slugline", firstHeading}, {"type", "scene"}, {"lineCount", 2},
                      {"elements", {{{"id", "e1"}, {"type", "action"}, {"text", "Rain."}, {"order", 1}}}}});
    if (withShed)
        scenes.push_back({{"id", "s2"}, {"index", 2}, {"slugline", "EXT. SHED - NIGHT"}, {"type", "scene"},
                          {"lineCount", 2},
                          {"elements", {{{"id", "e2"}, {"type", "action"}, {"text", "Wind."}, {"order", 1}}}}});
    return json({{"schemaVersion", "1.0.0"},
                 {"story", {{"id", "t"}, {"title", "T"}, {"scenes", scenes}, {"characters", json::array()},
                            {"locations", json::array()}}}})
        .dump();
}

// Builds the edited project on construction, so each test starts from its own finished history.
// The project begins without a signals log, so the log holds only what the two analyses record.
struct Edited {
    inspectfixture::Project p{false};
    Edited() {
        // The order matters: the first analysis must see both scenes so that their findings are
        // logged before the edit takes them away.
        writeFile(p.path("story/story.json"), story("INT. BARN - DAY", true));
        auto first = p.run({"analyze", "--full"});
        EXPECT_EQ(first.exitCode, 0) << first.err;
        // The old findings lose their ground in two ways: s2 is gone from the story, while s1
        // still exists under another heading. The listing gives a different reason for each.
        writeFile(p.path("story/story.json"), story("INT. BARN - LATE NIGHT", false));
        auto second = p.run({"analyze", "--full"});
        EXPECT_EQ(second.exitCode, 0) << second.err;
    }
    // The logged id of a finding whose message has `text`.
    std::string loggedId(const std::string& text) {
        // Searches the signals export, which has to include the old findings too, and returns the
        // first match or an empty string when no message has the text.
        auto list = json::parse(p.run({"export", "signals"}).out)["signals"];
        for (const auto& e : list)
            if (e["message"].get<std::string>().find(text) != std::string::npos) return e["signalId"];
        return "";
    }
};

TEST(NoLongerDetected, ListingsShowOldFindingsApart) {
    Edited x;
    const std::string shed = x.loggedId("EXT. SHED"), barn = x.loggedId("INT. BARN - DAY"),
                      now = x.loggedId("LATE NIGHT");
    // Stops here if an id is missing, because searching for an empty string succeeds at position 0
    // and would make the position checks below meaningless.
    ASSERT_FALSE(shed.empty() || barn.empty() || now.empty());

    auto text = x.p.run({"signals", "list"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // The position of this heading divides the output: current findings must come before it, old
    // ones after it.
    const auto apart = text.out.find("\nNo longer detected (");
    ASSERT_NE(apart, std::string::npos) << text.out;
    // A missing id fails here as well, since npos is larger than any position.
    EXPECT_LT(text.out.find(now), apart);
    // find gives the first occurrence, so the old id must not appear among the current findings
    // above the heading.
    EXPECT_GT(text.out.find(shed), apart);
    EXPECT_GT(text.out.find(barn), apart);
    // The shed finding is explained by its missing scene; the next check covers the barn finding,
    // whose scene remains but which the latest full analysis did not report.
    EXPECT_NE(text.out.find("     Why: scene s2 is no longer in the story\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("     Why: not found by the whole-story analysis of "), std::string::npos) << text.out;

    // The JSON listing keeps its form and leaves them out.
    auto listed = json::parse(x.p.run({"signals", "list", "--format", "json"}).out)["data"];
    std::vector<std::string> ids;
    for (const auto& e : listed["signals"]) ids.push_back(e["signalId"]);
    // The count must match the entries listed, so the old findings are left out of both.
    EXPECT_EQ(listed["count"], ids.size());
    EXPECT_NE(std::find(ids.begin(), ids.end(), now), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), shed), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), barn), ids.end());

    auto stats = x.p.run({"signals", "stats"});
    // The total comes from the JSON listing, not a fixed number. With one id the text must hold
    // "Total signals: 1" directly followed by the line for the old findings.
    EXPECT_NE(stats.out.find(fmt::format("  Total signals: {}\n  No longer detected: ", ids.size())), std::string::npos)
        << stats.out;
    EXPECT_NE(x.p.run({"signals", "show", shed}).out.find("  No longer detected: scene s2 is no longer in the story\n"),
              std::string::npos);

    // Resolving one puts it back among the (closed) signals; the log only grew.
    const auto logBefore = readFile(x.p.path(".zarno/signals.jsonl"));
    // The log is read before and after; the earlier text being an unchanged prefix shows that
    // resolving rewrote no existing record.
    ASSERT_EQ(x.p.run({"signal", "resolve", shed}).exitCode, 0);
    const auto logAfter = readFile(x.p.path(".zarno/signals.jsonl"));
    EXPECT_TRUE(logAfter.starts_with(logBefore));
    // With the state filter the resolved shed finding is listed normally, and the separate section
    // must not appear.
    text = x.p.run({"signals", "list", "--state", "resolved"});
    EXPECT_NE(text.out.find(shed), std::string::npos);
    EXPECT_EQ(text.out.find("No longer detected"), std::string::npos) << text.out;
}

TEST(NoLongerDetected, ReportsCountOnlyCurrentFindings) {
    Edited x;
    auto md = x.p.run({"export", "report"});
    ASSERT_EQ(md.exitCode, 0) << md.err;
    const auto apart = md.out.find("## No Longer Detected\n\n");
    ASSERT_NE(apart, std::string::npos) << md.out;
    // Searching from `apart` makes sure the reason stands in the section itself and not somewhere
    // earlier in the report.
    EXPECT_NE(md.out.find("- **No Longer Detected**: scene s2 is no longer in the story\n", apart), std::string::npos);
    // Taking the expected total from the listing ties the report to it and keeps the test
    // independent of how many findings the analysis yields.
    auto current = json::parse(x.p.run({"signals", "list", "--format", "json"}).out)["data"]["count"].get<int>();
    EXPECT_NE(md.out.find(fmt::format("**Total Signals**: {}\n", current)), std::string::npos) << md.out;
    // The first occurrence in the whole report must equal the first one after the heading, so no
    // earlier mention exists.
    EXPECT_EQ(md.out.find("EXT. SHED"), md.out.find("EXT. SHED", apart));  // only in the apart section

    auto pdf = x.p.run({"export", "report", "--format", "pdf", "--out", x.p.path("r.pdf")});
    ASSERT_EQ(pdf.exitCode, 0) << pdf.err;
    // The final "-" makes pdftotext write to standard output, where the text can be searched.
    auto read = testsupport::run({"/usr/bin/pdftotext", "-enc", "UTF-8", x.p.path("r.pdf"), "-"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // One scene in the chart (no phantom for the removed one), the old findings apart.
    std::string squashed;
    // Spacing and line breaks in extracted PDF text depend on the layout, so whitespace is dropped
    // before matching: "1 scenes in story order" becomes "1scenesinstoryorder".
    std::copy_if(read.out.begin(), read.out.end(), std::back_inserter(squashed), [](char c) { return !std::isspace(c); });
    EXPECT_NE(squashed.find("1scenesinstoryorder"), std::string::npos) << read.out;
    // The section order is checked on the unsquashed text, so both positions refer to the same
    // string.
    const auto pdfApart = read.out.find("No Longer Detected");
    ASSERT_NE(pdfApart, std::string::npos) << read.out;
    EXPECT_GT(read.out.find("EXT. SHED"), pdfApart);
}

}  // namespace
