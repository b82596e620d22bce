/*
 * Tests the judgement of single signals with a table, then splitting and counting, then the
 * findings record on disk. The helpers build inputs around a fixed timeline: entries are first
 * seen at 10:00 by default and the analysis runs at 12:00. The disk test is one sequence in which
 * later steps rely on the record left by earlier ones.
 */
#include <gtest/gtest.h>

#include "feedback/current.h"
#include "signals/latest.h"
#include "support/test_support.h"

namespace feedback {
namespace {

// The parse result is dereferenced unchecked, so `text` must be valid RFC 3339.
core::Time at(const char* text) { return *core::parseRfc3339(text); }

// The defaults make an entry one that latest() may judge: its domain is covered, it was first seen
// two hours before the analysis, and its provenance is empty. A case overrides only what it is
// about.
SignalEntry entry(std::string state, std::string kind, std::vector<std::string> targets, std::string domain = "pacing",
                  const char* firstSeen = "2026-01-01T10:00:00Z") {
    SignalEntry e;
    e.signalId = "01J0000000000000000000000A";
    e.state = std::move(state);
    e.severity = "low";
    e.domain = std::move(domain);
    e.scope = {std::move(kind), std::move(targets), true};
    e.message = "Scene 'X' is very short (2 total lines)";
    e.firstSeen = e.lastEvent = at(firstSeen);
    return e;
}

signals::Signal asSignal(const SignalEntry& e) {
    // Copies the same fields, in the same order, as NoLongerDetected does when it rebuilds a
    // signal, so both sides hash alike.
    return {e.signalId, e.severity, e.domain, e.scope, e.message, e.provenance};
}

// The latest whole-story analysis at noon, with the rule groups writing
// "pacing" and "character", having produced `found`.
signals::LatestFindings latest(const std::vector<signals::Signal>& found) {
    return {at("2026-01-01T12:00:00Z"), "run", {"character", "pacing"}, signals::stateHashesOf(found)};
}

// Leaves `latest` unset, so only the target test applies until a case adds findings.
Present story() {
    StoryIds ids;
    ids.scenes = {"s1", "s2"};
    ids.characters = {"c1"};
    ids.locations = {"l1"};
    return Present{ids, std::nullopt};
}

// `producedByLatest` has an effect only when `withLatest` is set. `want` is nullopt for an entry
// that must not be reported as gone.
struct Case {
    const char* name;
    SignalEntry e;
    bool withStory;
    bool withLatest;
    bool producedByLatest;
    std::optional<Gone::Why> want;
    // Stays empty for NotProduced cases, where the result carries a time and no target.
    std::string target = "";
};

TEST(NoLongerDetected, Table) {
    // Differs from the "not produced by the latest analysis" row only in its engine, so the
    // provenance alone must turn NotProduced into nullopt.
    auto llm = entry("detected", "scene", {"s1"});
    llm.provenance.engine = "zarno-tools/openai:gpt";
    // Rows come in near pairs that differ in one condition. First seen at 12:00:00 is gone but at
    // 12:00:01 is not, which pins the comparison as inclusive. "scene gone" is also marked as
    // produced, showing that a matching hash does not rescue a missing target.
    const Case cases[] = {
        {"current: targets exist, produced", entry("detected", "scene", {"s1"}), true, true, true, std::nullopt},
        {"scene gone", entry("detected", "scene", {"s9"}), true, true, true, Gone::Why::TargetMissing, "scene s9"},
        {"one of two targets gone", entry("acknowledged", "scene", {"s1", "s9"}), true, false, false,
         Gone::Why::TargetMissing, "scene s9"},
        {"character gone", entry("deferred", "character", {"c7"}, "character"), true, false, false,
         Gone::Why::TargetMissing, "character c7"},
        {"location gone", entry("detected", "location", {"l2"}), true, false, false, Gone::Why::TargetMissing,
         "location l2"},
        {"ignored is still judged", entry("ignored", "scene", {"s9"}), true, false, false, Gone::Why::TargetMissing,
         "scene s9"},
        {"resolved stays as it is", entry("resolved", "scene", {"s9"}), true, true, false, std::nullopt},
        {"archived stays as it is", entry("archived", "scene", {"s9"}), true, true, false, std::nullopt},
        {"story scope has no targets to miss", entry("detected", "story", {}), true, false, false, std::nullopt},
        {"other kinds are not checked", entry("detected", "entity", {"zz"}), true, false, false, std::nullopt},
        {"no story: targets not judged", entry("detected", "scene", {"s9"}), false, false, false, std::nullopt},
        {"not produced by the latest analysis", entry("detected", "scene", {"s1"}), true, true, false,
         Gone::Why::NotProduced},
        {"first seen after the analysis", entry("detected", "scene", {"s1"}, "pacing", "2026-01-01T12:00:01Z"), true,
         true, false, std::nullopt},
        {"seen at the analysis instant", entry("detected", "scene", {"s1"}, "pacing", "2026-01-01T12:00:00Z"), true,
         true, false, Gone::Why::NotProduced},
        {"domain the analysis did not run", entry("detected", "scene", {"s1"}, "dialogue"), true, true, false,
         std::nullopt},
        {"another engine's finding", llm, true, true, false, std::nullopt},
        {"no whole-story analysis recorded", entry("detected", "scene", {"s1"}), true, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Present p = c.withStory ? story() : Present{};
        if (c.withLatest) {
            // The findings hold a signal about s2 in every case, so a not-produced case meets a
            // non-empty record whose hash must not match.
            std::vector<signals::Signal> found = {asSignal(entry("detected", "scene", {"s2"}))};
            if (c.producedByLatest) found.push_back(asSignal(c.e));
            p.latest = latest(found);
        }
        const auto got = NoLongerDetected(c.e, p);
        // The assertion also guards `*c.want` below: past it, both optionals are set or both are
        // empty. A mismatch ends the whole test, so later rows do not run.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->why, *c.want) << c.name;
        EXPECT_EQ(got->target, c.target) << c.name;
    }
}

// Entry b is the only one with a missing target, and it sits in the middle so that the order of
// the remaining two is visible. It alone has the domain "character", so that domain must be absent
// from the counts taken over `current`.
TEST(NoLongerDetected, SplitKeepsOrderAndCountsOnlyWhatIsGiven) {
    const SignalEntry a = entry("detected", "scene", {"s1"}), b = entry("detected", "scene", {"s9"}, "character"),
                      c = entry("acknowledged", "scene", {"s2"});
    const auto split = SplitByCurrency({&a, &b, &c}, story());
    ASSERT_EQ(split.current, (std::vector<const SignalEntry*>{&a, &c}));
    ASSERT_EQ(split.gone.size(), 1u);
    EXPECT_EQ(split.gone[0].first, &b);
    EXPECT_EQ(split.gone[0].second.reason(), "scene s9 is no longer in the story");
    const auto st = StatisticsOf(split.current);
    EXPECT_EQ(st.total, 2);
    EXPECT_EQ(st.byState, (std::map<std::string, std::int64_t>{{"acknowledged", 1}, {"detected", 1}}));
    EXPECT_EQ(st.byDomain, (std::map<std::string, std::int64_t>{{"pacing", 2}}));
}

// The record as the analyses leave it on disk: a whole-story pass replaces it,
// a partial pass only adds, and a present read from a project sees both parts.
TEST(LatestFindings, WholeStoryReplacesPartialAdds) {
    testsupport::TempDir dir;
    const std::string zarno = dir / "proj/.zarno";
    const auto s1 = asSignal(entry("detected", "scene", {"s1"})), s2 = asSignal(entry("detected", "scene", {"s2"}));

    ASSERT_TRUE(signals::AddPartialFindings(zarno, {s1}));  // nothing to amend yet
    // A missing record is a successful read holding no value, unlike the unreadable record at the
    // end of this test, where the read itself fails.
    auto none = signals::ReadLatestFindings(zarno);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // The signal and the "pacing" domain are passed twice on purpose: the domains must come back
    // sorted and without repeats, and the repeated signal must not show in the hashes.
    ASSERT_TRUE(signals::RecordWholeStoryFindings(zarno, {s1, s1}, {"pacing", "character", "pacing"}, "run-1"));
    // The partial pass adds the hash of s2 but must leave the run id and the domains of run-1 as
    // they were.
    ASSERT_TRUE(signals::AddPartialFindings(zarno, {s2}));
    auto got = signals::ReadLatestFindings(zarno);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->runId, "run-1");
    EXPECT_EQ((*got)->domains, (std::vector<std::string>{"character", "pacing"}));
    EXPECT_EQ((*got)->hashes, signals::stateHashesOf({s1, s2}));

    // A whole-story pass that found nothing still replaces the record, so the hashes of both s1
    // and s2 must be gone.
    ASSERT_TRUE(signals::RecordWholeStoryFindings(zarno, {}, {"pacing"}, "run-2"));
    got = signals::ReadLatestFindings(zarno);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE((*got)->hashes.empty());

    testsupport::writeFile(dir / "proj/story/story.json",
                           R"({"story":{"id":"t","scenes":[{"id":"s1","index":1}],"characters":[{"id":"c1"}]}})");
    const Present p = LoadPresent(dir / "proj/story/story.json", zarno);
    ASSERT_TRUE(p.story && p.latest);
    EXPECT_EQ(p.story->scenes, (std::unordered_set<std::string>{"s1"}));
    EXPECT_EQ(p.latest->runId, "run-2");

    // "yesterday" does not parse as a time, so the read fails. LoadPresent turns that failure into
    // an unset `latest`, and the empty story path makes it skip the story.
    testsupport::writeFile(zarno + "/latest-findings.json", R"({"analyzedAt":"yesterday"})");
    EXPECT_FALSE(signals::ReadLatestFindings(zarno));
    EXPECT_FALSE(LoadPresent("", zarno).latest);  // unreadable: not judged by
}

}  // namespace
}  // namespace feedback
