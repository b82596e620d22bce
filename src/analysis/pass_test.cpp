#include "analysis/pass.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "feedback/current.h"
#include "feedback/index.h"
#include "support/test_support.h"

namespace analysis {
namespace {

using testsupport::TempDir;

struct PassFixture : ::testing::Test {
    TempDir dir;
    std::string root = dir / "project";
    void SetUp() override { testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), root); }

    Outcome run(Options opts = {}) {
        project::Loader loader;
        EXPECT_TRUE(loader.Load(root));
        auto o = analysis::run(loader, opts, *core::Context::background());
        EXPECT_TRUE(o) << (o ? "" : o.error().message());
        return o ? std::move(*o) : Outcome{};
    }
};

// A pass whose signals could not be written must not let the next pass skip the
// rules: the story state is recorded only once every signal is in the log.
TEST_F(PassFixture, FailedSignalWriteLeavesTheStateForTheNextPass) {
    std::filesystem::remove_all(root + "/.zarno");
    std::filesystem::create_directories(root + "/.zarno/signals.jsonl");  // a directory: appends fail
    const Outcome failed = run();
    ASSERT_FALSE(failed.signals.empty());
    EXPECT_EQ(failed.warnings.size(), failed.signals.size());
    EXPECT_FALSE(std::filesystem::exists(root + "/.zarno/story-state.jsonl"));

    std::filesystem::remove_all(root + "/.zarno/signals.jsonl");
    const Outcome redone = run();
    EXPECT_FALSE(redone.scope.recomputationSkipped);
    EXPECT_EQ(redone.signals.size(), failed.signals.size());
    EXPECT_TRUE(redone.warnings.empty());

    const Outcome unchanged = run();
    EXPECT_TRUE(unchanged.scope.recomputationSkipped);
    EXPECT_TRUE(unchanged.signals.empty());
}

// What a pass reports of the story (the scenes, characters and locations of the
// report), written in the record form whichever form the pass read the story in.
std::string reportedStory(const Outcome& o) {
    core::JsonWriter w;
    w.beginArray();
    if (o.document) {
        story::writeList(w, o.traverseView.scenes, story::writeSceneView);
        story::writeList(w, o.traverseView.characters, story::writeCharacterView);
        story::writeList(w, o.traverseView.locations, story::writeLocationView);
    } else {
        story::writeList(w, o.traverse.scenes, story::writeScene);
        story::writeList(w, o.traverse.characters, story::writeCharacter);
        story::writeList(w, o.traverse.locations, story::writeLocation);
    }
    w.endArray();
    return w.take();
}

// A pass over an unchanged story skips the rules without decoding the story's
// records; it reports the story as a pass that ran the rules does, whole or
// narrowed to the scope the events give.
TEST_F(PassFixture, UnchangedPassReportsTheStoryWithoutItsRecords) {
    const Outcome first = run();
    ASSERT_FALSE(first.document);
    ASSERT_EQ(first.scope.finalScope.kind, "scene");  // the bundled events name scenes
    const Outcome unchanged = run();
    ASSERT_TRUE(unchanged.scope.recomputationSkipped);
    ASSERT_TRUE(unchanged.document);
    EXPECT_EQ(unchanged.scope.currentHash, first.scope.currentHash);
    EXPECT_EQ(unchanged.traverseView.sceneCount, first.traverse.sceneCount);
    EXPECT_EQ(reportedStory(unchanged), reportedStory(first));

    std::filesystem::remove(root + "/events.jsonl");
    const Outcome whole = run();
    ASSERT_TRUE(whole.document);
    EXPECT_EQ(whole.scope.finalScope.kind, "story");
    Options full;
    full.full = true;
    const Outcome forced = run(full);
    ASSERT_FALSE(forced.document);
    EXPECT_EQ(forced.scope.currentHash, whole.scope.currentHash);
    EXPECT_EQ(reportedStory(whole), reportedStory(forced));
    EXPECT_EQ(whole.storyId, forced.storyId);
    EXPECT_EQ(whole.storyTitle, forced.storyTitle);
}

// After a whole-story pass the findings it no longer produces (a scene renamed,
// a scene removed) are told apart from the current ones; a partial pass adds
// what it finds without judging the rest.
TEST_F(PassFixture, WholeStoryPassTellsCurrentFindingsFromOldOnes) {
    Options full;
    full.full = true;
    const Outcome first = run(full);
    ASSERT_FALSE(first.signals.empty());
    const project::Paths paths(root);

    auto currency = [&] {
        auto index = feedback::Builder{}.BuildIndex(paths.signalsLog());
        EXPECT_TRUE(index);
        std::vector<const feedback::SignalEntry*> all;
        for (const auto& [id, e] : index->signals) all.push_back(&e);
        auto present = feedback::LoadPresent(paths.storyJSON(), paths.zarnoDir());
        auto split = feedback::SplitByCurrency(all, present);
        std::set<std::string> gone;
        for (const auto& [e, why] : split.gone) gone.insert(e->message);
        return std::make_pair(std::move(index), gone);
    };
    EXPECT_TRUE(currency().second.empty());

    // Rename every slugline: findings that quote it are no longer produced.
    auto story = testsupport::readFile(paths.storyJSON());
    for (auto pos = story.find("\"slugline\": \""); pos != std::string::npos; pos = story.find("\"slugline\": \"", pos + 1))
        story.insert(pos + 13, "LATE ");
    testsupport::writeFile(paths.storyJSON(), story);
    std::filesystem::remove(root + "/events.jsonl");
    const Outcome renamed = run(full);
    const auto [index, gone] = currency();
    std::size_t quoting = 0;
    for (const auto& s : first.signals) {
        const bool quotes = s.message.find("Scene '") != std::string::npos;
        quoting += quotes;
        EXPECT_EQ(gone.contains(s.message), quotes) << s.message;
    }
    ASSERT_GT(quoting, 0u);
    EXPECT_EQ(index->signals.size() - gone.size(), renamed.signals.size());
}

TEST_F(PassFixture, ParseFailureAndCancellationAreErrors) {
    project::Loader loader;
    ASSERT_TRUE(loader.Load(root));
    auto cancelled = core::Context::background()->withCancel();
    cancelled->cancel();
    auto o = analysis::run(loader, {}, *cancelled);
    ASSERT_FALSE(o);
    EXPECT_FALSE(std::filesystem::exists(root + "/.zarno/story-state.jsonl"));

    testsupport::writeFile(root + "/story/story.json", "{");
    o = analysis::run(loader, {}, *core::Context::background());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message().rfind("failed to parse story graph: ", 0), 0u) << o.error().message();
}

}  // namespace
}  // namespace analysis
