// The daemon's parser and graph methods driving the real zarno-tools.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs one session of requests against a daemon process, from parsing a screenplay to writing into
// its graph. Each call sends a request and reads response lines until one carries its id, dropping
// the others; it returns null when no line arrives in time or 50 lines have passed. The order of
// the steps matters: ingest needs the parsed story, the scene query needs the ingest, and the last
// query reads back the theme written just before it.
json call(DaemonProcess& d, int id, const std::string& method, const json& params) {
    d.send(request(id, method, params.dump()));
    for (int i = 0; i < 50; ++i) {
        // The 60 seconds apply to each line, not to the call as a whole.
        auto line = d.out().nextContaining("\"type\":\"res\"", 60s);
        if (!line) break;
        auto r = json::parse(*line);
        if (r["id"] == id) return r;
    }
    return json();
}

TEST(Daemon, ParseIngestAndQueryWithTheRealTool) {
    DaemonProject p;
    DaemonProcess d(p, {"--zarno-tools-path", testsupport::toolsProgramPath(), "--run-on-start=false"});
    const std::string root = p.root();
    auto parsed = call(d, 1, "oru.parser.parse",
                       {{"projectPath", root}, {"inputFile", sourcePath("examples/the-night-ferry.fountain")}, {"wait", true}});
    ASSERT_FALSE(parsed.is_null()) << d.err().all();
    // Comes after the null check, so a daemon that never answers fails the test and is not
    // skipped.
    if (parsed["ok"] == false && parsed["error"]["code"] == "METHOD_NOT_FOUND") GTEST_SKIP() << "daemon without parser methods";
    ASSERT_EQ(parsed["ok"], true) << parsed.dump();
    EXPECT_EQ(parsed["result"]["exitCode"], 0);

    auto ingested = call(d, 2, "oru.graph.ingest", {{"projectPath", root}, {"wait", true}});
    ASSERT_EQ(ingested["ok"], true) << ingested.dump();
    EXPECT_EQ(ingested["result"]["exitCode"], 0);

    auto scene = call(d, 3, "oru.graph.query", {{"projectPath", root}, {"subcommand", "scene"}, {"sceneId", "scene-3"}});
    ASSERT_EQ(scene["ok"], true) << scene.dump();
    EXPECT_EQ(scene["result"]["data"]["scene"]["id"], "scene-3");
    // The neighbour shows that the graph kept the story's scene order, not just the scenes.
    EXPECT_EQ(scene["result"]["data"]["previous"], "scene-2");

    auto cast = call(d, 4, "oru.parser.query", {{"projectPath", root}, {"queryType", "characters"}, {"sortBy", "name"}});
    ASSERT_EQ(cast["ok"], true) << cast.dump();
    EXPECT_EQ(cast["result"]["characters"].size(), 5u);
    EXPECT_EQ(cast["result"]["characters"][0]["name"], "Desmond");

    auto written = call(d, 5, "oru.graph.write", {{"projectPath", root}, {"entityType", "theme"}, {"data", {{"id", "theme-tide"}, {"name", "Tide"}}}});
    EXPECT_EQ(written["ok"], true) << written.dump();
    // A separate request confirms that the theme was stored, beyond the write's own reply.
    auto themes = call(d, 6, "oru.graph.query", {{"projectPath", root}, {"subcommand", "entities"}, {"type", "theme"}});
    EXPECT_EQ(themes["result"]["data"]["entities"][0]["id"], "theme-tide");
    d.signal(SIGTERM);
    d.wait(10s);
}

}  // namespace
