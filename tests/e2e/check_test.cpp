// `zarno-oru check` end to end: a script parsed in memory and a project parsed
// by zarno-tools, in the three formats, with the exit codes a CI job reads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

using nlohmann::json;
using testsupport::run;
using testsupport::writeFile;

// Three findings: Ada's share of the dialogue (at her first cue, line 7) and
// two about the garden scene (its heading, line 16).
const char* kTideScript =
    "Title: Tide\n"
    "\n"
    "INT. KITCHEN - NIGHT\n"
    "\n"
    "Ada pours tea. The kettle screams.\n"
    "\n"
    "ADA\n"
    "It's late.\n"
    "\n"
    "BEN\n"
    "It's early.\n"
    "\n"
    "ADA\n"
    "Either way, drink.\n"
    "\n"
    "EXT. GARDEN - DAY\n"
    "\n"
    "Ben digs. Rain falls.\n";

// The text starts right after the path, so each use puts "draft.fountain" in front of it. Ada
// speaks "It's late." and "Either way, drink." against Ben's one line, hence 2/3 and 66.7%.
const std::string kAda =
    ":7:1: warning: Character 'ADA' dominates dialogue with 66.7% of all dialogue lines (2/3) - consider balancing "
    "dialogue across characters [dialogue]\n";
// Two findings in one string: the first line lacks its path and the second carries it, so a caller
// adds "draft.fountain" once, not twice. That also ties the constant to a script of that name.
const std::string kGarden =
    ":16:1: note: Scene 'EXT. GARDEN - DAY' has unclear purpose - consider clarifying whether this scene serves action, "
    "exposition, or character development (dialogue: 0 lines, action: 1 lines) [scene-purpose]\n"
    "draft.fountain:16:1: note: Scene 'EXT. GARDEN - DAY' is very short (2 total lines) - consider expanding to provide "
    "more context or combining with adjacent scenes [pacing]\n";

// Each test gets its own temporary directory holding a fresh draft.fountain, so a test may
// overwrite the script or add files without touching another test's input.
struct Dir {
    testsupport::TempDir tmp;
    Dir() { writeFile(tmp / "draft.fountain", kTideScript); }
    // Callers pass only what follows "check"; the program path and the command name are put in
    // front of their copy. The working directory is the temporary one, which is why the expected
    // output can name scripts by bare relative paths.
    testsupport::RunResult check(std::vector<std::string> args) const {
        args.insert(args.begin(), {testsupport::programPath(), "check"});
        return run(args, tmp.path());
    }
};

// The table fixes three exit codes: 1 when at least one finding is printed, 0 when the severity
// filter leaves none, and 2 when the arguments or the input cannot be used. The filter thus
// changes the code too: the same script gives 1 at "medium" and 0 at "high".
TEST(Check, GnuLinesAndExitCodes) {
    Dir d;
    writeFile(d.tmp / "title-only.fountain", "Title: Nothing yet\n");
    // Standard output is compared whole, but errStart only as a prefix, so the text after it, such
    // as the reason that follows "open missing.fountain: ", may vary.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, errStart;
    } cases[] = {
        {{"draft.fountain"}, 1, "draft.fountain" + kAda + "draft.fountain" + kGarden, ""},
        {{"--min-severity", "medium", "draft.fountain"}, 1, "draft.fountain" + kAda, ""},
        {{"-min-severity=high", "draft.fountain"}, 0, "", ""},
        {{"--format", "gnu", "--min-severity", "high", "draft.fountain"}, 0, "", ""},
        {{"missing.fountain"}, 2, "", "Error: open missing.fountain: "},
        {{"title-only.fountain"}, 2, "", "Error: failed to parse title-only.fountain: no scene heading found"},
        {{"--min-severity", "urgent", "draft.fountain"}, 2, "", "Error: unknown severity 'urgent'"},
        {{"--format", "yaml", "draft.fountain"}, 2, "", "Error: unknown format 'yaml' for check"},
        {{"--no-such-flag", "draft.fountain"}, 2, "", ""},
        {{"draft.fountain", "title-only.fountain"}, 2, "", "Error: check takes one script or project"},
        {{"."}, 2, "", "Error: "},  // a directory that is no project
    };
    // The checks are EXPECTs and carry the arguments as a label, so one failing row is identified
    // and the rows after it still run.
    for (const auto& c : cases) {
        auto r = d.check(c.args);
        const auto label = testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, c.code) << label << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_TRUE(r.err.starts_with(c.errStart)) << label << ": " << r.err;
    }
}

TEST(Check, JsonCarriesRangesAndStableIds) {
    Dir d;
    auto r = d.check({"--format", "json", "draft.fountain"});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    auto doc = json::parse(r.out);
    EXPECT_EQ(doc["command"], "check");
    EXPECT_EQ(doc["ok"], true);
    const auto& data = doc["data"];
    // An ASSERT, because the lines below index findings 0 to 2, and a const json array must not be
    // read past its end.
    ASSERT_EQ(data["count"], 3);
    const auto& ada = data["findings"][0];
    EXPECT_EQ(ada["severity"], "medium");
    EXPECT_EQ(ada["level"], "warning");
    EXPECT_EQ(ada["domain"], "dialogue");
    EXPECT_EQ(ada["path"], "draft.fountain");
    // The end column is exclusive: "ADA" fills columns 1 to 3, so the range ends at 4.
    EXPECT_EQ(ada["range"], json::parse(R"({"start":{"line":7,"column":1},"end":{"line":7,"column":4}})"));
    EXPECT_EQ(ada["logged"], false);
    EXPECT_EQ(ada["scope"]["kind"], "character");
    const auto& garden = data["findings"][1];
    // The heading "EXT. GARDEN - DAY" is 17 characters long, so its exclusive end is column 18.
    EXPECT_EQ(garden["range"], json::parse(R"({"start":{"line":16,"column":1},"end":{"line":16,"column":18}})"));
    // Columns count characters, not bytes ("ZOË" is three characters, four bytes).
    writeFile(d.tmp / "zoe.fountain", "INT. ROOM - DAY\n\nAl waits.\n\n  ZOË\nHi.\n\nZOË\nHo.\n\nAL\nHey.\n");
    auto zoe = json::parse(d.check({"--format", "json", "zoe.fountain"}).out)["data"]["findings"];
    ASSERT_FALSE(zoe.empty());
    EXPECT_EQ(zoe[0]["message"].get<std::string>().rfind("Character 'ZOË' dominates", 0), 0u) << zoe[0];
    EXPECT_EQ(zoe[0]["range"], json::parse(R"({"start":{"line":5,"column":3},"end":{"line":5,"column":6}})"));

    // Ids come from the findings' content: the same on every run.
    auto again = json::parse(d.check({"--format", "json", "draft.fountain"}).out)["data"]["findings"];
    // An id here is "f-" and 24 more characters. That is as long as a ULID, but the hyphen is not
    // in the ULID alphabet, so the two kinds cannot be confused.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = data["findings"][i]["signalId"];
        EXPECT_TRUE(id.starts_with("f-") && id.size() == 26) << id;
        EXPECT_EQ(again[i]["signalId"], id);
    }
}

TEST(Check, SarifNamesRulesRegionsAndTheScript) {
    Dir d;
    auto r = d.check({"--format", "sarif", "draft.fountain"});
    ASSERT_EQ(r.exitCode, 1) << r.err;
    auto doc = json::parse(r.out);
    EXPECT_EQ(doc["version"], "2.1.0");
    const auto& run0 = doc["runs"][0];
    EXPECT_EQ(run0["tool"]["driver"]["name"], "zarno-oru");
    std::vector<std::string> rules;
    for (const auto& rule : run0["tool"]["driver"]["rules"]) rules.push_back(rule["id"]);
    // The rules are listed alphabetically while the results keep the order of the findings, so
    // pacing is rule 1 but result 2. The loop below therefore goes through ruleIndex instead of
    // assuming equal positions.
    EXPECT_EQ(rules, (std::vector<std::string>{"dialogue", "pacing", "scene-purpose"}));
    // The base must end in a slash: when a relative URI is resolved, whatever follows the last
    // slash of the base is dropped, which would lose the directory's own name.
    EXPECT_EQ(run0["originalUriBaseIds"]["%SRCROOT%"]["uri"], "file://" + d.tmp.path() + "/");
    const auto& results = run0["results"];
    ASSERT_EQ(results.size(), 3u);
    struct Want {
        std::string rule, level;
        int line, column, endColumn;
    } want[] = {{"dialogue", "warning", 7, 1, 4}, {"scene-purpose", "note", 16, 1, 18}, {"pacing", "note", 16, 1, 18}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& res = results[i];
        EXPECT_EQ(res["ruleId"], want[i].rule);
        EXPECT_EQ(rules[res["ruleIndex"].get<std::size_t>()], want[i].rule);
        EXPECT_EQ(res["level"], want[i].level);
        const auto& loc = res["locations"][0]["physicalLocation"];
        EXPECT_EQ(loc["artifactLocation"]["uri"], "draft.fountain");
        EXPECT_EQ(loc["artifactLocation"]["uriBaseId"], "%SRCROOT%");
        EXPECT_EQ(loc["region"]["startLine"], want[i].line);
        EXPECT_EQ(loc["region"]["startColumn"], want[i].column);
        EXPECT_EQ(loc["region"]["endColumn"], want[i].endColumn);
        EXPECT_EQ(res["partialFingerprints"]["zarnoFinding/v1"].get<std::string>().size(), 64u);
    }
}

// A project parsed from the script: lines point at the writer's script, the
// log's ids are used, and what the writer ignored is not reported.
TEST(Check, ProjectUsesTheWritersScriptAndTheLog) {
    Dir d;
    const std::string proj = d.tmp / "proj";
    // The order matters: parsing creates the project, and analyze must run before check for the
    // findings to have logged ids. Both are ASSERTs because the rest has no meaning without them.
    ASSERT_EQ(run({testsupport::toolsProgramPath(), "parser", "parse", "draft.fountain", proj}, d.tmp.path()).exitCode, 0);
    ASSERT_EQ(run({testsupport::programPath(), "analyze", "--project", proj}).exitCode, 0);

    auto r = d.check({"proj"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "draft.fountain" + kAda + "draft.fountain" + kGarden);

    auto doc = json::parse(d.check({"--format", "json", "proj"}).out)["data"]["findings"];
    const std::string adaId = doc[0]["signalId"];
    EXPECT_TRUE(testsupport::isUlid(adaId)) << adaId;
    EXPECT_EQ(doc[0]["logged"], true);
    EXPECT_EQ(doc[0]["state"], "detected");
    // The script itself belongs to the project that recorded it.
    EXPECT_EQ(json::parse(d.check({"--format", "json", "draft.fountain"}).out)["data"]["findings"][0]["signalId"], adaId);

    // Ignoring Ada's finding leaves the two garden notes, so a plain check still exits with 1.
    // With a minimum of "medium" the notes are filtered out as well, and the code becomes 0.
    ASSERT_EQ(run({testsupport::programPath(), "signal", "ignore", adaId, "--project", proj}).exitCode, 0);
    r = d.check({"proj"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "draft.fountain" + kGarden);
    EXPECT_EQ(d.check({"--min-severity", "medium", "proj"}).exitCode, 0);

    // The script is rewritten without a new parse, so the project's recorded lines may no longer
    // fit it. Standard error is compared whole here, so the warning has to be the only thing on
    // it.
    writeFile(d.tmp / "draft.fountain", std::string(kTideScript) + "\nINT. ATTIC - DAWN\n\nDust.\n");
    r = d.check({"proj"});
    EXPECT_EQ(r.err, "Warning: draft.fountain changed since it was parsed; lines may be off (parse it again with "
                     "'zarno-tools parser parse')\n");
}

}  // namespace
