// `signals list|show|stats|rebuild-index` end to end on a small signals log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using inspectfixture::sigId;
using testsupport::writeFile;

// The entries are not in time order: B was first seen at 09:00, an hour before A, and still comes
// second. C has a scope of kind story with no targets, so its Scope line is left out.
TEST(SignalsList, TextShowsEveryEntryWithScopeOnlyWhenItHasTargets) {
    Project p;
    auto r = p.run({"signals", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Found 3 signal(s):\n\n"
                     "[1] " + sigId('A') + "\n"
                     "     State: acknowledged | Severity: high | Domain: dialogue\n"
                     "     Scope: scene: s1, s2\n"
                     "     Message: Too much talk\n"
                     "\n"
                     "[2] " + sigId('B') + "\n"
                     "     State: detected | Severity: low | Domain: pacing\n"
                     "     Scope: character: c1\n"
                     "     Message: Slow start\n"
                     "\n"
                     "[3] " + sigId('C') + "\n"
                     "     State: detected | Severity: medium | Domain: structure\n"
                     "     Message: No act break\n");
}

// Each case runs through the JSON output, where the identifiers can be compared without depending
// on the text layout.
TEST(SignalsList, FiltersCombineAndScopeMatchesKindAndTarget) {
    Project p;
    // ids holds the letters that sigId turns into full identifiers, in the order the list should
    // return them. An empty ids means that the filters match nothing, which is still a successful
    // run.
    struct Case {
        std::vector<std::string> flags;
        std::vector<char> ids;
    } cases[] = {
        {{"--state", "acknowledged"}, {'A'}},
        {{"-severity", "low"}, {'B'}},
        {{"--domain=structure"}, {'C'}},
        {{"-scope", "scene:s2"}, {'A'}},
        {{"-scope", "s1"}, {'A'}},           // a bare target matches under any kind
        {{"-scope", "c1"}, {'B'}},
        {{"-scope", "character:s1"}, {}},    // the kind must match too
        {{"-scope", "story"}, {}},           // the kind alone is not a target
        {{"-state", "detected", "-severity", "medium"}, {'C'}},
        {{"-state", "detected", "-domain", "dialogue"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"signals", "list", "--format", "json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = p.run(args);
        // Stops here on a failed run, because parsing its output as JSON would throw and hide the
        // error text.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto doc = nlohmann::json::parse(r.out);
        std::vector<std::string> got, want;
        for (const auto& e : doc["data"]["signals"]) got.push_back(e["signalId"]);
        for (char id : c.ids) want.push_back(sigId(id));
        // Comparing whole vectors also catches a wrong order or a duplicate, not just a missing
        // entry. The flags are printed to show which case failed.
        EXPECT_EQ(got, want) << testing::PrintToString(c.flags);
        // The count has to be the number of entries left after filtering, not the three signals in
        // the log.
        EXPECT_EQ(doc["data"]["count"], want.size());
    }
    // A filter without matches is no error: the command exits with 0 and prints the same message
    // as for a project without a log.
    auto none = p.run({"signals", "list", "-state", "archived"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "No signals found.\n");
}

TEST(SignalsList, JsonIsOneCompactLineWithEntryRecords) {
    Project p;
    auto r = p.run({"signals", "list", "-severity", "low", "--format", "json"});
    EXPECT_EQ(r.exitCode, 0);
    // Compared as raw text because parsing would lose the member order. The outer members are
    // alphabetical (command, data, ok), while those of an entry keep an order of their own that
    // starts with signalId and state.
    EXPECT_EQ(r.out, R"({"command":"signals list","data":{"count":1,"signals":[{"signalId":")" + sigId('B') +
                         R"(","state":"detected","severity":"low","domain":"pacing","scope":{"kind":"character","targets":["c1"]},"message":"Slow start","provenance":{"engine":"llm","version":"2"},"firstSeen":"2024-03-01T09:00:00Z","lastEvent":"2024-03-01T09:00:00Z","eventCount":1}]},"ok":true})"
                         "\n");
    // An empty result must be written as [], not null, so that a consumer can loop over it without
    // a special case.
    auto empty = p.run({"signals", "list", "-state", "archived", "--format", "json"});
    EXPECT_EQ(empty.out, "{\"command\":\"signals list\",\"data\":{\"count\":0,\"signals\":[]},\"ok\":true}\n");
}

TEST(SignalsShow, TextAndJson) {
    Project p;
    // A has two events, so its first and last times differ: the first comes from 2024-03-01 and
    // the last from the acknowledgement a day later.
    auto a = p.run({"signals", "show", sigId('A')});
    EXPECT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "Signal: " + sigId('A') + "\n"
                     "  State: acknowledged\n  Severity: high\n  Domain: dialogue\n  Scope: scene: s1, s2\n"
                     "  Message: Too much talk\n  First seen: 2024-03-01T10:00:00Z\n"
                     "  Last event: 2024-03-02T08:30:00Z\n  Event count: 2\n");
    // B has a single event, which makes both times equal. It also has provenance, so a closing
    // line shows the engine with its version, a line that the output for A does not have.
    auto b = p.run({"signals", "show", sigId('B')});
    EXPECT_EQ(b.out, "Signal: " + sigId('B') + "\n"
                     "  State: detected\n  Severity: low\n  Domain: pacing\n  Scope: character: c1\n"
                     "  Message: Slow start\n  First seen: 2024-03-01T09:00:00Z\n"
                     "  Last event: 2024-03-01T09:00:00Z\n  Event count: 1\n  Provenance: llm (version: 2)\n");
    // JSON shows what the text leaves out for C: the scope with its empty targets and an empty
    // provenance object.
    auto j = p.run({"signals", "show", sigId('C'), "--format", "json"});
    EXPECT_EQ(j.out, R"({"command":"signals show","data":{"signal":{"signalId":")" + sigId('C') +
                         R"(","state":"detected","severity":"medium","domain":"structure","scope":{"kind":"story","targets":[]},"message":"No act break","provenance":{},"firstSeen":"2024-03-01T11:00:00Z","lastEvent":"2024-03-01T11:00:00Z","eventCount":1}},"ok":true})"
                         "\n");
}

TEST(SignalsStats, TextAndJson) {
    Project p;
    auto t = p.run({"signals", "stats"});
    EXPECT_EQ(t.exitCode, 0);
    // The values within a group are sorted by name, so severities read high, low, medium rather
    // than by rank. Each group adds up to the total of 3, since each signal counts once per group;
    // for the states that is 1 + 2.
    EXPECT_EQ(t.out, "Signal Statistics:\n  Total signals: 3\n"
                     "\n  By state:\n    acknowledged: 1\n    detected: 2\n"
                     "\n  By severity:\n    high: 1\n    low: 1\n    medium: 1\n"
                     "\n  By domain:\n    dialogue: 1\n    pacing: 1\n    structure: 1\n");
    // The statistics members follow the order of the text output, total first and then state,
    // severity and domain, which is not alphabetical. Only a comparison of the raw text can hold
    // that.
    auto j = p.run({"signals", "stats", "--format", "json"});
    EXPECT_EQ(j.out, R"({"command":"signals stats","data":{"statistics":{"total":3,"byState":{"acknowledged":1,"detected":2},"bySeverity":{"high":1,"low":1,"medium":1},"byDomain":{"dialogue":1,"pacing":1,"structure":1}}},"ok":true})"
                     "\n");
}

TEST(Signals, ProjectWithoutLogIsEmptyEverywhere) {
    Project p(false);
    EXPECT_EQ(p.run({"signals", "list"}).out, "No signals found.\n");
    // Without signals the groups vanish altogether, headings included, and only the total remains.
    EXPECT_EQ(p.run({"signals", "stats"}).out, "Signal Statistics:\n  Total signals: 0\n");
    // Rebuilding from a missing log succeeds and still writes an index file, which the lines below
    // read back.
    auto r = p.run({"signals", "rebuild-index"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Index rebuilt successfully\n  Signals: 0\n  Index: <root>/.zarno/feedback-state.json\n");
    auto idx = nlohmann::json::parse(testsupport::readFile(p.path(".zarno/feedback-state.json")));
    // The member must be an empty object. A missing one would show up as null through operator[]
    // and fail the comparison.
    EXPECT_EQ(idx["signals"], nlohmann::json::object());
}

// The order of steps matters: rebuild and validate first, then append to the log without the
// program, see the new signal in `stats` and `show`, see `validate` complain, and finally rebuild
// to make it pass again.
TEST(SignalsRebuildIndex, StoredIndexCatchesUpWithItsLog) {
    Project p;
    auto r = p.run({"signals", "rebuild-index", "--format", "json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"signals rebuild-index","data":{"indexPath":"<root>/.zarno/feedback-state.json","rebuilt":true,"signalCount":3},"ok":true})"
                     "\n");
    // Shows that a fresh index is valid, so the failure further down can only come from the line
    // added in between.
    EXPECT_EQ(p.run({"validate", "feedback-index"}).exitCode, 0);
    // A fourth signal appended behind the index's back (as a crash between the
    // daemon's append and its index rewrite leaves it) is seen at once...
    std::string log = testsupport::readFile(p.path(".zarno/signals.jsonl"));
    // Copies the first line of the fixture log. The + 1 keeps its newline, so that the copy stays
    // a complete line once it is appended.
    std::string d = inspectfixture::signalsLog().substr(0, inspectfixture::signalsLog().find('\n') + 1);
    // Turns the copy into a new signal by renaming A to D throughout. 26 is the length of an
    // identifier. Each search starts again from the front, and the loop ends because a replaced
    // identifier no longer matches.
    for (auto pos = d.find(sigId('A')); pos != std::string::npos; pos = d.find(sigId('A'))) d.replace(pos, 26, sigId('D'));
    // Writes the file directly instead of running `signal`, so the stored index learns nothing of
    // the new line.
    writeFile(p.path(".zarno/signals.jsonl"), log + d);
    // Only the opening lines are compared, since the total alone shows that D was counted without
    // a rebuild.
    EXPECT_TRUE(p.run({"signals", "stats"}).out.starts_with("Signal Statistics:\n  Total signals: 4\n"));
    EXPECT_EQ(p.run({"signals", "show", sigId('D')}).exitCode, 0);
    // ...while the stored index is reported as behind until it is rebuilt.
    auto behind = p.run({"validate", "feedback-index"});
    // An outdated index makes `validate` exit with 2, and the finding is looked for in the
    // standard output rather than in the error text.
    EXPECT_EQ(behind.exitCode, 2);
    EXPECT_NE(behind.out.find("Index is behind signals.jsonl"), std::string::npos) << behind.out;
    auto text = p.run({"signals", "rebuild-index"});
    EXPECT_EQ(text.out, "Index rebuilt successfully\n  Signals: 4\n  Index: <root>/.zarno/feedback-state.json\n");
    EXPECT_EQ(p.run({"validate", "feedback-index"}).exitCode, 0);
}

TEST(Signals, Failures) {
    Project p;
    testsupport::TempDir outside;
    writeFile(outside / "corrupt/story/story.json", inspectfixture::kStory);
    // This is well-formed JSON with the wrong type for version, a number instead of a string, so
    // it tests the decoding of the index and not just its syntax.
    writeFile(outside / "corrupt/.zarno/feedback-state.json", "{\"version\": 3}");
    writeFile(outside / "blocked/story/story.json", inspectfixture::kStory);
    // A plain file named .zarno keeps the directory of that name from being created, so the
    // rebuild has nowhere to write its index.
    writeFile(outside / "blocked/.zarno", "a file where the directory belongs");
    // Shared by three cases that differ in their exit code: an unknown flag and a flag without its
    // value expect 1, while asking for help expects 0.
    const std::string listUsage =
        "Usage: zarno-oru signals list [flags]\n\nList signals with optional filtering\n\n"
        "  -domain string\n    \tFilter by domain (structure, dialogue, character, etc.)\n"
        "  -project string\n    \tPath to VELDP project root\n"
        "  -scope string\n    \tFilter by scope (e.g., scene:scene-001)\n"
        "  -severity string\n    \tFilter by severity (low, medium, high)\n"
        "  -state string\n    \tFilter by state (detected, acknowledged, resolved, etc.)\n";
    // A bad subcommand, identifier or project expects exit code 2, a rejected flag 1, and an index
    // that cannot be loaded or written 3. `show` without an identifier is run outside a project
    // and must still complain about the identifier, so that check comes before the project is
    // looked up. Flags may also stand before the identifier, as in the unknown signal case.
    const inspectfixture::FailureCase cases[] = {
        {"no subcommand", {"signals"}, 2,
         "Error: signals command requires subcommand\n"
         "Usage: zarno-oru signals <list|show|stats|rebuild-index> [flags] [arguments]\n"},
        {"unknown subcommand", {"signals", "lst"}, 2,
         "Error: unknown subcommand 'lst'\nValid subcommands: list, show, stats, rebuild-index\n"},
        {"flag before the subcommand", {"signals", "-state", "x", "list"}, 2,
         "Error: unknown subcommand '-state'\nValid subcommands: list, show, stats, rebuild-index\n"},
        {"show without id, no project", {"signals", "show"}, 2,
         "Error: signal ID required\nUsage: zarno-oru signals show <signalId> [flags]\n"},
        {"unknown signal", {"signals", "show", "-project", p.root, "01NOPE"}, 2, "Error: signal '01NOPE' not found\n"},
        {"no project", {"signals", "list"}, 2, inspectfixture::kNoProject},
        {"project flag of the subcommand", {"signals", "stats", "-project", outside / "none"}, 2,
         "Error: failed to load project: project path does not exist: " + (outside / "none") + "\n"},
        {"corrupt index", {"signals", "list", "-project", outside / "corrupt"}, 3,
         "Error: failed to load index: failed to parse feedback state: json: cannot unmarshal number 3 into field version of type string\n"},
        {".zarno not creatable", {"signals", "rebuild-index", "-project", outside / "blocked"}, 3,
         "Error: failed to create .zarno directory: ..."},
        {"unknown flag", {"signals", "list", "-bogus", "-project", p.root}, 1,
         "flag provided but not defined: -bogus\n" + listUsage},
        {"flag without value", {"signals", "list", "-project", p.root, "-state"}, 1,
         "flag needs an argument: -state\n" + listUsage},
        {"help", {"signals", "list", "-h"}, 0, listUsage},
    };
    inspectfixture::expectFailures(p, outside.path(), cases);
}

}  // namespace
