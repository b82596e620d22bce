// The daemon's signals methods, index rebuild and record-file validation over
// a real socket, and signal changes from several clients during an analysis.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_methods_fixture.h"

namespace {

using namespace methods_test;
using nlohmann::json;

// Builds one log line, ending in a newline, so records can be concatenated into a file. The id is
// reused throughout: "sig-a" gives event id "ev-sig-a", both signalId fields and the message "M
// sig-a". Arguments are pasted in without escaping, so they must not contain quotes or
// backslashes.
std::string detected(const std::string& id, const std::string& time, const std::string& severity,
                     const std::string& domain, const std::string& scene) {
    return R"({"signalEventId":"ev-)" + id + R"(","signalId":")" + id + R"(","eventType":"detected","timestamp":")" +
           time + R"(","signal":{"signalId":")" + id + R"(","severity":")" + severity + R"(","domain":")" + domain +
           R"(","scope":{"kind":"scene","targets":[")" + scene + R"("]},"message":"M )" + id + R"(","provenance":{}}})" + "\n";
}

// Three signals: sig-b is the most recent; sig-a and sig-c share a time.
void writeThreeSignals(DaemonProject& p) {
    // File order is a, b, c while the times are 1 s, 3 s and 1 s. The newest signal therefore sits
    // in the middle of the file, and a listing that merely kept file order would fail the ordering
    // test.
    writeFile(p.zarno("signals.jsonl"), detected("sig-a", "2026-01-01T00:00:01Z", "high", "dialogue", "s1") +
                                            detected("sig-b", "2026-01-01T00:00:03Z", "low", "pacing", "s2") +
                                            detected("sig-c", "2026-01-01T00:00:01Z", "high", "pacing", "s1"));
}

// Expected listing entries, with keys in alphabetical order and "<time>" in place of both
// timestamps. Since the times are masked, the position of an entry in the list is what shows the
// sorting. An eventCount of 1 fits a signal with just its detected record.
const std::string kA = R"({"domain":"dialogue","eventCount":1,"firstSeen":"<time>","lastEvent":"<time>","message":"M sig-a","scope":{"kind":"scene","targets":["s1"]},"severity":"high","signalId":"sig-a","state":"detected"})";
const std::string kB = R"({"domain":"pacing","eventCount":1,"firstSeen":"<time>","lastEvent":"<time>","message":"M sig-b","scope":{"kind":"scene","targets":["s2"]},"severity":"low","signalId":"sig-b","state":"detected"})";
const std::string kC = R"({"domain":"pacing","eventCount":1,"firstSeen":"<time>","lastEvent":"<time>","message":"M sig-c","scope":{"kind":"scene","targets":["s1"]},"severity":"high","signalId":"sig-c","state":"detected"})";

// Takes the error as ready-made JSON text, because some errors carry a "details" object and others
// must not have one.
std::string err(int id, const std::string& error) {
    return R"({"error":)" + error + R"(,"id":)" + std::to_string(id) + R"(,"ok":false,"type":"res","v":1})";
}
// Gives the result object of a listing, which okResponse then wraps. The count is the number of
// signals on this page, while total counts all matches of the filters before paging. An empty
// nextCursor marks the last page; otherwise it is the next offset written as a string.
std::string page(const std::string& signals, int count, int total, int offset, const std::string& next) {
    return R"({"count":)" + std::to_string(count) + R"(,"nextCursor":")" + next + R"(","offset":)" +
           std::to_string(offset) + R"(,"ok":true,"signals":[)" + signals + R"(],"total":)" + std::to_string(total) + "}";
}

TEST(DaemonMethodsSignals, GetSignalsOrderFiltersAndPages) {
    DaemonProject p;
    writeThreeSignals(p);
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    // Newest first: sig-b at 3 s, then the tie at 1 s with sig-a before sig-c.
    const std::string all = kB + "," + kA + "," + kC;
    // Request ids count up from 1 within each transcript. Limit 2 returns b and a with cursor "2",
    // which then fetches c. Offset 10 is clamped to the total, 3. The largest 64-bit offset and
    // limit must not overflow when combined. Negative values mean offset 0 and no limit. A cursor
    // that is not a number or is too large is ignored, so offset 1 with cursor "x" starts at
    // sig-a. Filters are trimmed, and a bare scope such as "s2" matches without its kind.
    expectTranscript(*d.client, "oru.getSignals",
                     {
                         {"", okResponse(1, page(all, 3, 3, 0, ""))},
                         {R"({"limit":2})", okResponse(2, page(kB + "," + kA, 2, 3, 0, "2"))},
                         {R"({"limit":2,"cursor":"2"})", okResponse(3, page(kC, 1, 3, 2, ""))},
                         {R"({"offset":10})", okResponse(4, page("", 0, 3, 3, ""))},
                         {R"({"offset":9223372036854775807,"limit":9223372036854775807})", okResponse(5, page("", 0, 3, 3, ""))},
                         {R"({"offset":-5,"limit":-1})", okResponse(6, page(all, 3, 3, 0, ""))},
                         {R"({"offset":1,"cursor":"x"})", okResponse(7, page(kA + "," + kC, 2, 3, 1, ""))},
                         {R"({"cursor":"99999999999999999999999"})", okResponse(8, page(all, 3, 3, 0, ""))},
                         {R"({"severity":" high ","limit":1})", okResponse(9, page(kA, 1, 2, 0, "1"))},
                         {R"({"scope":"scene:s1","domain":"pacing"})", okResponse(10, page(kC, 1, 1, 0, ""))},
                         {R"({"scope":"s2"})", okResponse(11, page(kB, 1, 1, 0, ""))},
                         {R"({"scope":"character:s1"})", okResponse(12, page("", 0, 0, 0, ""))},
                         {R"({"limit":1.5})", err(13, R"({"code":"INVALID_PARAMS","message":"failed to parse params: json: cannot unmarshal number 1.5 into field limit of type int"})")},
                     },
                     p.root());
}

// The steps share one log and build on each other, so their order matters: the line count and the
// final states below are the sum of all the calls.
TEST(DaemonMethodsSignals, LifecycleChangesAndRebuild) {
    DaemonProject p;
    writeThreeSignals(p);
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    // Starts with a comma because it is spliced in right after the eventType value. The index path
    // appears twice, inside the nested rebuild result and beside it. The signalCount stays 3
    // because a change adds an event to a known signal, not a new signal.
    const std::string index = R"(,"index":{"indexPath":"<root>/.zarno/feedback-state.json","ok":true,"rebuilt":true,"signalCount":3},"indexPath":"<root>/.zarno/feedback-state.json")";
    auto changed = [&](int id, const std::string& type, const std::string& note, const std::string& sig) {
        return okResponse(id, R"({"eventType":")" + type + "\"" + index + R"(,"note":")" + note + R"(","ok":true,"signalId":")" + sig + "\"}");
    };
    // A deferral's date ends up in the note: alone it gives "until: 2026-02-01", and with the note
    // "later" it gives "later (until: 2026-02-01)". Deferring a signal that is already deferred is
    // accepted and logged again.
    expectTranscript(*d.client, "oru.signal.defer",
                     {{R"({"signalId":"sig-a","until":"2026-02-01"})", changed(1, "deferred", "until: 2026-02-01", "sig-a")},
                      {R"({"signalId":"sig-a","note":"later","until":"2026-02-01"})",
                       changed(2, "deferred", "later (until: 2026-02-01)", "sig-a")}},
                     p.root());
    // An acknowledgement ignores "until", so its note stays empty. A blank signalId and an absent
    // one share the same message, but the absent one also carries details naming the parameter.
    expectTranscript(*d.client, "oru.signal.ack",
                     {{R"({"signalId":"sig-b","until":"2026-02-01"})", changed(1, "acknowledged", "", "sig-b")},
                      {R"({"signalId":"  "})", err(2, R"({"code":"INVALID_PARAMS","message":"missing required param 'signalId'"})")},
                      {R"({"note":"x"})", err(3, R"({"code":"INVALID_PARAMS","details":{"param":"signalId"},"message":"missing required param 'signalId'"})")}},
                     p.root());
    // Taken after the two deferrals and the acknowledgement, and before the unknown id is tried,
    // so it holds six lines.
    const std::string before = readFile(p.zarno("signals.jsonl"));
    expectTranscript(*d.client, "oru.signal.resolve",
                     {{R"({"signalId":"nope"})", err(1, R"({"code":"NOT_FOUND","message":"signal 'nope' not found"})")},
                      {R"({"signalId":"sig-c","note":"fixed"})", changed(2, "resolved", "fixed", "sig-c")}},
                     p.root());
    // A resolved signal can still be ignored and then archived; the latest event decides its
    // state.
    expectTranscript(*d.client, "oru.signal.ignore", {{R"({"signalId":"sig-c"})", changed(1, "ignored", "", "sig-c")}}, p.root());
    expectTranscript(*d.client, "oru.signal.archive", {{R"({"signalId":"sig-c"})", changed(1, "archived", "", "sig-c")}}, p.root());
    expectTranscript(*d.client, "oru.index.rebuild",
                     {{"", okResponse(1, R"({"indexPath":"<root>/.zarno/feedback-state.json","ok":true,"rebuilt":true,"signalCount":3})")}},
                     p.root());
    // The unknown id appended nothing; the stored index shows every change.
    const std::string after = readFile(p.zarno("signals.jsonl"));
    // Changes may append to the log but must leave the bytes already there untouched.
    EXPECT_EQ(after.substr(0, before.size()), before);
    // Three detections, two deferrals, one acknowledgement, and then resolve, ignore and archive
    // on sig-c make nine lines. A record written for "nope" would make ten.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3 + 2 + 1 + 3);
    auto state = json::parse(readFile(p.zarno("feedback-state.json")));
    EXPECT_EQ(state["signals"]["sig-a"]["state"], "deferred");
    EXPECT_EQ(state["signals"]["sig-b"]["state"], "acknowledged");
    EXPECT_EQ(state["signals"]["sig-c"]["state"], "archived");
    // The listing answers from the new index, not from what it read before.
    d.client->send(request(9, "oru.getSignals", R"({"state":"archived"})"));
    auto listed = d.client->in().nextContaining("\"id\":9,", 5s);
    ASSERT_TRUE(listed);
    // The one match is sig-c, whose last event was the archiving.
    EXPECT_EQ(json::parse(*listed)["result"]["total"], 1);
}

// Starts without a signals log. Acknowledging gives NOT_FOUND, while listing and rebuilding
// succeed with zero signals.
TEST(DaemonMethodsSignals, ChecksNeverCreateTheLog) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    expectTranscript(*d.client, "oru.signal.ack",
                     {{R"({"signalId":"sig-a"})", err(1, R"({"code":"NOT_FOUND","message":"signal 'sig-a' not found"})")}},
                     p.root());
    expectTranscript(*d.client, "oru.getSignals", {{"", okResponse(1, page("", 0, 0, 0, ""))}}, p.root());
    expectTranscript(*d.client, "oru.index.rebuild",
                     {{"", okResponse(1, R"({"indexPath":"<root>/.zarno/feedback-state.json","ok":true,"rebuilt":true,"signalCount":0})")}},
                     p.root());
    // A stream that opens would mean one of the three calls had created the file, even an empty
    // one.
    EXPECT_FALSE(std::ifstream(p.zarno("signals.jsonl")).good());
    // A corrupt index is a schema error for the listing.
    writeFile(p.zarno("feedback-state.json"), "{\"statistics\":{\"total\":\"x\"}}");
    // The daemon has already answered one listing from a good index here, so it has to notice that
    // the file changed in order to report the error.
    d.client->send(request(5, "oru.getSignals"));
    auto line = d.client->in().nextContaining("\"id\":5,", 5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["error"]["code"], "SCHEMA_ERROR") << *line;
}

TEST(DaemonMethodsSignals, ValidateTargets) {
    DaemonProject p;
    writeThreeSignals(p);
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    // The target is trimmed but case-sensitive, so " signals " works and "Events" does not.
    // Without params each target is checked. A missing file makes its own entry invalid and the
    // overall result "ok":false, yet the response envelope still says ok, because the check itself
    // ran.
    expectTranscript(
        *d.client, "oru.validate",
        {
            {R"({"target":" signals "})", okResponse(1, R"({"ok":true,"results":{"signals":{"valid":true,"lineCount":3}},"target":"signals"})")},
            {R"({"target":"Events"})", err(2, R"({"code":"INVALID_PARAMS","message":"unsupported validate target 'Events'"})")},
            {"", okResponse(3, R"({"ok":false,"results":{"analysis":{"valid":false,"errors":["Directory does not exist: <root>/analysis"]},"events":{"valid":false,"errors":["File does not exist: <root>/events.jsonl"]},"feedback-index":{"valid":false,"errors":["File does not exist: <root>/.zarno/feedback-state.json"]},"signals":{"valid":true,"lineCount":3},"story-state":{"valid":false,"errors":["File does not exist: <root>/.zarno/story-state.jsonl"]}},"target":"all"})")},
        },
        p.root());
}

// Four clients change signals and rebuild the index while an analysis
// appends; every change answered "ok" is in the log and the stored index
// equals a fresh fold of the log.
TEST(DaemonMethodsSignals, ConcurrentChangesDuringAnalysis) {
    DaemonProject p;
    // A story the rules find things in.
    writeFile(p.path("story/story.json"), readFile(std::string(ZARNO_SOURCE_DIR) + "/examples/harbour-lights/story/story.json"));
    writeThreeSignals(p);
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    // Sent without waiting for the answer, which is read after the client threads are joined, so
    // that the changes can overlap the analysis.
    d.client->send(request(1, "oru.analyze", R"({"projectPath":")" + p.root() + "\"}"));

    const char* methods[] = {"oru.signal.ack", "oru.signal.resolve", "oru.signal.defer", "oru.signal.ignore"};
    const char* ids[] = {"sig-a", "sig-b", "sig-c"};
    // One list per client, sized before the threads start. Each thread appends to its own element,
    // so no lock is needed as long as the outer vector is not resized meanwhile.
    std::vector<std::vector<std::string>> okNotes(4);
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k) {
        // The index k is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, k] {
            auto c = d.connect(p);
            // A failed connection leaves this client's list short, which the size check at the end
            // reports.
            if (!c) return;
            for (int i = 0; i < 12; ++i) {
                // Unique per client and step, for example "c2-5", so each accepted change can be
                // found in the log by its note.
                const std::string note = "c" + std::to_string(k) + "-" + std::to_string(i);
                // Steps 3, 7 and 11 rebuild the index, leaving nine of the twelve steps as
                // changes.
                const bool rebuild = i % 4 == 3;
                c->send(rebuild ? request(i, "oru.index.rebuild")
                                : request(i, methods[k], R"({"signalId":")" + std::string(ids[i % 3]) + R"(","note":")" + note + "\"}"));
                // The trailing comma keeps id 1 from matching ids 10 and 11.
                auto line = c->in().nextContaining("\"id\":" + std::to_string(i) + ",", 30s);
                if (line && !rebuild && line->find("\"ok\":true") != std::string::npos) okNotes[k].push_back(note);
            }
        });
    }
    for (auto& t : clients) t.join();
    auto analyzed = d.client->in().nextContaining("\"id\":1,", 60s);
    ASSERT_TRUE(analyzed);
    EXPECT_NE(analyzed->find(R"("status":"completed")"), std::string::npos) << *analyzed;
    // One more change per client after the analysis, at once.
    std::vector<std::thread> last;
    // All four clients now change the same signal, so the final index must include every one of
    // these competing events.
    for (int k = 0; k < 4; ++k)
        last.emplace_back([&, k] {
            auto c = d.connect(p);
            if (!c) return;
            c->send(request(1, methods[k], R"({"signalId":"sig-a","note":"last-)" + std::to_string(k) + "\"}"));
            auto line = c->in().nextContaining("\"id\":1,", 30s);
            if (line && line->find("\"ok\":true") != std::string::npos) okNotes[k].push_back("last-" + std::to_string(k));
        });
    for (auto& t : last) t.join();

    const std::string log = readFile(p.zarno("signals.jsonl"));
    for (const auto& notes : okNotes) {
        // Nine changes from the first round and one from the second, so a refused or unanswered
        // request shows up here.
        EXPECT_EQ(notes.size(), 9u + 1u);
        // The closing quote is part of the search, so "c1-1" is not found inside "c1-10".
        for (const auto& n : notes) EXPECT_NE(log.find("\"note\":\"" + n + "\""), std::string::npos) << n;
    }
    // A fresh fold by the command line, compared without its generation time.
    auto stored = json::parse(readFile(p.zarno("feedback-state.json")));
    // This overwrites the stored index, so the daemon's version has to be read before it runs.
    auto fresh = run({programPath(), "signals", "rebuild-index", "--project", p.root()}, p.root(), {{"HOME", p.home()}});
    ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
    auto rebuilt = json::parse(readFile(p.zarno("feedback-state.json")));
    stored.erase("generatedAt");
    rebuilt.erase("generatedAt");
    EXPECT_EQ(stored, rebuilt);
    // More than the three seeded signals proves that the analysis really appended to the log
    // during the test.
    EXPECT_GT(stored["statistics"]["total"].get<int>(), 3);
}

}  // namespace
