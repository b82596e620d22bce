/*
 * Drives a workflow engine step by step on the caller's thread until the run pauses for a review,
 * ends or uses up its steps. The store builds a session, registers it under the id that the
 * engine's Init returns and steps it; a resume puts a paused session back to running and enters
 * the same loop. Blackboard writes gather in a buffer through an engine callback and go to the
 * journal after a successful step. Where both locks are held, the store's is taken before the
 * session's, and neither is held during a step.
 */
#include "workflow/session.h"

#include "core/json_write.h"
#include "workflow/values.h"

namespace workflow {

using plexa::Value;

void WriteSession(core::JsonWriter& w, const SessionInfo& s) {
    w.beginObject();
    w.member("id", s.id);
    w.member("workflowId", s.workflowId);
    w.member("state", s.state);
    if (!s.nodeId.empty()) w.member("nodeId", s.nodeId);
    if (!s.reason.empty()) w.member("reason", s.reason);
    w.member("createdAt", core::formatRfc3339Nano(s.createdAt));
    w.member("updatedAt", core::formatRfc3339Nano(s.updatedAt));
    w.endObject();
}

SessionInfo Session::Info() const {
    std::lock_guard lock(mu_);
    return info_;
}

bool Session::ended() const {
    std::lock_guard lock(mu_);
    return info_.state == kSessionCompleted || info_.state == kSessionFailed || info_.state == kSessionCancelled;
}

// An empty reason keeps the previous one, so a plain state change does not erase it.
void Session::set(std::string_view state, std::string reason) {
    std::lock_guard lock(mu_);
    info_.state = std::string(state);
    if (!reason.empty()) info_.reason = std::move(reason);
    info_.updatedAt = core::now();
}

// The callback is copied under the lock and called after release, because mu_ is not recursive and
// cancelling runs code outside this class. It is empty until StartSession installs one.
void Session::cancelNow() {
    std::function<void()> c;
    {
        std::lock_guard lock(mu_);
        c = cancel_;
    }
    if (c) c();
}

// Without a journal directory there is no persister and the buffer is just emptied. Persist's
// result is discarded, so its outcome does not affect the run.
void Session::flush() {
    if (persister_ && !pending_.empty()) (void)persister_->Persist(info_.id, pending_);
    pending_.clear();
}

// Runs the engine in a loop and turns each result into a state change, an event or another step.
// The step budget is counted per call, so a resumed session starts again from zero.
void Session::stepUntilPause(const ContextPtr& ctx, const std::string& trigger) {
    const std::string id = Info().id, workflowId = Info().workflowId;
    auto emit = [&](std::string topic, core::Map payload) {
        if (!emit_) return;
        // These two keys overwrite entries of the same name in the payload, so listeners can rely
        // on them in each event sent from here.
        payload.insert_or_assign("sessionId", Value(id));
        payload.insert_or_assign("trigger", Value(trigger));
        emit_(RunEvent{std::move(topic), std::move(payload)});
    };
    auto cancelled = [&] {
        set(kSessionCancelled);
        emit("oru.analysis.cancelled", {});
    };
    for (int step = 0; step < maxSteps_; ++step) {
        if (ctx->done()) return cancelled();
        core::Result<plexa::StepResult> r = core::fail(std::string());
        {
            // Derived from the run's context, so cancelling the run also reaches a step in
            // progress, while the timeout bounds this step alone.
            auto stepCtx = ctx->withTimeout(stepTimeout_);
            r = engine_->Step(stepCtx);
            stepCtx->cancel();
        }
        if (!r) {
            set(kSessionFailed, r.error().message());
            emit("oru.analysis.failed", {{"error", Value(truncateDetail(r.error().message(), 8192))}});
            return;
        }
        flush();
        const plexa::StepResult& res = *r;
        // A step that completes the workflow counts as completed even if the run was cancelled
        // meanwhile; with another status the cancellation wins.
        if (ctx->done() && res.status != plexa::StepStatus::Completed) return cancelled();
        // A suspension names no node; the session reports where it stands.
        const std::string nodeId = res.node ? res.node->id
                                   : res.status == plexa::StepStatus::Suspended ? engine_->currentNodeId()
                                                                                : std::string();
        {
            // Info() may copy info_ from another thread at this moment, so the write needs the
            // lock.
            std::lock_guard lock(mu_);
            info_.nodeId = nodeId;
        }
        switch (res.status) {
        case plexa::StepStatus::Advanced:
        case plexa::StepStatus::Invoked:
        case plexa::StepStatus::Popped:
            emit("oru.analysis.progress",
                 {{"nodeId", Value(nodeId)}, {"status", Value(std::string(plexa::ToString(res.status)))}});
            continue;
        case plexa::StepStatus::Completed:
            set(kSessionCompleted);
            emit("oru.analysis.completed", {{"workflowId", Value(workflowId)},
                                            {"exitCode", Value(0)},
                                            {"blackboard", Value(blackboardToMap(*engine_->Blackboard()))}});
            return;
        // Leaves the switch, not the loop: the reason's prefix below decides whether the run
        // fails, pauses or steps again.
        case plexa::StepStatus::Suspended: break;
        }
        if (res.reason.starts_with("fatal:")) {
            // Drops the six characters of "fatal:" and nothing more, so "fatal: no input" is
            // stored as " no input" with its leading space.
            std::string rest = res.reason.substr(6);
            set(kSessionFailed, rest);
            emit("oru.analysis.failed",
                 {{"workflowId", Value(workflowId)}, {"error", Value(truncateDetail(rest, 8192))}});
            return;
        }
        // In a non-interactive session a review suspension does not pause: it falls through to the
        // progress event and the engine is stepped again, as for other suspension reasons. Such
        // repeats count towards the step limit.
        if (res.reason.starts_with("review:") && interactive_) {
            set(kSessionSuspended, res.reason);
            emit("oru.analysis.suspended",
                 {{"nodeId", Value(nodeId)}, {"reason", Value(res.reason)}, {"workflowId", Value(workflowId)}});
            return;
        }
        emit("oru.analysis.progress", {{"nodeId", Value(nodeId)}, {"reason", Value(truncateDetail(res.reason, 8192))}});
    }
    set(kSessionFailed, "max steps exceeded");
}

// Blocks until the first pause or the end. An error comes back only when Init fails; a run that
// fails later still yields a session, with state "failed".
core::Result<std::shared_ptr<Session>> SessionStore::StartSession(const ContextPtr& ctxIn, const Runner& runner,
                                                                  const RunParams& params, EventFunc emit,
                                                                  bool interactive) {
    const ContextPtr parent = ctxIn ? ctxIn : core::Context::background();
    auto s = std::make_shared<Session>();
    auto ex = runner.MakeExecutor(params);
    s->agent_ = std::make_shared<AnalysisAgent>(ex);
    s->agent_->Config = ex->Fallback;
    s->engine_ = plexa::NewEngine(runner.registry, s->agent_);
    auto init = s->engine_->Init(params.workflowId, plexa::InitOptions{params.SeedWrites()});
    // Nothing is registered yet at this point, so a failed Init leaves the store unchanged.
    if (!init) return core::fail(core::Error::wrap("init workflow", init.error()));
    if (!runner.persistDir.empty()) {
        s->persister_.emplace(runner.persistDir);
        // The session owns the engine, which keeps this handler; capturing a shared_ptr here would
        // form a cycle and the session would never be freed.
        Session* raw = s.get();
        s->engine_->On(plexa::EventType::BlackboardWrite, [raw](plexa::Event e) {
            for (auto& en : e.entries) raw->pending_.push_back(std::move(en));
        });
    }
    s->emit_ = std::move(emit);
    s->interactive_ = interactive;
    s->maxSteps_ = runner.maxSteps;
    s->stepTimeout_ = runner.stepTimeout;
    s->info_ = SessionInfo{*init, params.workflowId, std::string(kSessionRunning), "", "", core::now(), core::now()};
    auto ctx = parent->withCancel();
    ex->SetRunContext(ctx);
    s->cancel_ = [ctx] { ctx->cancel(); };
    {
        std::unique_lock lock(mu_);
        // Registered before stepping, so that other threads can find or cancel the session by id
        // while this call is still running it. The lock is released first, as stepping can take
        // long.
        sessions_.emplace(*init, s);
    }
    s->stepUntilPause(ctx, params.trigger.empty() ? "workflow" : params.trigger);
    removeIfEnded(s);
    return s;
}

std::shared_ptr<Session> SessionStore::Get(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

core::Result<SessionInfo> SessionStore::ResumeSession(const ContextPtr& ctxIn, const std::string& id,
                                                      const std::vector<plexa::BlackboardWrite>& writes,
                                                      const std::string& trigger) {
    std::shared_ptr<Session> s;
    {
        // Looking up and leaving "suspended" is one step under the write lock:
        // of two callers resuming at once, the second sees "running".
        std::unique_lock lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return core::fail("session \"" + id + "\" not found");
        s = it->second;
        // Taken while the store's lock is held. Code that needs both must keep this order, or two
        // threads could deadlock.
        std::lock_guard slock(s->mu_);
        if (s->info_.state != kSessionSuspended)
            return core::fail("session \"" + id + "\" is " + s->info_.state + ", not suspended");
        s->info_.state = std::string(kSessionRunning);
        s->info_.updatedAt = core::now();
    }
    // Only a boolean true counts as approval; a missing or non-boolean value reads as false.
    // Without approval the session is still stepped.
    for (const auto& w : writes)
        if (w.key == "review_approved" && w.value.asBool().value_or(false)) s->agent_->ApproveReview();
    const ContextPtr parent = ctxIn ? ctxIn : core::Context::background();
    auto ctx = parent->withCancel();
    {
        std::lock_guard slock(s->mu_);
        // Replaces the callback of the previous run, so a later Cancel reaches the context used
        // from here on.
        s->cancel_ = [ctx] { ctx->cancel(); };
    }
    s->stepUntilPause(ctx, trigger.empty() ? "workflow" : trigger);
    removeIfEnded(s);
    // The local shared_ptr keeps the session alive even if it has just left the store, so the
    // final state can still be reported.
    return s->Info();
}

void SessionStore::removeIfEnded(const std::shared_ptr<Session>& s) {
    if (!s->ended()) return;
    s->cancelNow();
    std::unique_lock lock(mu_);
    auto it = sessions_.find(s->Info().id);
    // Cancel may have removed the entry already, and the pointer comparison ensures that only this
    // very session is erased.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

// Paused sessions count too, since they stay in the map until they end or are cancelled.
std::size_t SessionStore::ActiveCount() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
}

// The entry is erased before the context is cancelled, so the id is unknown to other callers at
// once. A loop still stepping notices the cancelled context itself and then reports "cancelled".
bool SessionStore::Cancel(const std::string& id) {
    std::shared_ptr<Session> s;
    {
        std::unique_lock lock(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        s = it->second;
        sessions_.erase(it);
    }
    s->cancelNow();
    return true;
}

std::shared_ptr<SessionStore> NewSessionStore() { return std::make_shared<SessionStore>(); }

}  // namespace workflow
