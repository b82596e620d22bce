/*
 * Runs one interactive workflow from its first review to completion against a fake tool, with a
 * journal in a temporary directory. It checks that a session pauses, that two simultaneous resumes
 * cannot both win, that an approval is used up by one review, and that a completed session leaves
 * the store.
 */
#include "workflow/session.h"

#include <future>

#include <gtest/gtest.h>

#include "workflow/test_fixture.h"

namespace workflow {
namespace {

using plexa::Value;

TEST(Sessions, PauseAtReviewsAndResume) {
    testsupport::TempDir dir;
    const std::string project = testing::makeProject(dir, 1, 1, 1);
    Runner runner(testing::fakeTool(), dir / "journal");
    runner.onCompleted = nullptr;
    // The review node runs the tool's --version: slow it down so that two
    // resumes overlap.
    runner.configureExecutor = [](NodeExecutor& ex) {
        ex.tool.extraEnv = {{"FAKE_ZT_MATCH", "--version"}, {"FAKE_ZT_SLEEP_MS", "400"}};
    };
    std::vector<RunEvent> events;
    std::mutex mu;
    // The two concurrent resumes below step on their own threads, so the event list needs a lock.
    auto emit = [&](const RunEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
    };
    auto store = NewSessionStore();
    RunParams p;
    p.workflowId = "interactive-analysis";
    p.projectPath = project;
    auto ctx = core::Context::background();
    // Returns only once the session has paused, so the checks below need no waiting.
    auto started = store->StartSession(ctx, runner, p, emit);
    ASSERT_TRUE(started) << started.error().message();
    const std::string id = (*started)->Info().id;
    auto info = (*started)->Info();
    EXPECT_EQ(info.state, "suspended");
    EXPECT_EQ(info.nodeId, "REVIEW_SCENES");
    EXPECT_EQ(info.reason, "review: REVIEW_SCENES");
    EXPECT_EQ(events.back().topic, "oru.analysis.suspended");
    EXPECT_EQ(events.back().payload.at("sessionId"), Value(id));

    EXPECT_EQ(store->ResumeSession(ctx, "nope", {}, "").error().message(), "session \"nope\" not found");

    // Two callers at once: exactly one resumes.
    auto a = std::async(std::launch::async, [&] { return store->ResumeSession(ctx, id, {}, "a"); });
    auto b = std::async(std::launch::async, [&] { return store->ResumeSession(ctx, id, {}, "b"); });
    auto ra = a.get(), rb = b.get();
    // Exactly one result holds a value: the two flags must differ, whichever caller came first.
    ASSERT_NE(ra.has_value(), rb.has_value());
    const auto& refused = ra ? rb : ra;
    // This message depends on the overlap. If the winner had already paused again, the second
    // caller would find "suspended" and resume as well, hence the 400 ms delay above.
    EXPECT_EQ(refused.error().message(), "session \"" + id + "\" is running, not suspended");
    const auto& resumed = ra ? ra : rb;
    EXPECT_EQ(resumed->state, "suspended") << "no approval: the same review pauses again";
    EXPECT_EQ(resumed->nodeId, "REVIEW_SCENES");

    // One approval passes exactly one review node.
    auto next = store->ResumeSession(ctx, id, {{"review_approved", Value(true)}}, "ui");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->nodeId, "REVIEW_CHARACTERS");
    // The second approval must lead to another pause rather than the end, because the third resume
    // still has to find the session.
    ASSERT_TRUE(store->ResumeSession(ctx, id, {{"review_approved", Value(true)}}, "ui"));
    auto done = store->ResumeSession(ctx, id, {{"review_approved", Value(true)}}, "ui");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->state, "completed");
    EXPECT_EQ(events.back().topic, "oru.analysis.completed");
    EXPECT_EQ(store->ActiveCount(), 0u);
    // A finished session is reported as not found rather than as completed, because its entry was
    // erased when the run ended.
    EXPECT_EQ(store->ResumeSession(ctx, id, {}, "").error().message(), "session \"" + id + "\" not found");
    // The journal file is named after the session id, and finding this key shows that buffered
    // blackboard writes reached the disk.
    EXPECT_TRUE(testsupport::readFile(dir / ("journal/" + id + ".ndjson")).find("summary_written") != std::string::npos);
}

}  // namespace
}  // namespace workflow
