#include "analysis/in_memory.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "analysis/pass.h"
#include "feedback/index.h"
#include "support/test_support.h"

namespace analysis {
namespace {

using testsupport::TempDir;

std::string brief(const signals::Signal& s) {
    std::string t;
    for (const auto& x : s.scope.targets) t += x + ",";
    return s.severity + "|" + s.domain + "|" + s.scope.kind + "|" + t + "|" + s.message;
}

// The bundled project's story, analysed in memory, against what a full pass of
// the analyze command logs for it.
TEST(analyzeInMemory, SameFindingsAsAFullPassWithTheLogsIds) {
    TempDir dir;
    const std::string root = dir / "project";
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), root);
    auto graph = story::Parse(root + "/story/story.json");
    ASSERT_TRUE(graph);

    auto found = analyzeInMemory(*graph);
    ASSERT_FALSE(found.empty());
    const auto again = analyzeInMemory(*graph);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].signalId, again[i].signalId);  // stable across calls
        EXPECT_TRUE(found[i].signalId.starts_with("f-") && found[i].signalId.size() == 26) << found[i].signalId;
        ids.insert(found[i].signalId);
    }
    EXPECT_EQ(ids.size(), found.size());  // distinct findings, distinct ids

    // Before anything is logged the ids stay as they are.
    auto before = adoptLoggedIds(root + "/.zarno/signals.jsonl", found);
    ASSERT_TRUE(before);
    EXPECT_EQ(std::count(before->begin(), before->end(), true), 0);

    project::Loader loader;
    ASSERT_TRUE(loader.Load(root));
    Options full;
    full.full = true;
    auto pass = analysis::run(loader, full, *core::Context::background());
    ASSERT_TRUE(pass && pass->warnings.empty());
    std::vector<std::string> passBriefs, memBriefs;
    for (const auto& s : pass->signals) passBriefs.push_back(brief(s));
    for (const auto& s : found) memBriefs.push_back(brief(s));
    EXPECT_EQ(memBriefs, passBriefs);

    auto adopted = adoptLoggedIds(root + "/.zarno/signals.jsonl", found);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(std::count(adopted->begin(), adopted->end(), true), std::ptrdiff_t(found.size()));
    auto index = feedback::Builder{}.BuildIndex(root + "/.zarno/signals.jsonl");
    ASSERT_TRUE(index);
    for (const auto& s : found) {
        auto it = index->signals.find(s.signalId);
        ASSERT_NE(it, index->signals.end()) << s.signalId;
        EXPECT_EQ(it->second.message, s.message);
    }

    // A buffer edited in memory: the first scene renamed. Its logged findings
    // that quote the old heading are no longer detected; the rest stay current.
    auto edited = *graph;
    auto& first = edited.story.scenes[0];
    const std::string oldHeading = "'" + first.slugline + "'";
    first.slugline = "INT. NOWHERE - NIGHT";
    const auto present = presentInMemory(edited, analyzeInMemory(edited));
    std::size_t gone = 0;
    for (const auto& [id, e] : index->signals) {
        const bool quotes = e.message.find(oldHeading) != std::string::npos;
        EXPECT_EQ(feedback::NoLongerDetected(e, present).has_value(), quotes) << e.message;
        gone += quotes;
    }
    EXPECT_GT(gone, 0u);
}

}  // namespace
}  // namespace analysis
