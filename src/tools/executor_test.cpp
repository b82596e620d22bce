/*
 * Checks the parameter readers, the argv builders and the executor that starts the outside tool.
 * The builder tests are mostly tables compared as whole argv vectors, so they pin the order as
 * well as the content, and they start no process. The Execute tests run a fake tool as a child and
 * steer it through FAKE_ZT_ variables in extraEnv. Each assignment to extraEnv replaces the whole
 * map, so a setting from one step does not leak into the next.
 */
#include "tools/executor.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/process.h"
#include "core/value.h"
#include "support/test_support.h"
#include "support/tool_fakes.h"

namespace {

using core::Map;
using core::Value;
using Args = std::vector<std::string>;

using testsupport::fakeTool;

// Returns the project root, not the story file, because that is what the tool takes as its project
// path. The ids matter: the run over all scenes further down expects a result file named after s2.
std::string projectWithStory(const testsupport::TempDir& dir) {
    testsupport::writeFile(dir / "proj/story/story.json",
                           R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T","scenes":[{"id":"s1"},{"id":"s2"}],)"
                           R"("characters":[{"id":"c1"}],"locations":[{"id":"l1"}]}})");
    return dir / "proj";
}

// The defaults are chosen to differ from what a failed reading gives. With -1 as the default, the
// unreadable string "x1" yields 0, while a boolean, a missing key and an absent map yield -1, so
// the two outcomes cannot be confused.
TEST(Params, StringAndFloat) {
    Map p{{"s", Value("  hi ")}, {"blank", Value("   ")}, {"n", Value(3)}, {"f", Value(2.5)},
          {"fs", Value("1.25")}, {"bad", Value("x1")}, {"b", Value(true)}, {"lit", Value::NumberLiteral("7")}};
    EXPECT_EQ(tools::stringParam(p, "s", "d"), "hi");
    EXPECT_EQ(tools::stringParam(p, "blank", "d"), "d");
    EXPECT_EQ(tools::stringParam(p, "n", "d"), "d");
    EXPECT_EQ(tools::stringParam(nullptr, "s", "d"), "d");
    EXPECT_EQ(tools::floatParam(p, "n", -1), 3);
    EXPECT_EQ(tools::floatParam(p, "f", -1), 2.5);
    EXPECT_EQ(tools::floatParam(p, "fs", -1), 1.25);
    EXPECT_EQ(tools::floatParam(p, "bad", -1), 0);
    EXPECT_EQ(tools::floatParam(p, "b", -1), -1);
    EXPECT_EQ(tools::floatParam(p, "lit", -1), 7);
    EXPECT_EQ(tools::floatParam(p, "missing", -1), -1);
    EXPECT_EQ(tools::floatParam(nullptr, "n", -1), -1);
}

// Options are expected in key order, not in the order written here: float, int, on, text. The
// entries off, none and empty leave no trace, and on leaves its flag alone. The text "a b" stays
// one argument, so no quoting is involved.
TEST(BuildArgs, OrderAndOptionValues) {
    tools::CommandParams p;
    p.subcommand = "parser";
    p.operation = "parse";
    p.projectPath = "/p";
    p.args = {"in.fountain"};
    p.jsonOutput = true;
    p.options = Map{{"on", Value(true)}, {"off", Value(false)}, {"none", Value()}, {"empty", Value("")},
                    {"int", Value(-3)}, {"float", Value(0.5)}, {"text", Value("a b")}};
    auto a = tools::buildArgs(p);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (Args{"parser", "parse", "--json", "--float", "0.5", "--int", "-3", "--on", "--text", "a b",
                        "in.fountain", "/p"}));
    // The operation is still set while the subcommand is empty, and the subcommand is filled again
    // before the operation is cleared, so each message has a single cause.
    p.subcommand.clear();
    EXPECT_EQ(tools::buildArgs(p).error().message(), "subcommand required");
    p.subcommand = "x";
    p.operation.clear();
    EXPECT_EQ(tools::buildArgs(p).error().message(), "operation required");
}

// Pins what the builder adds or changes by itself: --save appears without being asked for, a
// request without an operation becomes analyze-screenplay, and operation names are trimmed and put
// in lower case before they are matched.
TEST(BuildArgs, BotAnalyzeCommand) {
    struct Case {
        const char* name;
        Map params;
        Args want;  // empty: expect `error`
        const char* error;
    };
    // The entries "force as text adds nothing" and "force" belong together: the string "true" must
    // not switch the flag on, only a real boolean does.
    const Case cases[] = {
        {"default", {}, {"bot", "analyze-screenplay", "--json", "--save", "/p"}, ""},
        {"capitals and spaces", {{"operation", Value("  Analyze-ALL-Scenes ")}},
         {"bot", "analyze-all-scenes", "--json", "--save", "/p"}, ""},
        {"command key", {{"command", Value("detect-characters")}}, {"bot", "detect-characters", "--json", "--save", "/p"}, ""},
        {"entityId as scene", {{"operation", Value("analyze-scene")}, {"entityId", Value("s1")}},
         {"bot", "analyze-scene", "--json", "--save", "--scene-id", "s1", "/p"}, ""},
        {"missing scene", {{"operation", Value("analyze-scene")}}, {}, "missing required param 'sceneId' for analyze-scene"},
        {"missing character", {{"operation", Value("analyze-character")}}, {},
         "missing required param 'characterId' for analyze-character"},
        {"missing location", {{"operation", Value("analyze-location")}}, {},
         "missing required param 'locationId' for analyze-location"},
        {"unsupported", {{"operation", Value("delete-all")}}, {}, "unsupported analyze operation 'delete-all'"},
        {"force as text adds nothing",
         {{"force", Value("true")}, {"verbose", Value(true)}, {"provider", Value("anth")}, {"apiKey", Value("k")}},
         {"bot", "analyze-screenplay", "--json", "--api-key", "k", "--provider", "anth", "--save", "--verbose", "/p"}, ""},
        {"force", {{"force", Value(true)}}, {"bot", "analyze-screenplay", "--json", "--force", "--save", "/p"}, ""},
    };
    for (const auto& c : cases) {
        // The trace names the case in a failure message. It is needed because the assertions below
        // are shared by the whole table and their line tells nothing about the entry.
        SCOPED_TRACE(c.name);
        auto a = tools::BuildBotAnalyzeCommand("/p", c.params);
        // An empty want can stand for failure because a successful argv has at least the
        // subcommand in it. The ASSERT checks leave the whole test, so after the first case with
        // the wrong outcome the later ones do not run.
        if (c.want.empty()) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message(), c.error);
        } else {
            ASSERT_TRUE(a) << a.error().message();
            EXPECT_EQ(*a, c.want);
        }
    }
}

// The query selector or entity type travels as a positional argument behind the options, and the
// project path stays last. Both sceneId and entityId come out as --id. Parameters an operation has
// no use for are dropped: "type" counts for an entities query but not for relationships, and
// ingest ignores "anything".
TEST(BuildArgs, GraphCommand) {
    struct Case {
        const char* op;
        Map params;
        Args want;
        const char* error;
    };
    // The keys go in as b, a and are expected back as {"a":"x","b":1}: the map is encoded in key
    // order, which keeps the argv the same from run to run.
    Map data{{"b", Value(1)}, {"a", Value("x")}};
    // A list given as data must fail with the same message as no data at all, since write takes
    // only an object there.
    const Case cases[] = {
        {"query", {}, {"graph", "query", "--json", "entities", "/p"}, ""},
        {"query", {{"type", Value("scene")}}, {"graph", "query", "--json", "--type", "scene", "entities", "/p"}, ""},
        {"query", {{"subcommand", Value("scene")}}, {}, "missing required param 'sceneId' for graph query scene"},
        {"query", {{"subcommand", Value("scene")}, {"sceneId", Value("s1")}},
         {"graph", "query", "--json", "--id", "s1", "scene", "/p"}, ""},
        {"query", {{"subcommand", Value("relationships")}, {"type", Value("x")}},
         {"graph", "query", "--json", "relationships", "/p"}, ""},
        {"write", {{"entityType", Value("scene")}, {"data", Value(data)}},
         {"graph", "write", "--json", "scene", R"({"a":"x","b":1})", "/p"}, ""},
        {"write", {{"entityType", Value("scene")}, {"data", Value(core::List{Value(1)})}}, {},
         "missing required param 'data' for write"},
        {"write", {{"data", Value(data)}}, {}, "missing required param 'entityType' for write"},
        {"update", {{"entityType", Value("scene")}, {"data", Value(data)}}, {}, "missing required param 'entityId' for update"},
        {"update", {{"entityType", Value("scene")}, {"entityId", Value("s1")}, {"data", Value(data)}},
         {"graph", "update", "--json", "--id", "s1", "scene", R"({"a":"x","b":1})", "/p"}, ""},
        {"delete", {{"entityType", Value("scene")}, {"entityId", Value("s1")}},
         {"graph", "delete", "--json", "--id", "s1", "scene", "/p"}, ""},
        {"delete", {{"entityType", Value("scene")}}, {}, "missing required param 'entityId' for delete"},
        {"ingest", {{"anything", Value(1)}}, {"graph", "ingest", "--json", "/p"}, ""},
        {"", {}, {}, "operation required"},
    };
    for (const auto& c : cases) {
        // Many entries share an operation, so the expected error is added to tell them apart.
        // Successful entries of one operation still read alike in the trace.
        SCOPED_TRACE(std::string(c.op) + " " + c.error);
        auto a = tools::BuildGraphCommand("/p", c.op, c.params);
        if (c.want.empty()) {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().message(), c.error);
        } else {
            ASSERT_TRUE(a) << a.error().message();
            EXPECT_EQ(*a, c.want);
        }
    }
}

// The key can arrive in two forms, as the argument after the flag or joined to it by an equals
// sign, and both must be hidden. In the first form only the one argument after the flag is
// replaced, so --json survives.
TEST(BuildArgs, MaskedCommandLineHidesTheKey) {
    EXPECT_EQ(tools::MaskedCommandLine("zt", {"bot", "--api-key", "sk-secret", "--json"}),
              "zt bot --api-key [REDACTED] --json");
    EXPECT_EQ(tools::MaskedCommandLine("zt", {"--api-key=sk-secret"}), "zt --api-key=[REDACTED]");
}

// Takes one executor through a good run, a non-zero exit, bad output and a request that cannot be
// built, with a second executor for the missing program. Each step checks which of result and
// error is set.
TEST(Execute, OutputStreamsAndJson) {
    testsupport::TempDir dir;
    const std::string project = projectWithStory(dir);
    tools::ZarnoToolsExecutor ex(fakeTool());
    auto ctx = core::Context::background();

    // Progress lines on standard error never spoil the JSON on standard output.
    tools::CommandParams p{"bot", "analyze-all-scenes", project, {}, Map{{"save", Value(true)}}, true};
    // The callback receives views, so each line is copied into a string of its own instead of
    // relying on the viewed text after the callback returns.
    std::vector<std::string> lines;
    auto r = ex.Execute(ctx, p, tools::ExecuteOptions{[&](std::string_view l) { lines.emplace_back(l); }});
    ASSERT_TRUE(r) << r.error->message();
    EXPECT_EQ(r.result->exitCode, 0);
    EXPECT_FALSE(r.result->err.empty());
    EXPECT_EQ(lines.size(), 2u);
    // This has to be an ASSERT, because the next check dereferences jsonData.
    ASSERT_TRUE(r.result->jsonData);
    EXPECT_EQ(*r.result->jsonData->asMap()->at("scopeKind").asString(), "scene");
    EXPECT_TRUE(testsupport::readFile(project + "/analysis/scene/s2.json").size() > 0);

    // Empty output: no JSON, no error. Text that is not JSON: the result and the error.
    ex.extraEnv = {{"FAKE_ZT_STDOUT", ""}, {"FAKE_ZT_EXIT", "4"}};
    // The truth value of an ExecuteResult looks only at the error, so exit code 4 still passes as
    // success here. Callers that care about the status must read exitCode themselves.
    r = ex.Execute(ctx, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.result->exitCode, 4);
    EXPECT_FALSE(r.result->jsonData);
    ex.extraEnv = {{"FAKE_ZT_STDOUT", "not json"}};
    r = ex.Execute(ctx, p);
    ASSERT_FALSE(r);
    // The result must be there before out is read. It keeps the raw text, so a caller can still
    // show what the tool printed when decoding failed.
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->out, "not json");
    EXPECT_TRUE(r.error->message().starts_with("failed to parse JSON output: ")) << r.error->message();

    // A missing program: the error and no result.
    tools::ZarnoToolsExecutor missing(dir / "no-such-tool");
    // The request is the same as before and its argv can be built, so the failure comes from
    // starting the program.
    r = missing.Execute(ctx, p);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.error->message().starts_with("failed to execute command: ")) << r.error->message();

    // A builder error starts nothing.
    r = ex.Execute(ctx, tools::CommandParams{});
    EXPECT_EQ(r.error->message(), "subcommand required");
}

// The fake is asked for 8 MiB against a cap of 1 MiB, so the limit is passed long before the flood
// ends. JSON is asked for too, yet the error must be the one about the cap and not one about
// decoding.
TEST(Execute, OutputCapStopsTheTool) {
    testsupport::TempDir dir;
    tools::ZarnoToolsExecutor ex(fakeTool());
    ex.maxOutput = 1 << 20;
    ex.extraEnv = {{"FAKE_ZT_FLOOD", std::to_string(8 << 20)}};
    auto r = ex.Execute(core::Context::background(), tools::CommandParams{"graph", "query", projectWithStory(dir), {}, {}, true});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.result);
    // The message gives the cap in MiB, so this text depends on the value set above: 1 << 20 bytes
    // reads as 1 MiB.
    EXPECT_EQ(r.error->message(), "failed to execute command: output of " + fakeTool() + " exceeded 1 MiB; the tool was stopped");
}

// An exit code of -1 keeps a death by signal apart from real exit statuses, which are not
// negative. The assertion is on the result alone, so this test does not settle whether an error
// comes with it.
TEST(Execute, KilledToolReportsTheSignal) {
    testsupport::TempDir dir;
    tools::ZarnoToolsExecutor ex(fakeTool());
    ex.extraEnv = {{"FAKE_ZT_SIGNAL", "9"}};
    auto r = ex.Execute(core::Context::background(), tools::CommandParams{"graph", "ingest", projectWithStory(dir), {}, {}, true});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.result->exitCode, -1);
    EXPECT_EQ(r.result->termSignal, 9);
}

// The variable is changed for the whole test process, so the order counts: both checks that need
// it come before it is unset, and the fallback is tested after.
TEST(DefaultToolsPath, EnvironmentFirst) {
    ::setenv("ZARNO_TOOLS_PATH", "/opt/zt", 1);
    EXPECT_EQ(tools::DefaultToolsPath(), "/opt/zt");
    // The accessor only returns a stored field, so this shows that an empty path is resolved when
    // the executor is constructed, not when it runs.
    EXPECT_EQ(tools::ZarnoToolsExecutor().binaryPath(), "/opt/zt");
    ::unsetenv("ZARNO_TOOLS_PATH");
    // Then the program beside this one (the build puts the real zarno-tools
    // beside the test program), else a lookup on PATH.
    const std::string beside = std::string(ZARNO_BINARY_DIR) + "/src/zarno-tools";
    // Decides which answer to expect below. A test program run from another directory, or a build
    // without the tool, must get the bare name.
    const bool besideThis = std::filesystem::path(*core::executablePath()).parent_path() == std::string(ZARNO_BINARY_DIR) + "/src";
    EXPECT_EQ(tools::DefaultToolsPath(), besideThis && std::filesystem::exists(beside) ? beside : "zarno-tools");
}

}  // namespace
