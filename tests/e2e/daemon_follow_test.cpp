// `zarno-oru daemon --follow-script` end to end with the real zarno-tools: an
// edit of the writer's script is parsed into the project and analysed once,
// and the findings the edit made obsolete are no longer shown as current.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

const char* kFollowedScript =
    "Title: Follow\n\n"
    "INT. KITCHEN - NIGHT\n\nAda pours tea.\n\nADA\nIt's late.\n\nBEN\nIt's early.\n\n"
    "EXT. GARDEN - DAY\n\nBen digs.\n";

TEST(DaemonFollow, AnEditOfTheScriptIsParsedThenAnalysedOnce) {
    DaemonProject p;
    const std::string script = p.tmp() + "/draft.fountain";
    writeFile(script, kFollowedScript);
    auto parsed = run({toolsProgramPath(), "parser", "parse", script, p.root()});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    ASSERT_EQ(run({programPath(), "analyze", "--project", p.root()}, "", {{"HOME", p.home()}}).exitCode, 0);

    DaemonProcess d(p, {"--follow-script", "--run-on-start=false", "--debounce", "200ms", "--poll", "50ms",
                        "--zarno-tools-path", toolsProgramPath()});
    d.send(request(1, "oru.subscribe",
                   R"({"topics":["oru.analysis.queued","oru.parser.completed","oru.analysis.completed","oru.analysis.failed"]})"));
    ASSERT_TRUE(d.out().nextContaining(R"("id":1)", 5s)) << d.err().all();

    std::string edited = kFollowedScript;
    edited.replace(edited.find("GARDEN - DAY"), 12, "GARDEN - DUSK");
    writeFile(script, edited + "\nINT. ATTIC - DAWN\n\nDust.\n");
    std::vector<std::string> seen;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        auto line = d.out().next(500ms);
        if (!line) continue;
        auto ev = json::parse(*line);
        if (!ev.contains("topic")) continue;
        const std::string topic = ev["topic"];
        seen.push_back(topic + ":" + ev["data"].value("trigger", ""));
        if (topic == "oru.analysis.completed" || topic == "oru.analysis.failed") break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"oru.analysis.queued:script-change", "oru.parser.completed:script-change",
                                             "oru.analysis.completed:script-change"}))
        << d.err().all();
    EXPECT_NE(readFile(p.path("story/story.json")).find("INT. ATTIC - DAWN"), std::string::npos);

    // The story the parse wrote queues no second analysis.
    const auto quiet = d.out().drain(1500ms);
    for (const auto& l : quiet) EXPECT_EQ(l.find("oru.analysis.queued"), std::string::npos) << l;

    // The findings about the renamed heading are no longer current.
    auto listed = run({programPath(), "signals", "list", "--project", p.root()}, "", {{"HOME", p.home()}});
    const auto apart = listed.out.find("\nNo longer detected (");
    ASSERT_NE(apart, std::string::npos) << listed.out;
    EXPECT_GT(listed.out.find("GARDEN - DAY"), apart) << listed.out;
    EXPECT_LT(listed.out.find("GARDEN - DUSK"), apart) << listed.out;
}

TEST(DaemonFollow, RefusedWithoutAFountainScript) {
    struct Case {
        std::string sourceMap, err;
    } cases[] = {
        {"", "Error: --follow-script: the project records no script"},  // a story written by hand
        // A project from someone else naming another of the user's files.
        {R"({"version":1,"script":"/etc/hostname","copy":"text.fountain"})",
         "Error: --follow-script: /etc/hostname is not a .fountain script"},
    };
    for (const auto& c : cases) {
        DaemonProject p;
        if (!c.sourceMap.empty()) writeFile(p.path("story/source.json"), c.sourceMap);
        DaemonProcess d(p, {"--follow-script", "--zarno-tools-path", toolsProgramPath()});
        EXPECT_EQ(d.wait(10s), 2);
        EXPECT_NE(d.err().all().find(c.err), std::string::npos) << d.err().all();
    }
}

}  // namespace
