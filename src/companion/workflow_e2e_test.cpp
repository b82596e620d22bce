// The analysis workflows run by the workflow runner over the real zarno-tools.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "support/test_support.h"
#include "workflow/runner.h"

namespace {

// Runs two workflows on one project parsed from the example script, so the second starts from the
// files the first has left. Each run's status is asserted before its files are checked, because
// those checks mean nothing after a failed run.
TEST(Workflow, FullAndDeterministicAnalysisOverTheRealTool) {
    testsupport::TempDir d;
    const std::string proj = d / "ferry";
    auto parsed = testsupport::run({testsupport::toolsProgramPath(), "parser", "parse", testsupport::sourcePath("examples/the-night-ferry.fountain"), proj});
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;

    workflow::Runner runner(testsupport::toolsProgramPath(), d / "journal");
    std::vector<std::string> topics;
    // Holds topics by reference and serves both runs.
    auto emit = [&](const workflow::RunEvent& e) { topics.push_back(e.topic); };
    workflow::RunParams p;
    p.workflowId = "full-analysis";
    p.projectPath = proj;
    p.provider = "deterministic";
    p.trigger = "test";
    auto r = runner.Run(core::Context::background(), p, emit);
    ASSERT_EQ(r.status, "completed") << r.error;
    // One output file for each kind; the ids must match those the parser gives for this script.
    for (const auto& [kind, id] : {std::pair{"scene", "scene-12"}, {"character", "char-nell"}, {"location", "loc-skerry-rocks"}})
        EXPECT_TRUE(core::isRegularFile(proj + "/analysis/" + kind + "/" + id + ".json")) << kind;
    EXPECT_TRUE(core::isRegularFile(proj + "/.zarno/analysis-summary.json"));
    EXPECT_NE(std::find(topics.begin(), topics.end(), "oru.analysis.completed"), topics.end());

    // The same parameters serve again with only the workflow changed. topics keeps growing, so the
    // event check above stands before this run to concern the first one alone.
    p.workflowId = "deterministic-analysis";
    auto det = runner.Run(core::Context::background(), p, emit);
    ASSERT_EQ(det.status, "completed") << det.error;
    EXPECT_TRUE(core::isRegularFile(proj + "/.zarno/signals.jsonl"));
}

}  // namespace
