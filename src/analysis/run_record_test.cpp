/*
 * Pins the run record's exact JSON text, the errors its decoder gives, and what ends up on disk.
 * Most cases start from storyRun, a minimal record with fixed values, and change only the members
 * they are about. Expected texts are spelled out in full, so a change in key order, omission or
 * number format fails here. The file tests then compare the stored bytes with the same in-memory
 * serialization, and check modes, replacement and refused ids.
 */
#include "analysis/run_record.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace analysis {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Uses the same two-space indent as the file-writing overload, so its result can be compared byte
// for byte with a stored record.
std::string indented(const RunRecord& r) {
    core::JsonWriter w(2);
    writeRunRecord(w, r);
    return w.take();
}

// A story-scope run that skipped every optional member.
RunRecord storyRun() {
    RunRecord r;
    r.runId = "01HZX3M8Q4W2E5R7T9Y1U3I5O7";
    r.binaryVersion = "0.0.90";
    // The fraction .120 is written back as .12 and the +02:00 offset is kept, not converted to
    // UTC.
    r.timestamp = *core::parseRfc3339("2024-05-01T12:30:45.120+02:00");
    r.duration = core::formatDuration(std::chrono::microseconds(850200));
    r.trigger = "manual";
    r.engine = "deterministic";
    r.scope.kind = "story";
    r.result.scopesEvaluated = {scopeEvaluatedText("story", {})};
    return r;
}

// The budget, AI usage, warnings and state hash are unset here, so their keys must be missing
// altogether, while false scope flags and the zero signal count must still appear.
TEST(RunRecord, StoryScopeRunInKeyOrderWithOmissions) {
    EXPECT_EQ(indented(storyRun()), R"({
  "runId": "01HZX3M8Q4W2E5R7T9Y1U3I5O7",
  "binaryVersion": "0.0.90",
  "timestamp": "2024-05-01T12:30:45.12+02:00",
  "duration": "850.2ms",
  "trigger": "manual",
  "engine": "deterministic",
  "scope": {
    "kind": "story",
    "targets": [],
    "computedFromEvents": false,
    "computedFromHash": false,
    "fullAnalysisForced": false
  },
  "rules": {
    "executed": null
  },
  "result": {
    "signalsEmitted": 0,
    "scopesEvaluated": [
      "story"
    ]
  }
})");
}

TEST(RunRecord, EveryMemberSet) {
    RunRecord r = storyRun();
    r.scope = {"scene", {"s1", "s2"}, true, false, false};
    // The empty string among the included groups is deliberate: omission depends on the list being
    // empty, not on its entries, so ["character",""] is written whole.
    r.rules = {"default", {"character", ""}, {"pacing"}, {"character", "dialogue"}};
    // The empty preset and the zero token limit must vanish from the output, leaving maxCalls and
    // maxLatency.
    r.budget = BudgetInfo{"", 10, 0, "5s"};
    r.result = {3, {scopeEvaluatedText("scene", {"s1", "s2"})}, std::string(64, 'a'), true};
    r.warnings = {"rule <x> failed"};
    r.aiUsage = AIUsageInfo{2, 300, "1.5s", "", {{"01SIG", "model", "p", "v1", *core::parseRfc3339("2024-05-01T10:00:00Z")}}};
    core::JsonWriter w;
    writeRunRecord(w, r);
    EXPECT_EQ(w.str(),
              R"({"runId":"01HZX3M8Q4W2E5R7T9Y1U3I5O7","binaryVersion":"0.0.90","timestamp":"2024-05-01T12:30:45.12+02:00",)"
              R"("duration":"850.2ms","trigger":"manual","engine":"deterministic",)"
              R"("scope":{"kind":"scene","targets":["s1","s2"],"computedFromEvents":true,"computedFromHash":false,"fullAnalysisForced":false},)"
              R"("rules":{"ruleset":"default","included":["character",""],"excluded":["pacing"],"executed":["character","dialogue"]},)"
              R"("budget":{"maxCalls":10,"maxLatency":"5s"},)"
              R"("result":{"signalsEmitted":3,"scopesEvaluated":["scene:s1,s2"],"stateHash":")" +
                  std::string(64, 'a') +
                  R"(","hashMatches":true},)"
                  R"("warnings":["rule \u003cx\u003e failed"],)"
                  R"("aiUsage":{"callsMade":2,"tokensUsed":300,"latency":"1.5s","provenance":[{"signalId":"01SIG","llm":"model","prompt":"p","version":"v1","timestamp":"2024-05-01T10:00:00Z"}]}})");

    // What is written reads back the same.
    auto back = decodeRunRecord(w.str());
    ASSERT_TRUE(back) << back.error().message();
    // RunRecord has no equality operator, so the round trip is judged by writing the decoded
    // record again. Members omitted the first time come back as defaults and are omitted again,
    // which makes the two texts equal.
    core::JsonWriter again;
    writeRunRecord(again, *back);
    EXPECT_EQ(again.str(), w.str());
}

TEST(RunRecord, DecodingRejectsTimesThatAreNotTimes) {
    // Only a present but malformed time is an error; without the key the record decodes and keeps
    // the zero time.
    auto missing = decodeRunRecord(R"({"runId":"r"})");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->timestamp.isZero());

    // Each failure names the field by its whole path, exactly as before the
    // members were declared in one list.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"timestamp":"yesterday"})", "parsing time \"yesterday\""},
        {R"({"timestamp":12})", "json: cannot unmarshal number 12 into field timestamp of type string"},
        {R"({"aiUsage":{"provenance":[{"timestamp":"2024-13-01T00:00:00Z"}]}})", "parsing time"},
        {R"({"aiUsage":{"provenance":[{"llm":false}]}})",
         "json: cannot unmarshal bool into field aiUsage.provenance.llm of type string"},
        {R"({"aiUsage":{"provenance":[7]}})", "json: cannot unmarshal number 7 into field aiUsage.provenance of type object"},
        {R"({"aiUsage":{"provenance":{}}})", "json: cannot unmarshal object into field aiUsage.provenance of type array"},
        {R"({"scope":{"targets":"s1"}})", "json: cannot unmarshal string into field scope.targets of type []string"},
        {R"({"rules":{"executed":["a",2]}})", "json: cannot unmarshal number 2 into field rules.executed of type string"},
        {R"({"budget":{"maxCalls":1.5}})", "json: cannot unmarshal number 1.5 into field budget.maxCalls of type int"},
        {R"({"result":[]})", "json: cannot unmarshal array into field result of type object"},
        {R"([1])", "json: cannot unmarshal array into field RunRecord of type object"},
        {R"({"runId":)", ""},
    };
    // Each expected text is a prefix, because a time parsing message may continue with its cause.
    // The last entry is cut-off JSON with an empty prefix: it checks only that decoding fails, not
    // how the message reads.
    for (const auto& [text, want] : bad) {
        auto r = decodeRunRecord(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().message().starts_with(want)) << text << " -> " << r.error().message();
    }
}

// "RUNID" and "runId" name the same member, so the later value "b" replaces "a". A null budget
// counts as absent, leaving the optional unset.
TEST(RunRecord, DecodingMatchesKeysWithoutCaseAndLetsTheLastDuplicateWin) {
    auto r = decodeRunRecord(R"({"RUNID":"a","runId":"b","Scope":{"KIND":"scene"},"budget":null,"aiUsage":{"CallsMade":2}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->runId, "b");
    EXPECT_EQ(r->scope.kind, "scene");
    EXPECT_FALSE(r->budget);
    ASSERT_TRUE(r->aiUsage);
    EXPECT_EQ(r->aiUsage->callsMade, 2);
}

TEST(RunRecord, DurationText) {
    using namespace std::chrono;
    // Units between the largest one and the seconds are kept even when zero, so one hour is
    // "1h0m0s", and 123500 ms is 2 minutes plus 3.5 s, "2m3.5s". Below a second the unit shrinks
    // instead: 1500 ns is 1.5 microseconds, whose sign is the two UTF-8 bytes C2 B5.
    const std::pair<core::Duration, const char*> cases[] = {
        {nanoseconds(0), "0s"},           {milliseconds(1500), "1.5s"},   {microseconds(850200), "850.2ms"},
        {milliseconds(123500), "2m3.5s"}, {hours(1), "1h0m0s"},         {nanoseconds(1500), "1.5\xC2\xB5s"},
        {nanoseconds(7), "7ns"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(core::formatDuration(d), want);
}

// A ULID begins with a millisecond timestamp, and two calls in a row may well share it, so the
// ordering check also covers ids made within one millisecond.
TEST(generateRunId, IsAFreshUlid) {
    const std::string a = generateRunId();
    const std::string b = generateRunId();
    EXPECT_EQ(a.size(), 26u);
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);  // monotonic within the process
}

TEST(writeRunRecord, WritesOneFilePerRunId) {
    TempDir dir;
    RunRecord r = storyRun();
    ASSERT_TRUE(writeRunRecord(dir.path(), r));
    const std::string path = dir / ("analysis/" + r.runId + ".json");
    EXPECT_EQ(readFile(path), indented(r));  // no trailing newline
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: 0644 for the
    // record, 0755 for the directory.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "analysis").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A changed trigger makes the second text differ from the first, so matching contents prove
    // that the record was replaced.
    r.trigger = "daemon";
    ASSERT_TRUE(writeRunRecord(dir.path(), r));
    EXPECT_EQ(readFile(path), indented(r));
    // One entry after two writes means that the same id reuses its file and that no temporary
    // stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "analysis"), std::filesystem::directory_iterator()), 1);
}

TEST(writeRunRecord, Failures) {
    TempDir dir;
    // A run id is a file name: anything that would leave analysis/ is refused.
    for (const char* id : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
        RunRecord r = storyRun();
        r.runId = id;
        auto st = writeRunRecord(dir.path(), r);
        ASSERT_FALSE(st) << id;
        EXPECT_TRUE(st.error().message().starts_with("failed to write analysis run record: ")) << st.error().message();
    }
    // "../escape" joined to the analysis directory would name this path, one level up, so its
    // absence shows that the refusal came before any write.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.json"));

    TempDir blocked;
    // A regular file in the directory's place makes creating it fail. The id is valid here, so the
    // error must carry the directory prefix and not the one for a refused id.
    writeFile(blocked / "analysis", "not a directory");
    auto st = writeRunRecord(blocked.path(), storyRun());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to create analysis directory: ")) << st.error().message();
}

}  // namespace
}  // namespace analysis
