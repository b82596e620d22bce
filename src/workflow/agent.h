// The decision agent of the analysis and media workflows. At every engine step
// it reads the node's kind from its spec, has the NodeRunner do the node's
// work, and answers advance / suspend / complete. Reasons follow a convention
// the runner interprets: "fatal:" ends a run, "review:" pauses an interactive
// session, "processed " reports batch progress; any other suspension is
// stepped again.
//
// Entity loading that fails three times in a row is fatal (no endless retry);
// a batch analyses one entity per step, so its position survives suspensions
// on the blackboard.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plexa/engine.h"
#include "workflow/node_executor.h"

namespace workflow {

class AnalysisAgent final : public plexa::DecisionAgent {
public:
    explicit AnalysisAgent(std::shared_ptr<NodeRunner> executor);

    core::Result<plexa::Decision> Resolve(const plexa::ContextPtr& ctx, const plexa::DecisionContext& dc) override;

    // One approval passes exactly one review node.
    void ApproveReview() { reviewApproved_ = true; }
    bool reviewApproved() const { return reviewApproved_; }

    AgentConfig Config;
    std::string CurrentEntity;

    // Consecutive failures of entity loading before the run is failed.
    static constexpr int kMaxLoadFailures = 3;

private:
    plexa::Decision batchAnalyze(const plexa::ContextPtr& ctx, const plexa::DecisionContext& dc);
    plexa::Decision singleAnalyze(const plexa::ContextPtr& ctx, const plexa::DecisionContext& dc,
                                  const std::string& nodeScope);
    void setEntity(const std::string& e);

    std::shared_ptr<NodeRunner> executor_;
    bool reviewApproved_ = false;
    int loadFailures_ = 0;
    plexa::Value entityList_;             // the batch's entity list (kept alive)
    std::vector<std::size_t> textItems_;  // positions of its text items
};

}  // namespace workflow
