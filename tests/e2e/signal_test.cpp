// `signal <action> <id>` end to end: lifecycle records appended to the log.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"

namespace {

using inspectfixture::Project;
using inspectfixture::sigId;
using testsupport::writeFile;

// Reads the log from disk again on each call, so comparing the size before and after a command
// shows whether it appended anything. Lines that do not parse are left out of the result, so the
// counts cover parseable records only.
std::vector<nlohmann::json> logRecords(const Project& p) {
    std::vector<nlohmann::json> out;
    std::string text = testsupport::readFile(p.path(".zarno/signals.jsonl"));
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // The false argument turns exceptions off: a malformed line comes back as a discarded
        // value, which the next line filters out, instead of ending the test with a throw.
        auto v = nlohmann::json::parse(line, nullptr, false);
        if (!v.is_discarded()) out.push_back(v);
    }
    return out;
}

// The cases share one project and run in order, so the log keeps growing and the last case decides
// the state checked at the end.
TEST(Signal, EachActionAppendsItsRecordWithTheNote) {
    Project p;
    // args is what follows `signal` on the command line; eventType and note are what the record
    // should hold. The note is derived: `--until` alone gives "until: 2024-06-01", together with a
    // note it gives "later (until: next week)", and `resolve` drops it, leaving just "fixed".
    struct Case {
        std::vector<std::string> args;
        std::string eventType, note;
    } cases[] = {
        {{"ack", sigId('B')}, "acknowledged", ""},
        {{"defer", sigId('B'), "--until", "2024-06-01"}, "deferred", "until: 2024-06-01"},
        {{"defer", sigId('B'), "-note", "later", "-until", "next week"}, "deferred", "later (until: next week)"},
        {{"resolve", sigId('B'), "--until", "ignored", "--note", "fixed"}, "resolved", "fixed"},
        {{"ignore", sigId('B')}, "ignored", ""},
        {{"archive", sigId('B'), "--note=old"}, "archived", "old"},
    };
    // The project starts with a filled log, so the count is taken as a baseline rather than
    // assumed to be zero.
    std::size_t before = logRecords(p).size();
    for (const auto& c : cases) {
        std::vector<std::string> args{"signal"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = p.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = "Signal " + sigId('B') + ": " + c.eventType + "\n";
        // The text output has a Note line only for a non-empty note, so `ack` without one must
        // print a single line.
        if (!c.note.empty()) want += "Note: " + c.note + "\n";
        EXPECT_EQ(r.out, want);

        auto records = logRecords(p);
        // Moves the baseline on while checking it, so each command has to add exactly one record.
        // It is an ASSERT because back() on an empty vector would be undefined.
        ASSERT_EQ(records.size(), ++before);
        const auto& rec = records.back();
        EXPECT_TRUE(testsupport::isUlid(rec["signalEventId"])) << rec;
        EXPECT_EQ(rec["signalId"], sigId('B'));
        EXPECT_EQ(rec["eventType"], c.eventType);
        // A missing note reads as an empty string here, so this check alone could not tell an
        // absent member from an empty one. The next line settles that: the member is present only
        // when there is a note.
        EXPECT_EQ(rec.value("note", ""), c.note);
        EXPECT_EQ(rec.contains("note"), !c.note.empty());
        // The embedded signal stays blank because a lifecycle record does not repeat the details
        // of the signal it refers to. dump() on a parsed nlohmann::json sorts the keys, so the
        // expected text is alphabetical whatever the order in the file.
        EXPECT_EQ(rec["signal"].dump(),
                  R"({"domain":"","message":"","provenance":{},"scope":{"kind":"","targets":null},"severity":"","signalId":""})");
    }
    // The record's members come in their declared order.
    std::string text = testsupport::readFile(p.path(".zarno/signals.jsonl"));
    // The search starts at size - 2 to step over the newline that ends the log. For "a\nb\n" it
    // starts at index 2, finds the newline at index 1 and yields "b\n".
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    // The raw text is compared because parsing would lose the member order. The event identifier
    // and the timestamp differ on each run, so the line is checked by its start, a middle part and
    // its end.
    EXPECT_TRUE(last.starts_with(R"({"signalEventId":")")) << last;
    EXPECT_NE(last.find(R"(","signalId":")" + sigId('B') + R"(","eventType":"archived","timestamp":")"), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with(R"("signal":{"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}},"note":"old"})"
                               "\n"))
        << last;

    // The folded state follows the latest record.
    p.run({"signals", "rebuild-index"});
    EXPECT_NE(p.run({"signals", "show", sigId('B')}).out.find("  State: archived\n"), std::string::npos);
}

TEST(Signal, JsonOutputAndLifecycleOnlyIdentifiers) {
    Project p;
    // An identifier that only ever had a lifecycle record still exists.
    writeFile(p.path(".zarno/signals.jsonl"),
              testsupport::readFile(p.path(".zarno/signals.jsonl")) +
                  R"({"signalEventId":"01HQE00000000000000000000Z","signalId":"ORPHAN","eventType":"ignored","timestamp":"2024-03-03T00:00:00Z","signal":{}})"
                  "\n");
    // The `--until` value is plain text to the command: "May" goes into the note unchanged, just
    // as "next week" does above.
    auto r = p.run({"signal", "defer", "ORPHAN", "--until", "May", "--format", "json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"signal","data":{"eventType":"deferred","note":"until: May","signalId":"ORPHAN","subcommand":"defer"},"ok":true})"
                     "\n");
    // JSON output keeps an empty note as "", whereas the text output and the log record leave it
    // out.
    auto plain = p.run({"signal", "ack", "ORPHAN", "--format", "json"});
    EXPECT_EQ(plain.out, R"({"command":"signal","data":{"eventType":"acknowledged","note":"","signalId":"ORPHAN","subcommand":"ack"},"ok":true})"
                         "\n");
}

TEST(Signal, Failures) {
    Project p;
    // This project has no signals log at all, which is a different case from a log that lacks the
    // identifier, though both end in "not found".
    Project noLog(false);
    testsupport::TempDir outside;
    writeFile(outside / "dirlog/story/story.json", inspectfixture::kStory);
    // A directory in the place of the log file makes reading it fail without relying on file
    // permissions, which a root user would bypass.
    std::filesystem::create_directories(outside / "dirlog/.zarno/signals.jsonl");
    const std::string usage =
        "Usage: zarno-oru signal [flags]\n\nMutate signal lifecycle\n\n"
        "  -note string\n    \tOptional note for the lifecycle event\n"
        "  -until string\n    \tDefer until date-time (for defer subcommand)\n";
    const std::string missingArgs =
        "Error: signal command requires subcommand and signalId\n"
        "Usage: zarno-oru signal <ack|defer|resolve|ignore|archive> <signalId> [--note \"<text>\"]\n";
    // Wrong arguments, unknown signals and a missing project expect exit code 2, and a log that
    // cannot be read expects 3. The action must come first: a leading `--note` is taken as the
    // action's name and rejected as such.
    const inspectfixture::FailureCase cases[] = {
        {"no arguments", {"signal", "--project", p.root}, 2, missingArgs},
        {"no identifier", {"signal", "ack", "--project", p.root}, 2, missingArgs},
        {"unknown action", {"signal", "close", sigId('A'), "--project", p.root}, 2,
         "Error: unknown subcommand 'close'\nValid subcommands: ack, defer, resolve, ignore, archive\n"},
        {"flag before the action", {"signal", "--note", "x", "ack", sigId('A'), "--project", p.root}, 2,
         "Error: unknown subcommand '--note'\nValid subcommands: ack, defer, resolve, ignore, archive\n"},
        {"bad flag", {"signal", "ack", sigId('A'), "-bogus", "--project", p.root}, 2,
         "flag provided but not defined: -bogus\n" + usage +
             "Error: failed to parse flags: flag provided but not defined: -bogus\n"},
        {"help", {"signal", "ack", sigId('A'), "-h", "--project", p.root}, 2,
         usage + "Error: failed to parse flags: flag: help requested\n"},
        {"unknown signal", {"signal", "ack", "01NOPE", "--project", p.root}, 2, "Error: signal '01NOPE' not found\n"},
        {"project without a log", {"signal", "resolve", sigId('A'), "--project", noLog.root}, 2,
         "Error: signal '" + sigId('A') + "' not found\n"},
        {"no project", {"signal", "ack", sigId('A')}, 2, inspectfixture::kNoProject},
        {"unreadable log", {"signal", "ack", sigId('A'), "--project", outside / "dirlog"}, 3,
         "Error: failed to check signal existence: ..."},
    };
    const std::string logBefore = testsupport::readFile(p.path(".zarno/signals.jsonl"));
    inspectfixture::expectFailures(p, outside.path(), cases);
    // Comparing the whole text shows that none of the failing commands appended to or rewrote the
    // log.
    EXPECT_EQ(testsupport::readFile(p.path(".zarno/signals.jsonl")), logBefore);
    // A refused `resolve` must not create the log as a side effect either.
    EXPECT_FALSE(std::filesystem::exists(noLog.path(".zarno/signals.jsonl")));
}

}  // namespace
