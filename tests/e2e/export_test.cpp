// `export signals|coverage|report` end to end.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using testsupport::writeFile;

// A stored index (so that its time is fixed) whose identifier order differs from
// the first-seen order C, A, B; A's first-seen time keeps its +02:00 offset.
const char* kIndex = R"({
  "version": "1.0",
  "generatedAt": "2024-03-05T08:00:00.123Z",
  "signals": {
    "SIG-A": {"signalId": "SIG-A", "state": "resolved", "severity": "medium", "domain": "structure",
              "scope": {"kind": "story", "targets": []}, "message": "No act break", "provenance": {},
              "firstSeen": "2024-03-01T13:00:00.25+02:00", "lastEvent": "2024-03-02T00:00:00Z", "eventCount": 2},
    "SIG-B": {"signalId": "SIG-B", "state": "ignored", "severity": "", "domain": "",
              "scope": {"kind": "", "targets": null}, "message": "", "provenance": {},
              "firstSeen": "2024-03-01T12:00:00Z", "lastEvent": "2024-03-01T12:00:00Z", "eventCount": 1},
    "SIG-C": {"signalId": "SIG-C", "state": "detected", "severity": "high", "domain": "dialogue",
              "scope": {"kind": "scene", "targets": ["s1", "s2"]}, "message": "Too much talk & more",
              "provenance": {"engine": "llm"},
              "firstSeen": "2024-03-01T10:00:00Z", "lastEvent": "2024-03-01T10:00:00Z", "eventCount": 1}
  },
  "statistics": {"total": 3, "byState": {"detected": 1, "ignored": 1, "resolved": 1},
                 "bySeverity": {"": 1, "high": 1, "medium": 1}, "byDomain": {"": 1, "dialogue": 1, "structure": 1}}
})";

const std::string kSignalsJson = R"({
  "generatedAt": "2024-03-05T08:00:00.123Z",
  "signals": [
    {
      "signalId": "SIG-C",
      "state": "detected",
      "severity": "high",
      "domain": "dialogue",
      "scope": {
        "kind": "scene",
        "targets": [
          "s1",
          "s2"
        ]
      },
      "message": "Too much talk \u0026 more",
      "provenance": {
        "engine": "llm"
      },
      "firstSeen": "2024-03-01T10:00:00Z",
      "lastEvent": "2024-03-01T10:00:00Z",
      "eventCount": 1
    },
    {
      "signalId": "SIG-A",
      "state": "resolved",
      "severity": "medium",
      "domain": "structure",
      "scope": {
        "kind": "story",
        "targets": []
      },
      "message": "No act break",
      "provenance": {},
      "firstSeen": "2024-03-01T13:00:00.25+02:00",
      "lastEvent": "2024-03-02T00:00:00Z",
      "eventCount": 2
    },
    {
      "signalId": "SIG-B",
      "state": "ignored",
      "severity": "",
      "domain": "",
      "scope": {
        "kind": "",
        "targets": null
      },
      "message": "",
      "provenance": {},
      "firstSeen": "2024-03-01T12:00:00Z",
      "lastEvent": "2024-03-01T12:00:00Z",
      "eventCount": 1
    }
  ],
  "statistics": {
    "total": 3,
    "byState": {
      "detected": 1,
      "ignored": 1,
      "resolved": 1
    },
    "bySeverity": {
      "": 1,
      "high": 1,
      "medium": 1
    },
    "byDomain": {
      "": 1,
      "dialogue": 1,
      "structure": 1
    }
  },
  "version": "1.0"
}
)";

// The report cuts times to whole seconds but keeps the offset, so 13:00:00.25+02:00 becomes
// 13:00:00+02:00. An empty severity or domain still gets its line, as "****" in the counts.
// SIG-B's empty scope kind drops the Scope line. The ampersand stays as it is, unlike in the JSON.
const std::string kReport =
    "# Oru Report\n\nGenerated at: 2024-03-05T08:00:00Z\n\n## Statistics\n\n**Total Signals**: 3\n\n"
    "### By State\n\n- **detected**: 1\n- **ignored**: 1\n- **resolved**: 1\n\n"
    "### By Severity\n\n- ****: 1\n- **high**: 1\n- **medium**: 1\n\n"
    "### By Domain\n\n- ****: 1\n- **dialogue**: 1\n- **structure**: 1\n\n"
    "## Signals\n\n"
    "### Signal 1: SIG-C\n\n- **State**: detected\n- **Severity**: high\n- **Domain**: dialogue\n"
    "- **Message**: Too much talk & more\n- **First Seen**: 2024-03-01T10:00:00Z\n- **Last Event**: 2024-03-01T10:00:00Z\n"
    "- **Event Count**: 1\n- **Scope**: scene\n\n"
    "### Signal 2: SIG-A\n\n- **State**: resolved\n- **Severity**: medium\n- **Domain**: structure\n"
    "- **Message**: No act break\n- **First Seen**: 2024-03-01T13:00:00+02:00\n- **Last Event**: 2024-03-02T00:00:00Z\n"
    "- **Event Count**: 2\n- **Scope**: story\n\n"
    "### Signal 3: SIG-B\n\n- **State**: ignored\n- **Severity**: \n- **Domain**: \n"
    "- **Message**: \n- **First Seen**: 2024-03-01T12:00:00Z\n- **Last Event**: 2024-03-01T12:00:00Z\n"
    "- **Event Count**: 1\n\n";

// Each test starts with a new project that holds the stored index. Its generation time is fixed,
// which lets the tests compare whole outputs byte for byte.
struct Export : ::testing::Test {
    Project p{false};
    void SetUp() override { writeFile(p.path(".zarno/feedback-state.json"), kIndex); }
};

TEST_F(Export, SignalsJsonSortedByFirstSeen) {
    // A format that this export does not know falls back to JSON without a warning, whether it
    // comes from the subcommand's flag or from the project-level one.
    for (std::vector<std::string> args : {std::vector<std::string>{"export", "signals"},
                                          {"export", "signals", "-format", "md"},  // md is not a signals format
                                          {"export", "signals", "--format=text"}}) {
        auto r = p.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, kSignalsJson) << testing::PrintToString(args);
    }
}

TEST_F(Export, SignalsYamlReadsBackWithLowerCaseFieldNames) {
    auto r = p.run({"export", "signals", "--format", "yaml"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One dash and two dashes must give identical bytes, so the checks below need to read only one
    // of the outputs.
    EXPECT_EQ(p.run({"export", "signals", "-format", "yaml"}).out, r.out);  // the flag selects YAML too

    YAML::Node doc = YAML::Load(r.out);
    EXPECT_EQ(doc["generatedAt"].as<std::string>(), "2024-03-05T08:00:00.123Z");
    EXPECT_EQ(doc["version"].as<std::string>(), "1.0");
    EXPECT_NE(r.out.find("version: \"1.0\""), std::string::npos) << "a number-like string stays a string";
    ASSERT_EQ(doc["signals"].size(), 3u);
    // Inside a signal the YAML names are all lower case ("signalid", "firstseen"), while the top
    // level keeps "generatedAt". A consumer cannot use the JSON field names here.
    const YAML::Node c = doc["signals"][0];
    EXPECT_EQ(c["signalid"].as<std::string>(), "SIG-C");
    EXPECT_EQ(c["state"].as<std::string>(), "detected");
    EXPECT_EQ(c["severity"].as<std::string>(), "high");
    EXPECT_EQ(c["domain"].as<std::string>(), "dialogue");
    EXPECT_EQ(c["scope"]["kind"].as<std::string>(), "scene");
    EXPECT_EQ(c["scope"]["targets"].as<std::vector<std::string>>(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(c["message"].as<std::string>(), "Too much talk & more");
    EXPECT_EQ(c["provenance"]["engine"].as<std::string>(), "llm");
    // The stored provenance has only an engine. YAML writes the other two fields as empty strings,
    // whereas the JSON export leaves them out.
    EXPECT_EQ(c["provenance"]["prompt"].as<std::string>(), "");
    EXPECT_EQ(c["provenance"]["version"].as<std::string>(), "");
    EXPECT_EQ(c["firstseen"].as<std::string>(), "2024-03-01T10:00:00Z");
    EXPECT_EQ(c["lastevent"].as<std::string>(), "2024-03-01T10:00:00Z");
    EXPECT_EQ(c["eventcount"].as<int>(), 1);
    // The fraction and the offset survive here, in contrast to the report, which cuts the
    // fraction.
    EXPECT_EQ(doc["signals"][1]["firstseen"].as<std::string>(), "2024-03-01T13:00:00.25+02:00");
    EXPECT_EQ(doc["signals"][1]["eventcount"].as<int>(), 2);
    const YAML::Node b = doc["signals"][2];
    EXPECT_EQ(b["signalid"].as<std::string>(), "SIG-B");
    EXPECT_EQ(b["severity"].as<std::string>(), "");
    // SIG-B's targets are null in the index. Size 0 holds for a null node and for an empty list,
    // so this check accepts either form.
    EXPECT_EQ(b["scope"]["targets"].size(), 0u);
    const YAML::Node st = doc["statistics"];
    EXPECT_EQ(st["total"].as<int>(), 3);
    EXPECT_EQ(st["bystate"]["resolved"].as<int>(), 1);
    // The count for signals without a severity is kept under an empty key, so the counts still add
    // up to the total of 3.
    EXPECT_EQ(st["byseverity"][""].as<int>(), 1);
    EXPECT_EQ(st["bydomain"]["dialogue"].as<int>(), 1);
    // Top-level keys sorted, four-space indentation.
    EXPECT_TRUE(r.out.starts_with("generatedAt: \"2024-03-05T08:00:00.123Z\"\nsignals:\n    -   signalid: SIG-C\n")) << r.out;
    EXPECT_NE(r.out.find("\nstatistics:\n    total: 3\n    bystate:\n        detected: 1\n"), std::string::npos) << r.out;
    // The leading newline ties both names to the start of a line, so the indented "version" inside
    // a provenance cannot match.
    EXPECT_LT(r.out.find("\nstatistics:"), r.out.find("\nversion:"));
}

TEST_F(Export, ReportIsMarkdownUnlessAPdfIsAsked) {
    // Formats that the report does not offer select Markdown instead of failing, so "yaml" and
    // "json" give the same bytes as no flag at all.
    for (std::vector<std::string> args : {std::vector<std::string>{"export", "report"},
                                          {"export", "report", "-format", "yaml"},
                                          {"export", "report", "--format", "json"}}) {
        auto r = p.run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, kReport) << testing::PrintToString(args);
    }
}

TEST_F(Export, OutWritesTheFileAndPrintsNothing) {
    auto r = p.run({"export", "report", "--out", p.path("r.md")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::readFile(p.path("r.md")), kReport);
    // Masks the mode with the write bit for others and requires nothing to remain, so the new file
    // must not be writable by everyone.
    EXPECT_EQ(std::filesystem::status(p.path("r.md")).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
    // An existing file is replaced, not appended to.
    auto again = p.run({"export", "signals", "-out=" + p.path("r.md")});
    EXPECT_EQ(again.exitCode, 0);
    // Comparing the whole file shows that nothing of the Markdown report is left before or after
    // the JSON.
    EXPECT_EQ(testsupport::readFile(p.path("r.md")), kSignalsJson);
}

TEST(ExportFromLog, WithoutIndexBuildsItInMemory) {
    Project p;  // signals log, no index file
    auto r = p.run({"export", "signals"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    std::vector<std::string> ids;
    for (const auto& e : doc["signals"]) ids.push_back(e["signalId"]);
    using inspectfixture::sigId;
    // The order B, A, C follows the first-seen times in the log, so the index built in memory is
    // sorted in the same way as a stored one.
    EXPECT_EQ(ids, (std::vector<std::string>{sigId('B'), sigId('A'), sigId('C')}));
    EXPECT_EQ(doc["statistics"]["total"], 3);
    EXPECT_EQ(doc["version"], "1.0");
    // The index is built during the run, so its time cannot be known in advance. Only the length
    // is checked: the shortest form, such as 2024-03-05T08:00:00Z, has 20 characters.
    EXPECT_EQ(std::string(doc["generatedAt"]).size() >= 20, true);
    // Exporting only reads: the index it had to build must not be saved in the project.
    EXPECT_FALSE(std::filesystem::exists(p.path(".zarno/feedback-state.json")));

    Project empty(false);
    auto report = empty.run({"export", "report"});
    EXPECT_EQ(report.exitCode, 0);
    // With no signals the three breakdowns are left out, so the total is followed directly by the
    // Signals heading and its notice.
    EXPECT_TRUE(report.out.ends_with("**Total Signals**: 0\n\n## Signals\n\nNo signals found.\n")) << report.out;
}

// Of the six entries in the analysis directory only 01A and 01B count as runs. The text file, the
// broken JSON, the array and the directory with a .json name must be passed over without an error,
// so a change to this set changes the totals below.
struct Coverage : ::testing::Test {
    Project p{false};
    void SetUp() override {
        writeFile(p.path("analysis/01A.json"),
                  R"({"runId":"01A","timestamp":"2024-03-01T10:00:00+01:00","scope":{"kind":"scene","targets":["s1"]},"result":{"signalsEmitted":2},"duration":"1.5s","zeta":1.5})");
        // Has no timestamp and a number where the kind is usually text, to show how each format
        // treats an irregular record.
        writeFile(p.path("analysis/01B.json"), R"({"scope":{"kind":7},"runId":"01B"})");
        writeFile(p.path("analysis/notes.txt"), "not a record");
        writeFile(p.path("analysis/broken.json"), "{");
        writeFile(p.path("analysis/array.json"), "[1]");
        std::filesystem::create_directories(p.path("analysis/dir.json"));
    }
};

TEST_F(Coverage, JsonMarkdownAndYaml) {
    auto j = p.run({"export", "coverage"});
    EXPECT_EQ(j.exitCode, 0) << j.err;
    // Keys are sorted at every level, so "duration" comes first although the record starts with
    // "runId". Fields the program has no use for, such as "zeta", are passed through, and the
    // timestamp keeps its offset.
    EXPECT_EQ(j.out, R"({
  "analysisRuns": [
    {
      "duration": "1.5s",
      "result": {
        "signalsEmitted": 2
      },
      "runId": "01A",
      "scope": {
        "kind": "scene",
        "targets": [
          "s1"
        ]
      },
      "timestamp": "2024-03-01T10:00:00+01:00",
      "zeta": 1.5
    },
    {
      "runId": "01B",
      "scope": {
        "kind": 7
      }
    }
  ],
  "totalRuns": 2
}
)");
    auto md = p.run({"export", "coverage", "--format", "md"});
    // Markdown shows only the identifier, time and scope kind. A missing time and a kind that is
    // not text both leave their value blank, where the JSON still shows the 7.
    EXPECT_EQ(md.out, "# Analysis Coverage Report\n\nTotal analysis runs: 2\n\n## Analysis Runs\n\n"
                      "### Run 1\n\n- **Run ID**: `01A`\n- **Timestamp**: 2024-03-01T10:00:00+01:00\n- **Scope**: scene\n\n"
                      "### Run 2\n\n- **Run ID**: `01B`\n- **Timestamp**: \n- **Scope**: \n\n");
    EXPECT_EQ(p.run({"export", "coverage", "-format", "md"}).out, md.out);

    auto y = p.run({"export", "coverage", "--format", "yaml"});
    ASSERT_EQ(y.exitCode, 0) << y.err;
    YAML::Node doc = YAML::Load(y.out);
    EXPECT_EQ(doc["totalRuns"].as<int>(), 2);
    ASSERT_EQ(doc["analysisRuns"].size(), 2u);
    // The runs are copied with their own key names, so "runId" keeps its capital here, unlike the
    // lower-case names in the YAML of the signals.
    EXPECT_EQ(doc["analysisRuns"][0]["runId"].as<std::string>(), "01A");
    EXPECT_EQ(doc["analysisRuns"][0]["zeta"].as<double>(), 1.5);
    EXPECT_EQ(doc["analysisRuns"][0]["result"]["signalsEmitted"].as<int>(), 2);
    EXPECT_EQ(doc["analysisRuns"][0]["scope"]["targets"][0].as<std::string>(), "s1");
    // The irregular kind must survive as the number it was in the record, not as an empty value as
    // in Markdown.
    EXPECT_EQ(doc["analysisRuns"][1]["scope"]["kind"].as<int>(), 7);
}

TEST(CoverageEmpty, NoAnalysisDirectory) {
    Project p(false);
    auto j = p.run({"export", "coverage"});
    EXPECT_EQ(j.exitCode, 0);
    // With no directory the list is an empty array and not null, so a consumer can loop over it
    // without a special case.
    EXPECT_EQ(j.out, "{\n  \"analysisRuns\": [],\n  \"totalRuns\": 0\n}\n");
    EXPECT_EQ(p.run({"export", "coverage", "-format", "md"}).out,
              "# Analysis Coverage Report\n\nTotal analysis runs: 0\n\nNo analysis runs found.\n");
}

TEST(ExportErrors, Table) {
    Project p;
    testsupport::TempDir outside;
    // The valid story lets this project load, so the failures come from the files written next: an
    // index that is an array instead of an object, and a plain file in place of the analysis
    // directory. One project serves both, as signals and report read the index while coverage
    // reads the directory.
    writeFile(outside / "corrupt/story/story.json", inspectfixture::kStory);
    writeFile(outside / "corrupt/.zarno/feedback-state.json", "[]");
    writeFile(outside / "corrupt/analysis", "a file where the directory belongs");
    // Follows the error line when a flag is unknown. It offers only json and yaml, in line with
    // the fallback for other formats.
    const std::string usage =
        "Usage: zarno-oru export signals [flags]\n\nExport signals in various formats\n\n"
        "  -format string\n    \tOutput format (json|yaml) (default \"json\")\n"
        "  -out string\n    \tOutput file path (default: stdout) (default \"-\")\n";
    // The row with no project and a bad output path expects the project error, which fixes the
    // order: the project is loaded before the output is opened. The codes are 1 for a wrong
    // command line, 2 for no project, and 3 for data that cannot be read or output that cannot be
    // written.
    const inspectfixture::FailureCase cases[] = {
        {"no subcommand", {"export"}, 1,
         "Error: export command requires a subcommand\nUsage: zarno-oru export <signals|coverage|report> [flags]\n"},
        {"unknown subcommand", {"export", "pdf"}, 1,
         "Error: unknown subcommand 'pdf'\nValid subcommands: signals, coverage, report\n"},
        {"flag before the subcommand", {"export", "-out", "x", "signals"}, 1,
         "Error: unknown subcommand '-out'\nValid subcommands: signals, coverage, report\n"},
        {"bad flag", {"export", "signals", "-bogus", "--project", p.root}, 1,
         "flag provided but not defined: -bogus\n" + usage +
             "Error: failed to parse flags: flag provided but not defined: -bogus\n"},
        {"no project", {"export", "report"}, 2, inspectfixture::kNoProject},
        {"no project and a bad output path", {"export", "report", "--out", outside / "no/such/dir/r.md"}, 2,
         inspectfixture::kNoProject},
        {"output path not creatable", {"export", "report", "--out", outside / "no/such/dir/r.md", "--project", p.root}, 3,
         "Error: failed to create output file: open " + (outside / "no/such/dir/r.md") + ": no such file or directory\n"},
        {"output not writable", {"export", "signals", "--out", "/dev/full", "--project", p.root}, 3,
         "Error: failed to write output: ..."},
        {"corrupt index, signals", {"export", "signals", "--project", outside / "corrupt"}, 3,
         "Error: failed to load feedback index: failed to parse feedback state: ..."},
        {"corrupt index, report", {"export", "report", "--project", outside / "corrupt"}, 3,
         "Error: failed to load feedback index: failed to parse feedback state: ..."},
        {"analysis runs not listable", {"export", "coverage", "--project", outside / "corrupt"}, 3,
         "Error: failed to read analysis runs: ..."},
    };
    inspectfixture::expectFailures(p, outside.path(), cases);
    // Failing to create the output must not leave its missing parent directories behind, and the
    // rows that use this path must not have created them either.
    EXPECT_FALSE(std::filesystem::exists(outside / "no"));
}

}  // namespace
