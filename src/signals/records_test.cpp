/*
 * Pins the exact bytes of log lines and hash input, and the rules for decoding them. Most checks
 * start from one sample signal, encode or hash it, and compare with literal text or with a
 * slightly altered copy. The decoding tests feed in handwritten JSON for cases the encoder does
 * not produce, such as odd key case, duplicate keys and wrong types. A failure in the literal
 * comparisons means that the stored format or the hashes have changed.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "signals/decode.h"
#include "signals/records.h"

namespace signals {
namespace {

// Chosen to exercise several rules at once: &, < and > need escaping, 61.5 is a number to
// normalise, and two targets make their order visible. Provenance stays empty for the tests to
// fill.
Signal sample() {
    Signal s;
    s.signalId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    s.severity = "high";
    s.domain = "dialogue";
    s.scope = story::Scope{"scene", {"s1", "s2"}, true};
    s.message = "Tom & <Ann> speak 61.5% of lines";
    return s;
}

TEST(SignalRecords, LineFormOfDetectedAndLifecycleRecords) {
    SignalEventRecord r;
    r.signalEventId = "E1";
    r.signalId = "S1";
    r.eventType = "detected";
    // The fraction .120 is expected back as .12, since trailing zeros are not written.
    r.timestamp = *core::parseRfc3339("2024-05-06T07:08:09.120Z");
    r.signal = sample();
    // With only the engine set, prompt and version must be missing from the output; the empty note
    // must be missing as well.
    r.signal.provenance.engine = "rules";
    EXPECT_EQ(encodeSignalEventLine(r),
              "{\"signalEventId\":\"E1\",\"signalId\":\"S1\",\"eventType\":\"detected\",\"timestamp\":"
              "\"2024-05-06T07:08:09.12Z\",\"signal\":{\"signalId\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"severity\":"
              "\"high\",\"domain\":\"dialogue\",\"scope\":{\"kind\":\"scene\",\"targets\":[\"s1\",\"s2\"]},"
              "\"message\":\"Tom \\u0026 \\u003cAnn\\u003e speak 61.5% of lines\",\"provenance\":{\"engine\":"
              "\"rules\"}}}\n");

    SignalEventRecord life;
    life.signalEventId = "E2";
    life.signalId = "S1";
    life.eventType = "acknowledged";
    life.timestamp = *core::parseRfc3339("2024-05-06T07:08:09Z");
    // Set explicitly, so that the expected "targets":null does not hang on the default of the
    // scope.
    life.signal.scope.targetsPresent = false;
    life.note = "seen";
    EXPECT_EQ(encodeSignalEventLine(life),
              "{\"signalEventId\":\"E2\",\"signalId\":\"S1\",\"eventType\":\"acknowledged\",\"timestamp\":"
              "\"2024-05-06T07:08:09Z\",\"signal\":{\"signalId\":\"\",\"severity\":\"\",\"domain\":\"\",\"scope\":"
              "{\"kind\":\"\",\"targets\":null},\"message\":\"\",\"provenance\":{}},\"note\":\"seen\"}\n");
}

TEST(SignalRecords, DecodeRoundTripAndKeyCase) {
    SignalEventRecord r;
    r.signalEventId = "E1";
    r.signalId = "S1";
    r.eventType = "detected";
    // The same instant as 07:08:09.5 UTC, so the round trip also covers a time given with an
    // offset.
    r.timestamp = *core::parseRfc3339("2024-05-06T09:08:09.5+02:00");
    r.signal = sample();
    r.note = "n";
    auto back = parseSignalEventLine(encodeSignalEventLine(r));
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().message();
    // Comparing encoded lines covers all written members without needing equality operators on the
    // records.
    EXPECT_EQ(encodeSignalEventLine(*back), encodeSignalEventLine(r));
    EXPECT_TRUE(back->signal.scope.targetsPresent);

    // Keys match without regard to case; absent targets stay absent.
    auto odd = parseSignalEventLine(R"({"SIGNALID":"X","Signal":{"scope":{"kind":"story"}},"timestamp":null})");
    ASSERT_TRUE(odd) << odd.error().message();
    EXPECT_EQ(odd->signalId, "X");
    EXPECT_EQ(odd->signal.scope.kind, "story");
    EXPECT_FALSE(odd->signal.scope.targetsPresent);
    // A null timestamp is no error and yields the zero time.
    EXPECT_TRUE(odd->timestamp.isZero());
}

TEST(SignalRecords, DecodeFailures) {
    // Each second string is the start of the expected message. Field paths run from the record
    // down, as in signal.scope.targets. A value that is not a list is reported as type []string,
    // but a bad element inside the list as type string, both under the same path.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"timestamp":"yesterday"})", "parsing time \"yesterday\""},
        {R"({"timestamp":5})", "json: cannot unmarshal number 5 into field timestamp of type time.Time"},
        {R"({"signal":{"severity":3}})", "json: cannot unmarshal number 3 into field signal.severity of type string"},
        {R"({"signal":{"scope":{"targets":"s1"}}})",
         "json: cannot unmarshal string into field signal.scope.targets of type []string"},
        {R"({"signal":{"scope":{"targets":["s1",2]}}})",
         "json: cannot unmarshal number 2 into field signal.scope.targets of type string"},
        {R"({"signal":{"scope":[]}})", "json: cannot unmarshal array into field signal.scope of type object"},
        {R"({"signal":{"provenance":{"engine":{}}}})",
         "json: cannot unmarshal object into field signal.provenance.engine of type string"},
        {R"({"signal":"s"})", "json: cannot unmarshal string into field signal of type object"},
        {R"([1,2])", "json: cannot unmarshal array into value of type signals.SignalEventRecord"},
        {R"(null)", "json: cannot unmarshal null into value of type signals.SignalEventRecord"},
        {R"({"signalId":"x")", ""},
    };
    for (const auto& [line, want] : cases) {
        auto r = parseSignalEventLine(line);
        // Ends the whole test at the first line that decodes by mistake, since there is no error
        // to read; a wrong message only marks a failure and the loop goes on.
        ASSERT_FALSE(r) << line;
        EXPECT_TRUE(r.error().message().starts_with(want)) << line << " -> " << r.error().message();
    }
}

// Keys that differ only in case count as duplicates, so "Note" overwrites "note". For targets, a
// later null must also reset the presence flag that the earlier list had set.
TEST(SignalRecords, LaterDuplicateKeyWins) {
    auto r = parseSignalEventLine(R"({"note":"a","Note":"b","signal":{"scope":{"targets":["x"],"targets":null}}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->note, "b");
    EXPECT_FALSE(r->signal.scope.targetsPresent);
}

TEST(SignalStateHash, NormalisesNumbers) {
    // A dot before the digits stays, as in ".5", while one directly after them is absorbed. Digits
    // need no word boundary: "a10b20" has two numbers.
    const std::pair<const char*, const char*> cases[] = {
        {"12 scenes", "N scenes"}, {"3.5", "N"},      {"1.2.3", "N.N"}, {"61.5%", "N%"},
        {"v2. end", "vN end"},     {".5", ".N"},      {"none", "none"}, {"a10b20", "aNbN"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMessage(in), want) << in;
}

TEST(SignalStateHash, InputIsCanonicalAndCoversContentOnly) {
    Signal s = sample();
    // The number is replaced but the escapes remain, and neither the identifier nor the provenance
    // appears.
    EXPECT_EQ(stateHashInput(SignalView::of(s)),
              "{\"domain\":\"dialogue\",\"message\":\"Tom \\u0026 \\u003cAnn\\u003e speak N% of lines\","
              "\"scope\":{\"kind\":\"scene\",\"targets\":[\"s1\",\"s2\"]},\"severity\":\"high\"}");
    const std::string base = stateHash(SignalView::of(s));
    // Ties the hash to the text checked above, so the comparisons below are really about that
    // text.
    EXPECT_EQ(base, core::sha256Hex(stateHashInput(SignalView::of(s))));

    // Identifier, provenance and the numbers in the message do not count.
    Signal same = s;
    same.signalId = "other";
    same.provenance.engine = "llm";
    // 61.5 and 70.2 both become N, so the two messages read the same once normalised.
    same.message = "Tom & <Ann> speak 70.2% of lines";
    EXPECT_EQ(stateHash(SignalView::of(same)), base);

    // Everything else does, including target order and absent versus empty targets.
    std::vector<std::function<void(Signal&)>> changes = {
        [](Signal& x) { x.severity = "low"; },
        [](Signal& x) { x.domain = "pacing"; },
        [](Signal& x) { x.scope.kind = "character"; },
        [](Signal& x) { x.scope.targets = {"s1", "s3"}; },
        [](Signal& x) { x.scope.targets = {"s2", "s1"}; },
        [](Signal& x) { x.message = "Tom and Ann speak 61.5% of lines"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy each time, so every comparison tests one change alone and not the sum of
        // those before it.
        Signal c = s;
        changes[i](c);
        EXPECT_NE(stateHash(SignalView::of(c)), base) << "change " << i;
    }
    // Both lists are emptied so that the flag is the only difference: one writes [] and the other
    // null.
    Signal empty = s, absent = s;
    empty.scope.targets.clear();
    absent.scope.targets.clear();
    absent.scope.targetsPresent = false;
    EXPECT_NE(stateHash(SignalView::of(empty)), stateHash(SignalView::of(absent)));
}

}  // namespace
}  // namespace signals
