// Our side of the tool contract against the real program: the executor's
// command builders and Execute, run on the bundled example.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_support.h"
#include "tools/executor.h"

namespace {

const core::Map* object(const tools::CommandResult& r) { return r.jsonData ? r.jsonData->asMap() : nullptr; }

TEST(Executor, ParseIngestQueryAndAnalyseThroughTheExecutor) {
    testsupport::TempDir d;
    const std::string proj = d / "project";
    const tools::ZarnoToolsExecutor exec(testsupport::toolsProgramPath());
    auto ctx = core::Context::background();

    // The parse job's request.
    tools::CommandParams parse{"parser", "parse", proj, {testsupport::sourcePath("examples/the-night-ferry.fountain")},
                               core::Map{{"format", core::Value("fountain")}, {"no-consolidate", core::Value(false)}}, true};
    auto parsed = exec.Execute(ctx, parse);
    ASSERT_TRUE(parsed) << parsed.error->message();
    ASSERT_EQ(parsed.result->exitCode, 0) << parsed.result->err;
    const core::Map* p = object(*parsed.result);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(core::StringAt(*p, "storyId"), "story-the-night-ferry");
    for (auto key : {"sceneCount", "characterCount", "locationCount", "segmentCount"}) EXPECT_TRUE(p->count(key)) << key;

    // The ingest job's request.
    auto ingestParams = tools::GraphParams(proj, "ingest", {});
    ASSERT_TRUE(ingestParams);
    auto ingested = exec.Execute(ctx, *ingestParams);
    ASSERT_TRUE(ingested);
    ASSERT_EQ(ingested.result->exitCode, 0);
    for (auto key : {"nodesCreated", "edgesCreated", "durationMs"}) EXPECT_TRUE(object(*ingested.result)->count(key)) << key;

    // A graph query of one scene, as the daemon builds it.
    auto query = tools::GraphParams(proj, "query", core::Map{{"subcommand", core::Value("scene")}, {"sceneId", core::Value("scene-2")}});
    ASSERT_TRUE(query);
    auto scene = exec.Execute(ctx, *query);
    ASSERT_TRUE(scene);
    ASSERT_EQ(scene.result->exitCode, 0) << scene.result->err;
    EXPECT_EQ(core::StringAt(*object(*scene.result)->at("scene").asMap(), "id"), "scene-2");

    // The node executor's "validate" and "load-entities" command lines.
    auto scenes = exec.Run(ctx, {"parser", "query", "--format", "json", "--type", "scenes", proj}, true);
    ASSERT_TRUE(scenes);
    EXPECT_EQ(object(*scenes.result)->at("scenes").asList()->size(), 12u);
    auto locations = exec.Run(ctx, {"parser", "query", "--format", "json", "--type", "locations", proj}, true);
    ASSERT_TRUE(locations);
    EXPECT_EQ(core::StringAt(*object(*locations.result)->at("locations").asList()->at(0).asMap(), "id"), "loc-north-quay");

    // The start-up analysis job: `bot analyze-screenplay --json --save <project>`, and the
    // node executor's single-entity analysis, which must leave the entity's file.
    auto bot = tools::BotAnalyzeParams(proj, {});
    ASSERT_TRUE(bot);
    auto analysed = exec.Execute(ctx, *bot);
    ASSERT_TRUE(analysed) << analysed.error->message();
    ASSERT_EQ(analysed.result->exitCode, 0) << analysed.result->err;
    EXPECT_TRUE(object(*analysed.result)->count("signalsEmitted"));
    EXPECT_TRUE(core::isRegularFile(proj + "/analysis/scene/scene-12.json"));
    auto entity = exec.Run(ctx, {"bot", "analyze-location", "--json", "--save", "--log-format", "json", "--force", proj, "loc-skerry-rocks"}, true);
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity.result->exitCode, 0);
    EXPECT_TRUE(core::isRegularFile(proj + "/analysis/location/loc-skerry-rocks.json"));

    // The unknown-node probe.
    auto version = exec.Run(ctx, {"--version"}, false);
    ASSERT_TRUE(version);
    EXPECT_EQ(version.result->exitCode, 0);
}

}  // namespace
