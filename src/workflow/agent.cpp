/*
 * Turns one workflow node into one decision per call. Resolve picks a branch by the node's kind,
 * and the NodeRunner's result, a list of blackboard writes, travels back inside the Decision. The
 * runner is told the current scope and entity through setters, not through RunNode's arguments, so
 * these must be set before the call. Progress of a batch lives on the blackboard, while the agent
 * itself keeps the review approval, the count of load failures and an index of the batch's entity
 * list between calls.
 */
#include "workflow/agent.h"

#include <algorithm>

namespace workflow {

using plexa::Decision;
using plexa::DecisionContext;
using plexa::Value;

namespace {

// Takes the first valid edge, so the order of the valid edges decides when several are open. With
// none open the workflow completes, and the writes are delivered either way.
Decision autoAdvance(const DecisionContext& dc, Writes writes = {}) {
    if (!dc.validEdges.empty())
        return Decision{std::string(plexa::kDecisionAdvance), dc.validEdges.front().id, std::move(writes), ""};
    return Decision{std::string(plexa::kDecisionComplete), "", std::move(writes), ""};
}

Decision suspend(std::string reason, Writes writes = {}) {
    return Decision{std::string(plexa::kDecisionSuspend), "", std::move(writes), std::move(reason)};
}

// A missing key and a value that is not text both read as "", so callers need no separate check.
std::string specText(const plexa::Node& n, std::string_view key) {
    auto it = n.spec.find(key);
    if (it == n.spec.end() || !it->second.asString()) return "";
    return *it->second.asString();
}

// Kinds that share one treatment: run, then advance, with a failure ending the run. The match is
// exact. Kinds with their own branch in Resolve are not listed here.
bool executeAndAdvance(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {
        "ingest", "validate", "compute-scope", "deterministic-rules", "emit-signals", "summarize",
        "extract-scene", "load-appearance", "build-image-prompt", "save-artwork", "load-casting",
        "load-full-casting", "resolve-voice-profile", "build-audition-text", "save-speech-audio",
        "save-dialogue-audio", "load-composition", "process-dialogue-batch", "merge-audio-tracks",
        "save-scene-audio", "save-table-read",
        // The narrator and action-audio kinds of the table read and the action
        // audio workflow do real work too; passing them unrun would drop the
        // narration without a word.
        "load-narrator", "resolve-narrator", "process-action-batch", "save-action-audio"};
    return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

Value integer(std::int64_t v) { return Value(v); }

}  // namespace

// The runner must not be null, because the branches that do work call it directly.
AnalysisAgent::AnalysisAgent(std::shared_ptr<NodeRunner> executor) : executor_(std::move(executor)) {}

// Keeps the public CurrentEntity and the runner's own entity in step; analyze-entity has no other
// parameter naming its entity.
void AnalysisAgent::setEntity(const std::string& e) {
    CurrentEntity = e;
    executor_->SetCurrentEntity(e);
}

core::Result<Decision> AnalysisAgent::Resolve(const plexa::ContextPtr& ctx, const DecisionContext& dc) {
    if (!dc.node || !dc.blackboard) return suspend("fatal:no node to resolve");
    const plexa::Node& node = *dc.node;
    const std::string kind = specText(node, "type");
    const plexa::BlackboardReader& bb = *dc.blackboard;

    if (kind == "terminal") return Decision{std::string(plexa::kDecisionComplete), "", {}, ""};
    if (kind == "invoke" || kind == "check-ingested") return autoAdvance(dc);

    if (kind == "review") {
        // The approval is used up here, so the next review node pauses again. Without one, the
        // review is run and the node suspends, and stepping it again repeats the work.
        if (reviewApproved_) {
            reviewApproved_ = false;
            return autoAdvance(dc);
        }
        auto w = executor_->RunNode(ctx, "review", bb);
        // A failed review keeps the "review:" prefix, so it pauses the session and does not end
        // the run.
        if (!w) return suspend("review: awaiting review at " + node.id + ": " + w.error().message());
        return suspend("review: " + node.id, std::move(*w));
    }

    if (kind == "load-entities") {
        const std::string scope = specText(node, "scope");
        executor_->SetCurrentScope(scope);
        auto w = executor_->RunNode(ctx, "load-entities", bb);
        if (!w) {
            const std::string reason = "error at " + node.id + ": " + w.error().message();
            // Loading is retried by stepping again, but not forever.
            if (++loadFailures_ >= kMaxLoadFailures) {
                // The third failure in a row ends the run, and the count starts afresh in case the
                // agent is used again.
                loadFailures_ = 0;
                return suspend("fatal:" + reason);
            }
            return suspend(reason);
        }
        loadFailures_ = 0;
        // batchAnalyze reads batch_scope to name its result keys, so loading has to hand it on
        // along with the entities.
        Writes writes{{"batch_scope", Value(scope)}};
        for (auto& x : *w) writes.push_back(std::move(x));
        return autoAdvance(dc, std::move(writes));
    }

    if (kind == "batch-analyze") return batchAnalyze(ctx, dc);
    if (kind == "single-analyze") return singleAnalyze(ctx, dc, specText(node, "scope"));

    if (kind == "generate-image" || kind == "generate-speech") {
        auto w = executor_->RunNode(ctx, kind, bb);
        if (!w) {
            const std::string what = kind == "generate-image" ? "image generation failed: " : "speech generation failed: ";
            // The message is also written under "error", which the kinds handled further down do
            // not do on failure.
            return suspend("fatal:" + what + w.error().message(), {{"error", Value(w.error().message())}});
        }
        return autoAdvance(dc, std::move(*w));
    }

    if (executeAndAdvance(kind)) {
        auto w = executor_->RunNode(ctx, kind, bb);
        if (!w) return suspend("fatal:error at " + node.id + ": " + w.error().message());
        return autoAdvance(dc, std::move(*w));
    }
    // A kind no branch knows is passed without any work and without an error. A new kind that does
    // work needs a branch above or an entry in executeAndAdvance.
    return autoAdvance(dc);
}

// Analyses at most one entity per call and then suspends. Two entities therefore take three calls:
// two that report "processed", and a third that finds the index past the end and writes the
// totals.
Decision AnalysisAgent::batchAnalyze(const plexa::ContextPtr& ctx, const DecisionContext& dc) {
    const plexa::BlackboardReader& bb = *dc.blackboard;
    const std::string scope = plexa::BBText(bb, "batch_scope");
    // The entity list is read in place: the text items' positions are worked
    // out once per list (lists are shared, never changed), not on every step.
    auto listValue = bb.Get("entity_ids");
    const core::List* list = listValue ? listValue->asList() : nullptr;
    if (!list) {
        entityList_ = Value();
        textItems_.clear();
    } else if (entityList_.asList() != list) {
        // Holding the value keeps the list alive, so no later list can take its address and be
        // mistaken for it in the pointer comparison above.
        entityList_ = *listValue;
        textItems_.clear();
        // Items that are not text are left out of the count and the positions: ["a", 5, "b"] gives
        // positions 0 and 2, so n is 2 and index 1 means "b".
        for (std::size_t k = 0; k < list->size(); ++k)
            if ((*list)[k].asString()) textItems_.push_back(k);
    }
    auto idAt = [&](std::int64_t k) -> const std::string& {
        return *(*list)[textItems_[static_cast<std::size_t>(k)]].asString();
    };
    const std::int64_t n = list ? static_cast<std::int64_t>(textItems_.size()) : 0;
    std::int64_t i = bbInt(bb, "batch_idx").value_or(0);
    auto c = bbInt(bb, "batch_completed");
    auto f = bbInt(bb, "batch_failed");

    if (i >= 0 && i < n) {
        const std::string entity = idAt(i);
        setEntity(entity);
        executor_->SetCurrentScope(scope);
        auto w = executor_->RunNode(ctx, "analyze-entity", bb);
        const std::string pos = std::to_string(i + 1) + "/" + std::to_string(n);
        if (!w && ClassifyNodeError(w.error()) == ErrorCategory::Configuration) {
            // A configuration error stops the batch at once and does not move the index. The
            // totals are written under the scope's names here because the closing step is not
            // reached: failing at 3/5 after two successes gives scenes_completed 2 and
            // scenes_failed 1.
            return suspend("fatal:configuration error at " + scope + " " + pos + ": " + w.error().message(),
                           {{scope + "_completed", integer(c.value_or(0))},
                            {scope + "_failed", integer(f.value_or(0) + 1)},
                            {"batch_last_error", Value(w.error().message())}});
        }
        std::int64_t completed = c.value_or(0), failed = f.value_or(0);
        if (w) ++completed;
        else ++failed;
        // The index moves on after a failure too, so a failed entity is counted once and not tried
        // again.
        Writes writes{{"batch_idx", integer(i + 1)},
                      {"batch_completed", integer(completed)},
                      {"batch_failed", integer(failed)}};
        if (!w) writes.push_back({"batch_last_error", Value(w.error().message())});
        return suspend("processed " + scope + " " + pos + ": " + entity + " (" + (w ? "ok" : "error") + ")",
                       std::move(writes));
    }

    const std::int64_t completed = c.value_or(0), failed = f.value_or(0);
    Writes writes{{scope + "_completed", integer(completed)}, {scope + "_failed", integer(failed)}};
    // One success is enough to advance. An empty list also advances, with both totals 0, because
    // nothing has failed.
    if (failed >= 1 && completed == 0) {
        std::string reason = "fatal:all " + std::to_string(failed) + " " + scope + " entities failed";
        if (std::string last = plexa::BBText(bb, "batch_last_error"); !last.empty()) reason += ": " + last;
        return suspend(std::move(reason), std::move(writes));
    }
    return autoAdvance(dc, std::move(writes));
}

Decision AnalysisAgent::singleAnalyze(const plexa::ContextPtr& ctx, const DecisionContext& dc,
                                      const std::string& nodeScope) {
    const plexa::BlackboardReader& bb = *dc.blackboard;
    // The node's own scope wins; batch_scope is the fallback for a node without one.
    const std::string scope = !nodeScope.empty() ? nodeScope : plexa::BBText(bb, "batch_scope");
    const std::string entity = plexa::BBText(bb, "entity_id");
    setEntity(entity);
    executor_->SetCurrentScope(scope);
    auto w = executor_->RunNode(ctx, "analyze-entity", bb);
    // A failure is recorded on the blackboard and the workflow still advances, unlike a failed
    // generation, which ends the run.
    if (!w)
        return autoAdvance(dc, {{scope + "_failed", integer(1)}, {"error", Value(w.error().message())}});
    return autoAdvance(dc, {{scope + "_completed", integer(1)}});
}

}  // namespace workflow
