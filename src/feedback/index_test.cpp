/*
 * Runs the index against real files in a temporary directory, from folding a log written by hand
 * to the exact JSON on disk and the wording of decode errors. The two record helpers return whole
 * log lines that the tests join into a log, one with content and one with an empty signal. Steps
 * within a test build on each other: what LoadIndex returns depends on the log, index and cover
 * left by the lines before it.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "feedback/index.h"
#include "support/test_support.h"

namespace feedback {
namespace {

using testsupport::TempDir;

// The arguments are pasted in without escaping, so they must not hold quotes or backslashes.
// Domain and scope are fixed, which is why detected signals all count under "pacing".
std::string detected(const std::string& id, const std::string& ts, const std::string& severity,
                     const std::string& message) {
    return R"({"signalEventId":"E","signalId":")" + id + R"(","eventType":"detected","timestamp":")" + ts +
           R"(","signal":{"signalId":")" + id + R"(","severity":")" + severity +
           R"(","domain":"pacing","scope":{"kind":"scene","targets":["s1"]},"message":")" + message +
           R"(","provenance":{}}})" + "\n";
}

// The signal is present but blank. A fold that copied its content would wipe the severity and
// message taken from the detected record.
std::string lifecycle(const std::string& id, const std::string& type, const std::string& ts) {
    return R"({"signalEventId":"E","signalId":")" + id + R"(","eventType":")" + type + R"(","timestamp":")" + ts +
           R"(","signal":{"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}}})" +
           "\n";
}

// Sends the expected time through the same formatter as the actual one. The literal must parse,
// since the result is dereferenced unchecked.
std::string t(const char* s) { return core::formatRfc3339Nano(*core::parseRfc3339(s)); }

TEST(FeedbackIndex, FoldsTheLog) {
    TempDir dir;
    const std::string log = dir / "signals.jsonl";
    // The line of 70 KiB is over the 64 KiB limit, and the "resolved" record behind it shows that
    // the scan goes on.
    testsupport::writeFile(
        log, detected("A", "2024-01-01T10:00:00Z", "high", "first") + lifecycle("A", "acknowledged", "2024-01-01T11:00:00Z") +
                 "not json\n\n" + std::string(70 * 1024, 'x') + "\n" +  // skipped lines
                 lifecycle("A", "resolved", "2024-01-01T12:00:00Z") +
                 // B: detected twice (later content wins), then an event stamped before the first.
                 detected("B", "2024-01-02T10:00:00Z", "low", "old") + detected("B", "2024-01-02T11:00:00Z", "medium", "new") +
                 lifecycle("B", "deferred", "2024-01-02T09:00:00Z") +
                 // C: never detected.
                 lifecycle("C", "ignored", "2024-01-03T10:00:00Z") +
                 R"({"signalId":"D","eventType":"detected","timestamp":"not a time"})" + "\n");
    auto idx = Builder{}.BuildIndex(log);
    ASSERT_TRUE(idx) << idx.error().message();
    // A, B and C. The record for D has a timestamp that does not parse, so it makes no entry.
    ASSERT_EQ(idx->signals.size(), 3u);

    const auto& a = idx->signals.at("A");
    EXPECT_EQ(a.state, "resolved");
    // Detected, acknowledged and resolved; the malformed, blank and oversized lines between them
    // add nothing.
    EXPECT_EQ(a.eventCount, 3);
    EXPECT_EQ(core::formatRfc3339Nano(a.firstSeen), t("2024-01-01T10:00:00Z"));
    EXPECT_EQ(core::formatRfc3339Nano(a.lastEvent), t("2024-01-01T12:00:00Z"));
    // Two lifecycle records with an empty message came later and must not replace it.
    EXPECT_EQ(a.message, "first");

    const auto& b = idx->signals.at("B");
    EXPECT_EQ(b.state, "detected");  // the latest timestamp, not the last line
    // The "deferred" event stamped 09:00 is counted although it changes neither state nor content.
    EXPECT_EQ(b.eventCount, 3);
    EXPECT_EQ(b.severity, "medium");
    EXPECT_EQ(b.message, "new");
    // The last line for B carries the earliest time and moves firstSeen back from 10:00 to 09:00.
    EXPECT_EQ(core::formatRfc3339Nano(b.firstSeen), t("2024-01-02T09:00:00Z"));

    const auto& c = idx->signals.at("C");
    EXPECT_EQ(c.state, "ignored");
    EXPECT_EQ(c.severity, "");
    // Without a detected record the scope keeps its default, an absent list rather than an empty
    // one.
    EXPECT_FALSE(c.scope.targetsPresent);

    const auto& st = idx->statistics;
    EXPECT_EQ(st.total, 3);
    // The log holds seven valid events, but each of the three signals counts once, under its last
    // state.
    EXPECT_EQ(st.byState, (std::map<std::string, std::int64_t>{{"detected", 1}, {"ignored", 1}, {"resolved", 1}}));
    // The empty key is C, which has no content; "low" is missing because the second detection of B
    // replaced it with "medium".
    EXPECT_EQ(st.bySeverity, (std::map<std::string, std::int64_t>{{"", 1}, {"high", 1}, {"medium", 1}}));
    EXPECT_EQ(st.byDomain, (std::map<std::string, std::int64_t>{{"", 1}, {"pacing", 2}}));
}

TEST(FeedbackIndex, FileFormatAndRoundTrip) {
    TempDir dir;
    FeedbackState s;
    s.generatedAt = *core::parseRfc3339("2024-02-03T04:05:06.7Z");
    SignalEntry e;
    e.signalId = "A";
    e.state = "detected";
    e.severity = "high";
    e.domain = "dialogue";
    e.scope = story::Scope{"scene", {"s1"}, true};
    e.message = "a < b";
    e.firstSeen = e.lastEvent = *core::parseRfc3339("2024-02-03T04:05:06Z");
    e.eventCount = 1;
    s.signals["A"] = e;
    // WriteIndex does not recount, so the statistics have to be filled in to agree with the one
    // entry.
    s.statistics = {1, {{"detected", 1}}, {{"high", 1}}, {{"dialogue", 1}}};
    // Neither "deep" nor ".zarno" exists yet, so the write succeeds only if the missing
    // directories are created.
    const std::string path = dir / "deep/.zarno/feedback-state.json";
    ASSERT_TRUE(Builder{}.WriteIndex(path, s));
    // Compares every byte: member order, indentation, the escaped "<", the fraction kept as ".7"
    // and the lack of a final newline.
    EXPECT_EQ(testsupport::readFile(path), R"({
  "version": "1.0",
  "generatedAt": "2024-02-03T04:05:06.7Z",
  "signals": {
    "A": {
      "signalId": "A",
      "state": "detected",
      "severity": "high",
      "domain": "dialogue",
      "scope": {
        "kind": "scene",
        "targets": [
          "s1"
        ]
      },
      "message": "a \u003c b",
      "provenance": {},
      "firstSeen": "2024-02-03T04:05:06Z",
      "lastEvent": "2024-02-03T04:05:06Z",
      "eventCount": 1
    }
  },
  "statistics": {
    "total": 1,
    "byState": {
      "detected": 1
    },
    "bySeverity": {
      "high": 1
    },
    "byDomain": {
      "dialogue": 1
    }
  }
})");
    // The state has no `covers`, so no cover file was written and the stored index is returned
    // even though the log does not exist.
    auto back = Builder{}.LoadIndex(path, dir / "no-log");
    ASSERT_TRUE(back) << back.error().message();
    // FeedbackState declares no equality, so the two states are compared through their JSON text.
    core::JsonWriter w1(2), w2(2);
    writeFeedbackState(w1, s);
    writeFeedbackState(w2, *back);
    EXPECT_EQ(w1.str(), w2.str());
}

TEST(FeedbackIndex, LoadPrefersTheStoredIndex) {
    TempDir dir;
    const std::string log = dir / ".zarno/signals.jsonl", index = dir / ".zarno/feedback-state.json";
    Builder b;
    // No log and no index: an empty index, and nothing is written.
    auto empty = b.LoadIndex(index, log);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->signals.empty());
    EXPECT_EQ(empty->version, "1.0");
    EXPECT_FALSE(empty->generatedAt.isZero());
    EXPECT_FALSE(core::pathExists(index));

    testsupport::writeFile(log, detected("A", "2024-01-01T10:00:00Z", "high", "m"));
    ASSERT_TRUE(b.WriteIndex(index, *b.BuildIndex(log)));
    // Needs the stored index to come back: a fold made during this call would carry a new
    // generatedAt that the cover does not name.
    EXPECT_EQ(CheckCoverage(index, b.LoadIndex(index, log)->generatedAt, log), Coverage::Current);
    // An index without a cover (written by hand or by an older version) is taken as stored.
    FeedbackState handWritten = *b.BuildIndex(log);
    handWritten.covers.reset();
    // With its signals removed, the stored index can be told from a fresh fold, which would hold
    // A.
    handWritten.signals.clear();
    ASSERT_TRUE(b.WriteIndex(index, handWritten));
    // The write before this one left a cover, so its absence shows that WriteIndex removed it.
    EXPECT_FALSE(core::pathExists(coverPath(index)));
    EXPECT_TRUE(b.LoadIndex(index, log)->signals.empty());
    ASSERT_TRUE(b.WriteIndex(index, *b.BuildIndex(log)));
    EXPECT_EQ(b.LoadIndex(index, log)->signals.size(), 1u);

    // The cover of the previous write is still there. Decoding fails before it is consulted, so
    // the result is an error and not a new fold.
    testsupport::writeFile(index, R"({"version":"1.0","statistics":{"total":"many"}})");
    auto bad = b.LoadIndex(index, log);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to parse feedback state: json: cannot unmarshal string into field statistics.total of type int");

    // A directory can be opened but not read as a file, which reaches the read error instead of
    // the open error.
    ASSERT_TRUE(core::makeDirs(dir / "logdir"));
    auto dirLog = b.BuildIndex(dir / "logdir");
    ASSERT_FALSE(dirLog);
    EXPECT_TRUE(dirLog.error().message().starts_with("failed to read signals.jsonl: ")) << dirLog.error().message();
}

// The daemon appends a lifecycle record and then rewrites the index; a crash
// in between (or a command that only appends) leaves the index behind its
// log. Loading catches up; the stored index is left as it was.
TEST(FeedbackIndex, LoadCatchesUpWithALogThatMovedOn) {
    TempDir dir;
    const std::string log = dir / ".zarno/signals.jsonl", index = dir / ".zarno/feedback-state.json";
    Builder b;
    testsupport::writeFile(log, detected("A", "2024-01-01T10:00:00Z", "high", "m"));
    ASSERT_TRUE(b.WriteIndex(index, *b.BuildIndex(log)));
    // Kept to show further down that LoadIndex folds in memory and leaves the file alone.
    const std::string stored = testsupport::readFile(index);

    // The append changes the size, so the stamp differs even if both writes fall on the same
    // modification time.
    ASSERT_TRUE(core::appendFile(log, lifecycle("A", "acknowledged", "2024-01-01T11:00:00Z")));
    auto loaded = b.LoadIndex(index, log);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->signals.at("A").state, "acknowledged");
    EXPECT_EQ(loaded->signals.at("A").eventCount, 2);
    EXPECT_EQ(testsupport::readFile(index), stored);

    // A crash between the index and its cover: the cover names another index.
    FeedbackState next = *b.BuildIndex(log);
    ASSERT_TRUE(b.WriteIndex(index, next));
    // Saved now so that it can be put back beside a later index.
    const std::string cover = testsupport::readFile(coverPath(index));
    ASSERT_TRUE(core::appendFile(log, lifecycle("A", "resolved", "2024-01-01T12:00:00Z")));
    next = *b.BuildIndex(log);
    // The remainder keeps the field within a second: 999999999 becomes 0.
    next.generatedAt.nsec = (next.generatedAt.nsec + 1) % 1'000'000'000;
    // A marker that no fold can produce; seeing "resolved" at the end proves that the stored index
    // was passed over.
    next.signals.at("A").state = "a state the log never had";
    ASSERT_TRUE(b.WriteIndex(index, next));
    // The index on disk is now the newer one while this cover still names the generatedAt of the
    // one before, as after a crash between the two writes.
    testsupport::writeFile(coverPath(index), cover);
    EXPECT_EQ(b.LoadIndex(index, log)->signals.at("A").state, "resolved");

    // The log gone altogether is a change too.
    ASSERT_TRUE(b.WriteIndex(index, *b.BuildIndex(log)));
    ::unlink(log.c_str());
    // The cover says the log existed and the new stamp says it does not, so the index is behind
    // and folding the missing log gives no entries.
    EXPECT_TRUE(b.LoadIndex(index, log)->signals.empty());
}

TEST(FeedbackIndex, DecodeErrorsNameTheField) {
    TempDir dir;
    const std::string index = dir / "feedback-state.json", log = dir / "signals.jsonl";
    // Each pair is a document and the start of its message. Field paths name declared members, not
    // map keys: an error inside signal "A" reads signals.eventCount, and "Provenance" in the input
    // is reported as provenance.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"generatedAt":"noon"})", "parsing time \"noon\""},
        {R"({"generatedAt":1})", "json: cannot unmarshal number 1 into field generatedAt of type time.Time"},
        {R"({"signals":[]})", "json: cannot unmarshal array into field signals of type map[string]SignalEntry"},
        {R"({"signals":{"A":"x"}})", "json: cannot unmarshal string into field signals of type object"},
        {R"({"signals":{"A":{"eventCount":"2"}}})", "json: cannot unmarshal string into field signals.eventCount of type int"},
        {R"({"signals":{"A":{"scope":{"targets":[1]}}}})",
         "json: cannot unmarshal number 1 into field signals.scope.targets of type string"},
        {R"({"signals":{"A":{"Provenance":{"engine":false}}}})",
         "json: cannot unmarshal bool into field signals.provenance.engine of type string"},
        {R"({"signals":{"A":{"lastEvent":true}}})", "json: cannot unmarshal bool into field signals.lastEvent of type time.Time"},
        {R"({"statistics":{"byState":{"open":1.5}}})",
         "json: cannot unmarshal number 1.5 into field statistics.byState of type int"},
        {R"({"statistics":{"byDomain":[]}})", "json: cannot unmarshal array into field statistics.byDomain of type map[string]int"},
        {R"([])", "json: cannot unmarshal array into value of type feedback.FeedbackState"},
    };
    for (const auto& [text, want] : cases) {
        // Neither a log nor a cover exists here; decoding fails before either would matter.
        testsupport::writeFile(index, text);
        auto r = Builder{}.LoadIndex(index, log);
        ASSERT_FALSE(r) << text;
        // Only the beginning is compared, so the time parser may add its own detail after the
        // "noon" text.
        EXPECT_TRUE(r.error().message().starts_with(std::string("failed to parse feedback state: ") + want))
            << text << " -> " << r.error().message();
    }

    // Keys match without regard to case; absent targets stay absent; null counts are empty.
    testsupport::writeFile(index, R"({"SIGNALS":{"A":{"state":"open","scope":{"kind":"story","targets":null}}},)"
                                  R"("statistics":{"total":1,"byState":null}})");
    // With no cover the coverage is Unknown, so the document just written is what comes back.
    auto ok = Builder{}.LoadIndex(index, log);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->signals.count("A"), 1u);
    EXPECT_EQ(ok->signals.at("A").state, "open");
    EXPECT_FALSE(ok->signals.at("A").scope.targetsPresent);
    EXPECT_EQ(ok->statistics.total, 1);
    EXPECT_TRUE(ok->statistics.byState.empty());
}

}  // namespace
}  // namespace feedback
