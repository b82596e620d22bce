// `validate <file kind>` end to end: one record file checked, exit 0 or 2.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using testsupport::writeFile;

// Runs the `validate` command through the Project fixture and pins its exact output. Each test
// puts files into a project, runs the command, and compares exit code, standard output and
// standard error as text. The first covers the kinds of file in plain text, the second the JSON
// form, the third the ways a project and a subcommand are given. Invalid or absent records exit
// with 2 and a lone warning with 0, while usage errors exit with 1.
TEST(Validate, EachKindChecksItsFile) {
    Project p;  // a signals log with one broken line (line 3)
    writeFile(p.path(".zarno/story-state.jsonl"), "{}\n" R"({"timestamp":null,"stateHash":"x"})" "\n");
    writeFile(p.path(".zarno/feedback-state.json"),
              R"({"version":"1.0","generatedAt":"2024-03-01T10:00:00Z","signals":{},"statistics":{"total":0}})");
    std::filesystem::create_directories(p.path("analysis/sub"));
    writeFile(p.path("analysis/sub/inner.json"), "{}");
    struct Case {
        std::string kind;
        int exitCode;
        std::string out;
    } cases[] = {
        {"signals", 2, "✗ Validation failed\n  ✗ Line 3: Invalid JSON: ...\n"},
        {"story-state", 2,
         "✗ Validation failed\n  ✗ Line 1: Missing required field 'timestamp'\n"
         "  ✗ Line 1: Missing required field 'stateHash'\n"},
        {"feedback-index", 0, "✓ Validation passed\n"},
        // Only files directly in the directory count.
        {"analysis", 0, "✓ Validation passed\n  ⚠ No analysis files found\n"},
        {"events", 2, "✗ Validation failed\n  ✗ File does not exist: <root>/events.jsonl\n"},
    };
    for (const auto& c : cases) {
        auto r = p.run({"validate", c.kind});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.kind << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.kind;
        // An expected text ending in "..." is compared as a prefix. The four characters "...\n"
        // are cut off, so the wording after "Invalid JSON: " stays open.
        if (c.out.ends_with("...\n")) EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 4))) << c.kind << ": " << r.out;
        else EXPECT_EQ(r.out, c.out) << c.kind;
    }
    // A clean log reports its line count.
    writeFile(p.path(".zarno/signals.jsonl"), inspectfixture::signalsLog().substr(0, inspectfixture::signalsLog().find("{broken")));
    auto clean = p.run({"validate", "signals"});
    EXPECT_EQ(clean.exitCode, 0);
    EXPECT_EQ(clean.out, "✓ Validation passed (2 lines)\n");
}

TEST(Validate, JsonIsIndentedWithOkFollowingValidity) {
    Project p;
    std::filesystem::create_directories(p.path("analysis"));
    // A warning leaves the result valid: exit 0 and ok true, with a warnings list and no errors
    // key. The failing run below shows the reverse.
    auto warn = p.run({"validate", "analysis", "--format", "json"});
    EXPECT_EQ(warn.exitCode, 0);
    EXPECT_EQ(warn.out, "{\n  \"command\": \"validate\",\n  \"data\": {\n    \"valid\": true,\n    \"warnings\": [\n"
                        "      \"No analysis files found\"\n    ]\n  },\n  \"ok\": true\n}\n");
    auto bad = p.run({"validate", "events", "--format", "json"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.out, "{\n  \"command\": \"validate\",\n  \"data\": {\n    \"valid\": false,\n    \"errors\": [\n"
                       "      \"File does not exist: <root>/events.jsonl\"\n    ]\n  },\n  \"ok\": false\n}\n");
}

TEST(Validate, ProjectPairAnywhereAndFailures) {
    Project p;
    // The runs in this test start here, outside the project, so the project can come only from
    // --project.
    testsupport::TempDir outside;
    const std::string usage = "Usage: zarno-oru validate <events|signals|story-state|analysis|feedback-index>\n";
    // The project pair before or after the subcommand checks the same file.
    auto before = p.runFrom(outside.path(), {"validate", "--project", p.root, "story-state"});
    auto after = p.runFrom(outside.path(), {"validate", "story-state", "--project", p.root});
    EXPECT_EQ(before.out, "✗ Validation failed\n  ✗ File does not exist: <root>/.zarno/story-state.jsonl\n");
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.exitCode, 2);

    // The first three are usage errors: exit 1 with the usage text. In the second, the path after
    // --project must not be taken for the subcommand. The last names a known kind but has no
    // project, which exits with 2.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {"no subcommand", {"validate"}, 1, "Error: validate command requires a subcommand\n" + usage},
        {"only the project pair", {"validate", "--project", p.root}, 1,
         "Error: validate command requires a subcommand\n" + usage},
        {"unknown subcommand", {"validate", "story", "--project", p.root}, 1, "Error: unknown subcommand 'story'\n" + usage},
        {"no project", {"validate", "signals"}, 2, inspectfixture::kNoProject},
    };
    for (const auto& c : cases) {
        auto r = p.runFrom(outside.path(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace
