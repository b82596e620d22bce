// `events list|validate` end to end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using testsupport::writeFile;

// Five events with a blank line after the first. ev1 carries one value of each JSON type, ev1, ev3
// and ev4 share an operation, the kind "scene" appears in two spellings, and ev5 lacks the schema
// version, target and data. The filter and rendering tests depend on these differences, so an edit
// here changes their expected identifiers and totals.
const char* kEvents =
    R"({"schemaVersion":"veld.events.v1","eventId":"ev1","ts":"2024-03-01T10:00:00Z","op":"scene.updated","status":"completed","target":{"kind":"scene","id":"s1"},"data":{"words":1000000,"ratio":0.5,"tiny":0.00001,"tags":["a","b"],"nested":{"ok":true,"none":null}}})"
    "\n\n"
    R"({"schemaVersion":"veld.events.v1","eventId":"ev2","ts":"2024-03-01T10:01:00Z","op":"character.renamed","target":{"kind":"Character","id":"c1"}})"
    "\n"
    R"({"schemaVersion":"veld.events.v1","eventId":"ev3","ts":"2024-03-01T10:02:00Z","op":"scene.updated","target":{"kind":"SCENE","id":"s1"},"data":{"n":123456}})"
    "\n"
    R"({"schemaVersion":"veld.events.v1","eventId":"ev4","ts":"2024-03-01T10:03:00Z","op":"scene.updated","target":{"kind":"scene","id":"s2"}})"
    "\n"
    R"({"eventId":"ev5","ts":"2024-03-01T10:04:00Z","op":"story.parsed"})"
    "\n";

// GoogleTest builds a new fixture object for every TEST_F, so each test gets its own project and a
// newly written log.
struct Events : ::testing::Test {
    Project p{false};
    void SetUp() override { writeFile(p.path("events.jsonl"), kEvents); }
};

// Map keys come out sorted, null as <nil>, and large or tiny numbers with an exponent: 1000000
// becomes 1e+06 and 0.00001 becomes 1e-05, while 123456 stays plain. A missing status, target or
// data drops its line, but a missing schema version still prints an empty "Schema:" line, as ev5
// shows.
TEST_F(Events, ListTextShowsEveryEventWithDataRendered) {
    auto r = p.run({"events", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Events: 5 (showing 5)\n"
              "\nEvent 1:\n  Schema: veld.events.v1\n  Event ID: ev1\n  Timestamp: 2024-03-01T10:00:00Z\n  Op: scene.updated\n"
              "  Status: completed\n  Target: scene:s1\n"
              "  Data: map[nested:map[none:<nil> ok:true] ratio:0.5 tags:[a b] tiny:1e-05 words:1e+06]\n"
              "\nEvent 2:\n  Schema: veld.events.v1\n  Event ID: ev2\n  Timestamp: 2024-03-01T10:01:00Z\n  Op: character.renamed\n"
              "  Target: Character:c1\n"
              "\nEvent 3:\n  Schema: veld.events.v1\n  Event ID: ev3\n  Timestamp: 2024-03-01T10:02:00Z\n  Op: scene.updated\n"
              "  Target: SCENE:s1\n  Data: map[n:123456]\n"
              "\nEvent 4:\n  Schema: veld.events.v1\n  Event ID: ev4\n  Timestamp: 2024-03-01T10:03:00Z\n  Op: scene.updated\n"
              "  Target: scene:s2\n"
              "\nEvent 5:\n  Schema: \n  Event ID: ev5\n  Timestamp: 2024-03-01T10:04:00Z\n  Op: story.parsed\n");
}

// The rows mix one and two dashes, and "=" with a separate value, because the flags accept these
// spellings. A limit of 0 means no limit, and a filter that matches nothing is a success with an
// empty list.
TEST_F(Events, FiltersAndLimitKeepFileOrder) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> ids;
        // The total counts the events in the log before filters and limit, so it stays 5 in every
        // row, even the one that lists nothing.
        int total = 5;
    } cases[] = {
        {{"--limit", "2"}, {"ev1", "ev2"}},
        {{"-limit=0"}, {"ev1", "ev2", "ev3", "ev4", "ev5"}},
        {{"-op", "scene.updated"}, {"ev1", "ev3", "ev4"}},
        {{"--target", "SCENE:s1"}, {"ev1", "ev3"}},  // kind ignoring case, id exactly
        {{"--target", "scene:S1"}, {}},
        {{"--target", "s1"}, {"ev1", "ev2", "ev3", "ev4", "ev5"}},  // no ":" filters nothing
        {{"-op", "scene.updated", "-target", "scene:s2"}, {"ev4"}},
        {{"-op", "scene.updated", "-limit", "1"}, {"ev1"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"events", "list", "--format=json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = p.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto doc = nlohmann::json::parse(r.out);
        // Collected in output order and compared as a sequence, so a result with the right events
        // in another order fails.
        std::vector<std::string> got;
        for (const auto& e : doc["data"]["events"]) got.push_back(e["eventId"]);
        EXPECT_EQ(got, c.ids) << testing::PrintToString(c.flags);
        // Count is the number of events listed, unlike total: with "--limit 2" it is 2 while total
        // stays 5.
        EXPECT_EQ(doc["data"]["count"], c.ids.size());
        EXPECT_EQ(doc["data"]["total"], c.total);
    }
    // The text form reports both numbers in its heading, and the third event must be absent, not
    // merely left out of the count.
    auto text = p.run({"events", "list", "--limit", "2"});
    EXPECT_TRUE(text.out.starts_with("Events: 5 (showing 2)\n\nEvent 1:\n")) << text.out;
    EXPECT_EQ(text.out.find("Event 3:"), std::string::npos);
}

// The event keeps the key order of the log, with "schemaVersion" before "eventId", and the
// spelling "Character". Its missing status and data are left out rather than written as null. The
// whole answer is one compact line.
TEST_F(Events, ListJsonEncodesEventsAsInTheLog) {
    auto r = p.run({"events", "list", "-op", "character.renamed", "--format", "json"});
    EXPECT_EQ(r.out, R"({"command":"events list","data":{"count":1,"events":[{"schemaVersion":"veld.events.v1","eventId":"ev2","ts":"2024-03-01T10:01:00Z","op":"character.renamed","target":{"kind":"Character","id":"c1"}}],"total":5},"ok":true})"
                     "\n");
}

// A project without a log is valid: both subcommands exit with 0 and say that the file is
// optional. The JSON list then has a count and an empty array but no "total", so a consumer cannot
// rely on that key.
TEST(EventsNoLog, ListAndValidateSucceed) {
    Project p(false);
    EXPECT_EQ(p.run({"events", "list"}).out, "No events.jsonl found (optional file)\nEvents: 0\n");
    auto j = p.run({"events", "list", "--format=json"});
    EXPECT_EQ(j.exitCode, 0);
    EXPECT_EQ(j.out, "{\"command\":\"events list\",\"data\":{\"count\":0,\"events\":[]},\"ok\":true}\n");
    auto v = p.run({"events", "validate"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "✓ events.jsonl not found (optional file)\n");
    EXPECT_EQ(p.run({"events", "validate", "--format", "json"}).out,
              R"x({"command":"events validate","data":{"lineCount":0,"message":"events.jsonl not found (optional file)","valid":true},"ok":true})x"
              "\n");
}

// The time parser's complaint about "yesterday".
const std::string kTsCause = "parsing time \"yesterday\": not an RFC 3339 time";

TEST(EventsValidate, ValidAndInvalidLogs) {
    Project p(false);
    writeFile(p.path("events.jsonl"),
              R"({"schemaVersion":"veld.events.v1","eventId":"a","ts":"2024-03-01T10:00:00Z","op":"scene.updated","target":{"kind":"scene","id":"s1"}})"
              "\n\n"
              R"({"schemaVersion":"veld.events.v1","eventId":"b","ts":"2024-03-01T10:00:00.5Z","op":"story.parsed","status":"Completed","target":{"kind":"story","id":"tiny"}})"
              "\n");
    // The second record is accepted with fractional seconds in its time and with the status
    // written "Completed", so neither counts as an error.
    auto ok = p.run({"events", "validate"});
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.out, "✓ events.jsonl is valid (2 lines)\n");
    EXPECT_EQ(p.run({"events", "validate", "--format", "json"}).out,
              R"({"command":"events validate","data":{"errors":[],"lineCount":2,"valid":true,"warnings":[]},"ok":true})"
              "\n");

    // One bad line (line 2; line 1 is blank) with three problems.
    writeFile(p.path("events.jsonl"), "\n" R"({"schemaVersion":"veld.events.v1","eventId":"a","ts":"yesterday","op":"Scene","target":{"kind":"scene","id":"s1"},"status":"done"})" "\n");
    // All three problems of the record are reported in one run, not just the first. They go to
    // standard output as the command's result, with exit code 2.
    auto bad = p.run({"events", "validate"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.out, "✗ events.jsonl validation failed\n"
                       "  Error: Line 2: Invalid 'ts' format (must be RFC3339): " + kTsCause + "\n"
                       "  Error: Line 2: Invalid 'op' format 'Scene' (expected dotted lowercase tokens)\n"
                       "  Error: Line 2: Unsupported status 'done'\n");
    auto j = p.run({"events", "validate", "--format", "json"});
    EXPECT_EQ(j.exitCode, 2);
    auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["data"]["valid"], false);
    EXPECT_EQ(doc["data"]["lineCount"], 1);
    EXPECT_EQ(doc["data"]["errors"].size(), 3u);
    // Indexing a missing key of a non-const document yields null, which differs from an empty
    // array, so this also proves that the key is present.
    EXPECT_EQ(doc["data"]["warnings"], nlohmann::json::array());
    // The first newline is also the last character, so the document is on one line and ends with a
    // newline.
    EXPECT_EQ(j.out.find('\n'), j.out.size() - 1) << "one line";
}

TEST(EventsErrors, Table) {
    Project p(false);
    writeFile(p.path("events.jsonl"), R"({"eventId":"a","op":"x.y"})" "\n{oops\n");
    testsupport::TempDir outside;
    // Printed both after a bad flag value and for --help. Help counts as a failed flag parse here,
    // so it exits with 1 and ends with an error line.
    const std::string listUsage =
        "Usage: zarno-oru events list [flags]\n\nList semantic events\n\n"
        "  -limit int\n    \tLimit number of events to display (0 = all)\n"
        "  -op string\n    \tFilter by operation type\n"
        "  -target string\n    \tFilter by target (format: <kind>:<id>)\n";
    // The exit codes separate the causes: 1 for a mistake on the command line, 2 when no project
    // can be loaded, and 3 when the project loads but its log cannot be parsed. Flags placed
    // before the subcommand are taken as its name, which is why "-op" is reported as an unknown
    // subcommand.
    const inspectfixture::FailureCase cases[] = {
        {"no subcommand", {"events"}, 1,
         "Error: events command requires a subcommand\nUsage: zarno-oru events <list|validate> [flags]\n"},
        {"unknown subcommand", {"events", "show"}, 1, "Error: unknown subcommand 'show'\nValid subcommands: list, validate\n"},
        {"flag before the subcommand", {"events", "-op", "x", "list"}, 1,
         "Error: unknown subcommand '-op'\nValid subcommands: list, validate\n"},
        {"bad flag value", {"events", "list", "-limit", "many", "--project", p.root}, 1,
         "invalid value \"many\" for flag -limit: parse error\n" + listUsage +
             "Error: failed to parse flags: invalid value \"many\" for flag -limit: parse error\n"},
        {"help", {"events", "list", "--help", "--project", p.root}, 1,
         listUsage + "Error: failed to parse flags: flag: help requested\n"},
        {"broken log", {"events", "list", "--project", p.root}, 3,
         "Error: failed to parse events: failed to parse line 2: ..."},
        {"no project", {"events", "validate"}, 2, inspectfixture::kNoProject},
        {"project not loadable", {"events", "list", "--project", outside / "missing"}, 2,
         "Error: failed to load project: project path does not exist: " + (outside / "missing") + "\n"},
    };
    inspectfixture::expectFailures(p, outside.path(), cases);
}

}  // namespace
