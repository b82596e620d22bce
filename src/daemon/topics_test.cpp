/*
 * Checks the topic filter, the text rendering, the events relay and its payload, and also the
 * progress tracker and status snapshot from daemon/status.h. The relay test works on a real file
 * in a temporary directory and is one long sequence: each step depends on the offset and seen ids
 * left by the steps before it, so steps cannot be reordered or dropped on their own.
 */
#include "daemon/topics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/json_value.h"
#include "daemon/status.h"
#include "core/fd.h"
#include "support/test_support.h"

namespace oru::daemon {
namespace {

// Writes the text exactly as given, without adding a newline, so tests can leave a line half
// finished. It returns void because the ASSERT macros need that; a failure leaves this helper but
// not the calling test.
void append(const std::string& path, const std::string& text) {
    const core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), ssize_t(text.size()));
}

// Dereferences unchecked, which holds for drainNew results since those have a string "eventId".
std::vector<std::string> ids(const std::vector<core::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(*e.asMap()->at("eventId").asString());
    return out;
}

TEST(Topics, FilterIsExactAndSorted) {
    TopicFilter f;
    EXPECT_FALSE(f.Match("oru.fs.changed"));
    EXPECT_EQ(f.Set({" oru.fs.changed ", "daemon.started", "", "daemon.started"}),
              (std::vector<std::string>{"daemon.started", "oru.fs.changed"}));
    EXPECT_TRUE(f.Match("oru.fs.changed"));
    EXPECT_FALSE(f.Match("oru.fs"));
    EXPECT_EQ(f.Remove({"daemon.started "}), (std::vector<std::string>{"oru.fs.changed"}));
    // A wildcard is not a topic name, so "oru.fs.*" is reported; the repeated "zzz" appears once
    // and the blank entry not at all.
    EXPECT_EQ(invalidTopics({"oru.fs.*", " oru.fs.changed ", "zzz", "zzz", " "}),
              (std::vector<std::string>{"oru.fs.*", "zzz"}));
}

TEST(Topics, RenderValue) {
    core::Map m{{"paths", core::Value(core::List{core::Value("a"), core::Value("b")})},
                {"n", core::Value()},
                {"ok", core::Value(true)},
                {"runs", runStatsValue(RunStats{3, 2, 1, 0})},
                {"x", core::Value(1.5)}};
    EXPECT_EQ(renderValue(core::Value(m)), "map[n:<nil> ok:true paths:[a b] runs:{3 2 1 0} x:1.5]");
}

TEST(Topics, RelayReadsOnlyNewEventsAndWaitsForWholeLines) {
    testsupport::TempDir dir;
    const std::string path = dir / "events.jsonl";
    append(path, "{\"eventId\":\"old\"}\n");
    EventRelay relay;
    ASSERT_TRUE(relay.markExisting(path));
    EXPECT_TRUE(relay.drainNew(path)->empty());  // present at start: never relayed

    append(path, "{\"eventId\":\"e1\"}\nnot json\n{\"op\":\"x\"}\n{\"eventId\":\"e2\",\"op\":\"a\"}\n{\"eventId\":\"e1\"}\n");
    // Of the five lines, one is not JSON, one has no id and the last repeats e1 within the same
    // batch, which leaves e1 and e2.
    EXPECT_EQ(ids(*relay.drainNew(path)), (std::vector<std::string>{"e1", "e2"}));

    // A half-written last line is relayed once, when it is whole.
    append(path, "{\"eventId\":\"e3\",");
    EXPECT_TRUE(relay.drainNew(path)->empty());
    append(path, "\"op\":\"b\"}");
    // The object is whole now but still lacks its newline, so it is relayed as it stands and the
    // offset stays in front of it.
    EXPECT_EQ(ids(*relay.drainNew(path)), (std::vector<std::string>{"e3"}));
    append(path, "\n{\"eventId\":\"e4\"}\n");
    // The newline makes the relay read the e3 line a second time; its seen id holds it back and e4
    // comes out alone.
    EXPECT_EQ(ids(*relay.drainNew(path)), (std::vector<std::string>{"e4"}));

    // A replaced file is read again from the start; seen ids stay seen.
    testsupport::writeFile(path, "{\"eventId\":\"e1\"}\n{\"eventId\":\"e5\"}\n");
    // The new content is shorter than the offset already reached, so reading restarts at 0 even if
    // the file keeps its identity.
    EXPECT_EQ(ids(*relay.drainNew(path)), (std::vector<std::string>{"e5"}));

    // A line too long fails the read until it is gone.
    append(path, std::string(70000, ' ') + "\n{\"eventId\":\"e6\"}\n");
    // The length is checked before trimming, so 70000 spaces fail although a blank line would
    // otherwise be skipped.
    auto r = relay.drainNew(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bufio.Scanner: token too long");
    EXPECT_FALSE(relay.drainNew(path));
    ::unlink(path.c_str());
    // The missing file resets the offset, which ends the failure.
    EXPECT_TRUE(relay.drainNew(path)->empty());
    append(path, "{\"eventId\":\"e6\"}\n");
    // e6 was in the file during the failed reads, but those returned before any id was recorded,
    // so it is still new.
    EXPECT_EQ(ids(*relay.drainNew(path)), (std::vector<std::string>{"e6"}));
}

TEST(Topics, VeldEventPayload) {
    auto ev = parseJsonValue(R"({"eventId":"e","op":"a","status":" ","target":{"kind":"scene"},"run":"r"})");
    auto p = encodeJsonValue(buildVeldEventPayload(*ev));
    // The blank "status" and the string "run" stay inside "event" and are not copied to the top
    // level.
    EXPECT_EQ(*p, R"({"event":{"eventId":"e","op":"a","run":"r","status":" ","target":{"kind":"scene"}},"op":"a","source":"events.jsonl","target":{"kind":"scene"}})");
}

TEST(Status, ProgressTrackerFollowsRuns) {
    ProgressTracker t(4);
    auto e1 = parseJsonValue(R"({"run":{"runId":"r1"},"op":"bot.analyze","status":"started"})");
    auto rec = t.Process(*e1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->asMap()->at("active"), core::Value(true));
    EXPECT_EQ(rec->asMap()->at("completed"), core::Value(std::int64_t(0)));
    EXPECT_EQ(rec->asMap()->at("percent"), core::Value(0.0));
    auto e2 = parseJsonValue(
        R"({"run":{"runId":"r1"},"op":"bot.analyze.scene","status":"completed","target":{"kind":"scene","id":"s1"}})");
    rec = t.Process(*e2);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->asMap()->at("completed"), core::Value(std::int64_t(1)));
    // One of four scenes is 25 percent; raising the total to five below turns the same count into
    // 20.
    EXPECT_EQ(rec->asMap()->at("percent"), core::Value(25.0));
    EXPECT_EQ(rec->asMap()->at("active"), core::Value(false));
    EXPECT_FALSE(t.Process(*e2));  // the same completion again changes nothing
    EXPECT_FALSE(t.Process(*parseJsonValue(R"({"run":{"runId":" "},"op":"x"})")));
    EXPECT_TRUE(t.SetTotalScenes(4).empty());
    auto changed = t.SetTotalScenes(5);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].asMap()->at("percent"), core::Value(20.0));
    changed = t.SetTotalScenes(0);
    ASSERT_EQ(changed.size(), 1u);
    // With a total of zero there is nothing to divide by, and the percentage is expected to be
    // null.
    EXPECT_TRUE(changed[0].asMap()->at("percent").isNull());
}

TEST(Status, FreshStatusSnapshot) {
    RuntimeState s;
    s.init({core::fromUnixNanos(1'700'000'000'500'000'000), "/p", true, "deterministic", "zarno-tools", "stdio"});
    auto text = encodeJsonValue(s.StatusSnapshot());
    ASSERT_TRUE(text);
    // Cutting before "capabilities" keeps this check independent of what that entry holds.
    const std::string head = text->substr(0, text->find(",\"capabilities\""));
    EXPECT_EQ(head, R"({"analysisProcesses":[],"analyzeExecutor":"zarno-tools","analyzing":false)");
    // The counts in "runs" keep the order total, succeeded, partial, failed, while the keys around
    // them are sorted. The half second in the start time prints as ".5", without trailing zeros.
    EXPECT_NE(text->find(R"("lastRun":{"scopeKind":"","scopeTargets":null,"signalsEmitted":0,"trigger":""},"project":"/p","queued":0,"runs":{"total":0,"succeeded":0,"partial":0,"failed":0},"startedAt":"2023-11-14T22:13:20.5Z","watching":true})"),
              std::string::npos)
        << *text;
}

}  // namespace
}  // namespace oru::daemon
