#include "daemon/watcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace oru::daemon {
namespace {

using namespace std::chrono_literals;

// Time moves only when the watcher sleeps.
class FakeClock final : public Clock {
public:
    TimePoint now() override { return t; }
    bool sleepUntil(const core::Context&, TimePoint until) override {
        if (ticksLeft-- <= 0) return false;
        sleeps.push_back(until - t);
        t = until;
        if (onTick) onTick(t);
        return true;
    }
    TimePoint t{};
    int ticksLeft = 0;
    std::vector<Clock::TimePoint::duration> sleeps;
    std::function<void(TimePoint)> onTick;
};

struct Recorder {
    std::vector<std::string> log;
    Snapshot snap{{"/p/story.json", {true, 1, 1}}};
    int analyses = 0;
    Watcher::Hooks hooks() {
        Watcher::Hooks h;
        h.snapshot = [this] { return snap; };
        h.onChanges = [this](const std::vector<std::string>& paths) { log.push_back("changes:" + paths[0]); };
        h.emit = [this](std::string_view topic, core::Value) { log.push_back(std::string(topic)); };
        h.enqueueAnalysis = [this] {
            ++analyses;
            log.push_back("enqueue");
        };
        return h;
    }
};

TEST(Watcher, DebouncesSavesIntoOneAnalysis) {
    FakeClock clock;
    Recorder rec;
    Watcher w(clock, 250ms, 350ms, rec.snap, rec.hooks());
    auto start = clock.t;
    // Saves at 200 ms and 300 ms: seen at the ticks of 250 ms and 500 ms.
    clock.onTick = [&](Clock::TimePoint t) {
        if (t - start == 250ms) rec.snap["/p/story.json"] = {true, 2, 2};
        if (t - start == 500ms) rec.snap["/p/story.json"] = {true, 3, 3};
    };
    clock.ticksLeft = 8;
    w.run(*core::Context::background());
    EXPECT_EQ(rec.analyses, 1);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"changes:/p/story.json", "oru.fs.changed", "changes:/p/story.json",
                                                 "oru.fs.changed", "oru.analysis.queued", "enqueue"}));
}

TEST(Watcher, PollFloorAndZeroDebounce) {
    FakeClock clock;
    Recorder rec;
    Watcher w(clock, 10ms, 0ms, rec.snap, rec.hooks());
    EXPECT_EQ(w.poll(), 50ms);
    clock.onTick = [&](Clock::TimePoint) { rec.snap["/p/story.json"].size++; };
    clock.ticksLeft = 2;
    w.run(*core::Context::background());
    EXPECT_EQ(clock.sleeps, (std::vector<Clock::TimePoint::duration>{50ms, 50ms}));
    EXPECT_EQ(rec.analyses, 2);  // queued on the same tick that saw the change
}

TEST(Watcher, OwnChangesAreReportedButQueueNothing) {
    FakeClock clock;
    Recorder rec;
    rec.snap["/p/events.jsonl"] = {true, 10, 1};
    Watcher::Hooks h = rec.hooks();
    h.ownChange = [](const std::string& path, const FileState&, const FileState&) { return path == "/p/events.jsonl"; };
    Watcher w(clock, 50ms, 0ms, rec.snap, std::move(h));
    auto start = clock.t;
    clock.onTick = [&](Clock::TimePoint t) {
        if (t - start == 50ms) rec.snap["/p/events.jsonl"] = {true, 20, 2};  // own: reported only
        if (t - start == 100ms) {  // own and a story save on the same tick: the save counts
            rec.snap["/p/events.jsonl"] = {true, 30, 3};
            rec.snap["/p/story.json"] = {true, 2, 2};
        }
    };
    clock.ticksLeft = 4;
    w.run(*core::Context::background());
    EXPECT_EQ(rec.analyses, 1);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"changes:/p/events.jsonl", "oru.fs.changed", "changes:/p/events.jsonl",
                                                 "oru.fs.changed", "oru.analysis.queued", "enqueue"}));
}

// A quiet window in which the followed script changed queues the follow job
// (parse, then analysis) instead of a plain analysis; other windows do not.
TEST(Watcher, ScriptChangeQueuesTheFollowJob) {
    FakeClock clock;
    Recorder rec;
    rec.snap["/w/draft.fountain"] = {true, 5, 1};
    std::vector<std::string> queued;
    Watcher::Hooks h = rec.hooks();
    h.emit = [&](std::string_view topic, core::Value payload) {
        if (topic == "oru.analysis.queued") queued.push_back(core::StringAt(*payload.asMap(), "trigger"));
    };
    h.followedScript = "/w/draft.fountain";
    int follows = 0;
    h.enqueueFollow = [&] { ++follows; };
    Watcher w(clock, 50ms, 100ms, rec.snap, std::move(h));
    auto start = clock.t;
    clock.onTick = [&](Clock::TimePoint t) {
        const auto at = t - start;
        if (at == 50ms) rec.snap["/w/draft.fountain"] = {true, 6, 2};   // the script, then the story in
        if (at == 100ms) rec.snap["/p/story.json"] = {true, 2, 2};      // the same window: one follow job
        if (at == 400ms) rec.snap["/p/story.json"] = {true, 3, 3};      // the story alone: an analysis
    };
    clock.ticksLeft = 12;
    w.run(*core::Context::background());
    EXPECT_EQ(follows, 1);
    EXPECT_EQ(rec.analyses, 1);
    EXPECT_EQ(queued, (std::vector<std::string>{"script-change", "file-change"}));
}

// The files a follow parse replaces are its own while it runs and in the
// state it left them; any later change is someone else's.
TEST(OwnReplaces, CoversTheParseWindowAndItsResult) {
    testsupport::TempDir dir;
    const std::string story = dir / "story.json", other = dir / "events.jsonl";
    testsupport::writeFile(story, "1");
    OwnReplaces own({story});
    auto state = [&] { return snapshotFiles({story})[story]; };

    EXPECT_FALSE(own.covers(story, state()));  // no parse yet
    own.begin();
    testsupport::writeFile(story, "22");
    EXPECT_TRUE(own.covers(story, state()));   // seen while the parse runs
    EXPECT_FALSE(own.covers(other, FileState{true, 1, 1}));
    testsupport::writeFile(story, "333");
    own.end();
    EXPECT_TRUE(own.covers(story, state()));   // seen after: the state it left
    EXPECT_FALSE(own.covers(story, state()));  // looked at once
    own.begin();
    own.end();
    testsupport::writeFile(story, "4444");  // a save after the parse
    EXPECT_FALSE(own.covers(story, state()));
}

// Which growth of events.jsonl the daemon's own runs account for.
TEST(OwnAppends, CoversOnlyBytesAppendedDuringARun) {
    testsupport::TempDir dir;
    const std::string f = dir / "events.jsonl";
    auto append = [&](int n) { std::ofstream(f, std::ios::app) << std::string(std::size_t(n), 'x'); };
    auto state = [&] { return snapshotFiles({f})[f]; };
    OwnAppends own(f);

    // The file appears during a run.
    FileState s0 = state();
    own.begin();
    append(10);
    EXPECT_TRUE(own.covers(s0, state()));  // seen while the run is still going
    append(5);
    own.end();
    FileState s1 = state();
    EXPECT_TRUE(own.covers(s0, s1));

    // Another program appends before a run starts: the growth is not all own.
    append(3);
    own.begin();
    append(7);
    own.end();
    FileState s2 = state();
    EXPECT_FALSE(own.covers(s1, s2));

    // ... or after it ended.
    own.begin();
    append(4);
    own.end();
    append(1);
    FileState s3 = state();
    EXPECT_FALSE(own.covers(s2, s3));

    // Overlapping runs (a job and a workflow run) make one window.
    own.begin();
    append(2);
    own.begin();
    own.end();
    append(2);
    own.end();
    FileState s4 = state();
    EXPECT_TRUE(own.covers(s3, s4));

    // A file that shrank, vanished or only changed its time is never own.
    own.begin();
    EXPECT_FALSE(own.covers(s4, FileState{true, s4.size, s4.modTimeNano + 1}));
    EXPECT_FALSE(own.covers(s4, FileState{true, 1, s4.modTimeNano + 1}));
    EXPECT_FALSE(own.covers(s4, FileState{}));
    own.end();
}

TEST(Watcher, SnapshotAndDiff) {
    testsupport::TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    testsupport::writeFile(a, "x");
    Snapshot s1 = snapshotFiles({a, b});
    EXPECT_TRUE(s1[a].exists);
    EXPECT_EQ(s1[b], FileState{});
    testsupport::writeFile(b, "yy");
    ::unlink(a.c_str());
    Snapshot s2 = snapshotFiles({a, b});
    EXPECT_EQ(diffFiles(s1, s2), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(diffFiles(s2, snapshotFiles({a, b})).empty());
}

}  // namespace
}  // namespace oru::daemon
