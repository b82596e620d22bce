#include "analysis/pass.h"

#include <filesystem>

#include <gtest/gtest.h>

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
        auto o = analysis::Run(loader, opts, *core::Context::background());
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

TEST_F(PassFixture, ParseFailureAndCancellationAreErrors) {
    project::Loader loader;
    ASSERT_TRUE(loader.Load(root));
    auto cancelled = core::Context::background()->withCancel();
    cancelled->cancel();
    auto o = analysis::Run(loader, {}, *cancelled);
    ASSERT_FALSE(o);
    EXPECT_FALSE(std::filesystem::exists(root + "/.zarno/story-state.jsonl"));

    testsupport::writeFile(root + "/story/story.json", "{");
    o = analysis::Run(loader, {}, *core::Context::background());
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message().rfind("failed to parse story graph: ", 0), 0u) << o.error().message();
}

}  // namespace
}  // namespace analysis
