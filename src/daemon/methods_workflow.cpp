// The workflow methods (run, resume, status) and "oru.analyze", which runs
// the deterministic-analysis workflow and waits for it. Every run event is
// published unchanged as a daemon event. Runs are bound to the daemon's run
// context: they end when the daemon stops; "oru.cancel" and the job queue
// do not touch them. Several runs may proceed at once, each with its own
// runner, engine and journal.
#include "core/fs.h"
#include "daemon/media_nodes.h"
#include "daemon/methods_state.h"
#include "daemon/server.h"
#include "project/paths.h"
#include "workflow/catalogue.h"
#include "workflow/completion.h"
#include "workflow/runner.h"
#include "workflow/session.h"

namespace oru::daemon {

// Defined here because the header only forward-declares SessionStore.
MethodState::MethodState() : sessions(workflow::NewSessionStore()) {}
// Destroying a thread that is still joinable ends the process, so joinWorkflowRuns has to empty
// `runs` before this runs.
MethodState::~MethodState() = default;

namespace {

// "oru.workflow.run": the run's own params and whether to wait for its end.
// Texts are trimmed where the run reads them (runParams); a blank workflow id
// is the full analysis.
struct WorkflowRunParams : workflow::RunParams {
    // False starts the run on a thread of its own and answers at once; true holds the request
    // until the run ends.
    bool wait = false;
    static std::span<const ParamField<WorkflowRunParams>> fields() {
        using P = WorkflowRunParams;
        // The fields are inherited, so &P::model has the type of a pointer to a member of
        // RunParams. The second argument P names the struct the table is really for.
        static constexpr ParamField<P> f[] = {
            param::text<&P::workflowId, P>("workflowId"),     param::text<&P::projectPath, P>("projectPath"),
            param::text<&P::provider, P>("provider"),         param::text<&P::model, P>("model"),
            param::text<&P::taskType, P>("taskType"),         param::boolean<&P::force, P>("force"),
            param::text<&P::trigger, P>("trigger"),           param::boolean<&P::wait, P>("wait"),
            param::text<&P::entityId, P>("entityId"),         param::text<&P::scope, P>("scope"),
            param::text<&P::voiceProfileId, P>("voiceProfileId"), param::text<&P::elementId, P>("elementId"),
            param::text<&P::sceneId, P>("sceneId"),           param::text<&P::dialogueText, P>("dialogueText"),
            param::boolean<&P::noHeadings, P>("noHeadings"),  param::boolean<&P::noTransitions, P>("noTransitions"),
            param::boolean<&P::noCentered, P>("noCentered"),  param::boolean<&P::noLyrics, P>("noLyrics")};
        return f;
    }
};

struct ResumeParams {
    std::string sessionId, trigger;
    // Its request name is "review_approved", the same key under which the handler puts it on the
    // blackboard.
    bool reviewApproved = false;
    core::Map writes;  // blackboard writes applied before the session resumes
    static std::span<const ParamField<ResumeParams>> fields() {
        using P = ResumeParams;
        static constexpr ParamField<P> f[] = {
            param::text<&P::sessionId>("sessionId", param::Required), param::text<&P::trigger>("trigger"),
            param::boolean<&P::reviewApproved>("review_approved"), param::object<&P::writes>("writes")};
        return f;
    }
};

struct SessionParams {
    // Required does not rule out white space, so both handlers that use this kind of id trim it
    // and test it again.
    std::string sessionId;
    static std::span<const ParamField<SessionParams>> fields() {
        static constexpr ParamField<SessionParams> f[] = {
            param::text<&SessionParams::sessionId>("sessionId", param::Required)};
        return f;
    }
};

// "oru.analyze": every member the request may carry is declared (a member of
// the wrong type is refused) though the run reads only the project, trigger,
// provider and force.
struct AnalyzeParams {
    std::string projectPath, trigger, operation, command, provider, apiKey, config, logLevel, logFormat, logFile,
        sceneId, characterId, locationId, entityId;
    // `wait` changes nothing for this method: the handler always waits for the run.
    bool allowQueue = false, wait = false, save = false, force = false, verbose = false;
    static std::span<const ParamField<AnalyzeParams>> fields() {
        using P = AnalyzeParams;
        static constexpr ParamField<P> f[] = {
            param::text<&P::projectPath>("projectPath", param::Required),
            param::text<&P::trigger>("trigger"),     param::text<&P::operation>("operation"),
            param::text<&P::command>("command"),     param::text<&P::provider>("provider"),
            param::text<&P::apiKey>("apiKey"),       param::text<&P::config>("config"),
            param::text<&P::logLevel>("logLevel"),   param::text<&P::logFormat>("logFormat"),
            param::text<&P::logFile>("logFile"),     param::text<&P::sceneId>("sceneId"),
            param::text<&P::characterId>("characterId"), param::text<&P::locationId>("locationId"),
            param::text<&P::entityId>("entityId"),   param::boolean<&P::allowQueue>("allowQueue"),
            param::boolean<&P::wait>("wait"),        param::boolean<&P::save>("save"),
            param::boolean<&P::force>("force"),      param::boolean<&P::verbose>("verbose")};
        return f;
    }
};

std::optional<IpcError> checkRun(const WorkflowRunParams& p) {
    // The same default as in runParams; the two have to stay in step, or the id checked here would
    // differ from the one that runs.
    const std::string id = p.workflowId.empty() ? "full-analysis" : p.workflowId;
    if (!workflow::StartableByName(id)) return ipcError("INVALID_PARAMS", "unsupported workflowId: " + id);
    return std::nullopt;
}


// The run as the runner takes it: texts trimmed, the defaults filled in.
workflow::RunParams runParams(const workflow::RunParams& p, const std::string& daemonProject) {
    // Starts from defaults and copies field by field, so a field added to RunParams is silently
    // lost unless it is copied here too.
    workflow::RunParams rp;
    rp.workflowId = trimmedOr(p.workflowId, "full-analysis");
    // A request may name another project to run on; only a blank one falls back to the daemon's.
    rp.projectPath = trimmedOr(p.projectPath, daemonProject);
    rp.trigger = trimmedOr(p.trigger, "ipc");
    rp.provider = trimmedOr(p.provider, "");
    rp.model = trimmedOr(p.model, "");
    rp.taskType = trimmedOr(p.taskType, "");
    rp.entityId = trimmedOr(p.entityId, "");
    rp.scope = trimmedOr(p.scope, "");
    rp.voiceProfileId = trimmedOr(p.voiceProfileId, "");
    rp.elementId = trimmedOr(p.elementId, "");
    rp.sceneId = trimmedOr(p.sceneId, "");
    rp.dialogueText = trimmedOr(p.dialogueText, "");
    // The flags have no blank state, so they are copied as they are.
    rp.force = p.force;
    rp.noHeadings = p.noHeadings;
    rp.noTransitions = p.noTransitions;
    rp.noCentered = p.noCentered;
    rp.noLyrics = p.noLyrics;
    return rp;
}

}  // namespace

MethodResult Daemon::runWorkflow(const std::shared_ptr<core::Context>& ctx, const workflow::RunParams& rp, bool wait) {
    // Reached only when both the request and the daemon's own path are blank, as runParams has
    // already applied the fallback.
    if (rp.projectPath.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "projectPath is required"));
    const std::string& workflowId = rp.workflowId;

    // The journal always goes under the daemon's own project.
    auto runner = std::make_shared<workflow::Runner>(toolPath_, project::Paths(projectPath_).workflowsDir());
    // The hook captures the daemon itself, and background runs use it from their own thread. The
    // daemon therefore has to stay alive until joinWorkflowRuns has returned.
    runner->configureExecutor = [this](workflow::NodeExecutor& ex) { InstallMediaNodes(ex, toolPath_, log_.get()); };
    // A storage notification skipped because the project names an endpoint the
    // user's key may not go to is a warning in the daemon log.
    runner->onCompleted = workflow::DefaultCompletionHook([log = log_.get()](std::string_view msg) {
        if (log) log->Info("warn: " + std::string(msg));
    });
    workflow::EventFunc forward = [this](const workflow::RunEvent& e) { emit(e.topic, core::Value(e.payload)); };
    const std::string trigger = rp.trigger;

    // The waiting branch runs on the calling thread under the context it was given and never
    // enters `runs`, so joinWorkflowRuns does not wait for it.
    if (wait) {
        // Has to stay in scope for the whole of Run; it closes when this branch returns.
        OwnAppends::Window own(ownAppends_.get());
        workflow::RunResult r = runner->Run(ctx, rp, forward);
        // A run that fails is still an answered request: its status and error text go into the
        // map, not into an IPC error.
        core::Map out{{"status", core::Value(r.status)},
                      {"workflowId", core::Value(workflowId)},
                      {"trigger", core::Value(trigger)}};
        if (!r.error.empty()) out["error"] = core::Value(r.error);
        if (!r.nodeId.empty()) out["nodeId"] = core::Value(r.nodeId);
        if (r.blackboard) out["blackboard"] = core::Value(std::move(*r.blackboard));
        return core::Value(std::move(out));
    }

    // A run that outlives its request is bound to the daemon's run context.
    MethodState& st = *methodState_;
    {
        // One lock covers the closed check, the thread's start and its entry in the list. Either
        // joinWorkflowRuns finds this run in the list, or this call sees runsClosed; no thread can
        // slip between the two.
        std::lock_guard lock(st.runsMu);
        if (st.runsClosed || runCtx_->done())
            return std::unexpected(mapErrorToIpc(core::Error("context canceled", core::kCanceled)));
        // Finished runs are joined here so their threads do not pile up.
        for (auto it = st.runs.begin(); it != st.runs.end();) {
            // The flag is the thread's last action, so joining a finished run hardly waits and the
            // lock is not held for the length of a run.
            if (it->done->load()) {
                it->thread.join();
                // The thread has to be joined before its entry is erased. erase returns the next
                // entry, so the iterator moves on only in the other branch: with A done, B running
                // and C done, only B is left.
                it = st.runs.erase(it);
            } else {
                ++it;
            }
        }
        // Shared by the thread and the list entry, because entries move when the vector grows or
        // shrinks while the thread needs the flag at a fixed address.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Everything that belongs to the request is captured by value, as this function returns
        // while the run goes on; the shared pointer keeps the runner alive.
        std::thread t([this, runner, rp, forward, done] {
            {
                // The inner block closes the window before `done` is set, so a run marked finished
                // has nothing left to clean up there.
                OwnAppends::Window own(ownAppends_.get());
                // The result is dropped: the request was answered long before, and the outcome
                // shows only in the forwarded events.
                runner->Run(runCtx_, rp, forward);
            }
            done->store(true);
        });
        st.runs.push_back({std::move(t), done});
    }
    // Says only that the thread was started, not that the workflow will succeed.
    return core::Value(core::Map{{"started", core::Value(true)},
                                 {"workflowId", core::Value(workflowId)},
                                 {"trigger", core::Value(trigger)}});
}

void Daemon::joinWorkflowRuns() {
    if (!methodState_) return;
    std::vector<MethodState::BackgroundRun> runs;
    {
        std::lock_guard lock(methodState_->runsMu);
        // Set under the same lock as the swap, so no run can be added to the list once it has been
        // emptied.
        methodState_->runsClosed = true;
        runs.swap(methodState_->runs);
    }
    // Joined without the lock, so a late runWorkflow is refused at once and does not wait for old
    // runs. Nothing here cancels them: unless the run context has been cancelled, this waits until
    // each one ends by itself.
    for (auto& r : runs)
        if (r.thread.joinable()) r.thread.join();
}

void Daemon::registerAnalyzeMethod() {
    Registry& bind = registry_;
    bind.method<AnalyzeParams>("oru.analyze", [this](Call& call, const AnalyzeParams& p) -> MethodResult {
        if (auto e = validateProjectContext(projectPath_, p.projectPath)) return std::unexpected(*e);
        workflow::RunParams run;
        run.workflowId = "deterministic-analysis";
        // Uses the daemon's own path and not the request's text, which has only been checked to
        // name the same project.
        run.projectPath = projectPath_;
        run.provider = p.provider;
        run.force = p.force;
        run.trigger = p.trigger;
        // Trims the provider and turns a blank trigger into "ipc"; the answer below reports that
        // final trigger.
        run = runParams(run, projectPath_);
        auto r = runWorkflow(call.ctx(), run, true);
        if (!r) return r;
        // Stays empty if the answer has no textual "status", which then counts as exit code 0.
        std::string status;
        if (const core::Map* m = r->asMap())
            if (auto it = m->find("status"); it != m->end() && it->second.asString()) status = *it->second.asString();
        // Only the status "failed" gives 1. The request itself still succeeds, so a client has to
        // read exitCode to notice a failed analysis.
        return core::Value(core::Map{{"exitCode", core::Value(status == "failed" ? 1 : 0)},
                                     {"trigger", core::Value(run.trigger)},
                                     {"projectPath", core::Value(projectPath_)},
                                     {"status", core::Value(status)}});
    });
}

void Daemon::registerWorkflowMethods() {
    MethodState& st = *methodState_;
    Registry& bind = registry_;
    bind.method<WorkflowRunParams>(
        "oru.workflow.run",
        [this](Call& call, const WorkflowRunParams& p) -> MethodResult {
            return runWorkflow(call.ctx(), runParams(p, projectPath_), p.wait);
        },
        checkRun);
    bind.method<ResumeParams>("oru.workflow.resume", [this, &st](Call&, const ResumeParams& p) -> MethodResult {
        const std::string id(core::trimSpace(p.sessionId));
        if (id.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "sessionId is required"));
        const std::string trigger = trimmedOr(p.trigger, "resume");
        std::vector<plexa::BlackboardWrite> writes;
        // The approval goes in first and the request's own writes follow, so if those also name
        // "review_approved", both are passed on with the request's own last.
        if (p.reviewApproved) writes.push_back({"review_approved", core::Value(true)});
        for (const auto& [k, v] : p.writes) writes.push_back({k, v});
        // Bound to the daemon's run context and not to the call's, so the resumed session is not
        // tied to the life of this request.
        auto info = st.sessions->ResumeSession(runCtx_, id, writes, trigger);
        // Every failure to resume gets this one code, an unknown session included; only the
        // message tells them apart.
        if (!info) return std::unexpected(ipcError("WORKFLOW_ERROR", info.error().message()));
        core::Map out{{"status", core::Value(info->state)},
                      {"sessionId", core::Value(info->id)},
                      {"workflowId", core::Value(info->workflowId)}};
        // Here an empty node or reason is left out, while "oru.workflow.status" always sends both,
        // even when empty.
        if (!info->nodeId.empty()) out["nodeId"] = core::Value(info->nodeId);
        if (!info->reason.empty()) out["reason"] = core::Value(info->reason);
        return core::Value(std::move(out));
    });
    bind.method<SessionParams>("oru.workflow.status", [&st](Call&, const SessionParams& p) -> MethodResult {
        const std::string id(core::trimSpace(p.sessionId));
        if (id.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "sessionId is required"));
        auto session = st.sessions->Get(id);
        if (!session) return std::unexpected(ipcError("NOT_FOUND", "session not found: " + id));
        // A copy taken once, so all members of the answer come from the same reading even if the
        // session moves on meanwhile.
        const workflow::SessionInfo info = session->Info();
        return core::Value(core::Map{{"status", core::Value(info.state)},
                                     {"sessionId", core::Value(info.id)},
                                     {"workflowId", core::Value(info.workflowId)},
                                     {"nodeId", core::Value(info.nodeId)},
                                     {"reason", core::Value(info.reason)},
                                     {"createdAt", core::Value(core::formatRfc3339(info.createdAt))},
                                     {"updatedAt", core::Value(core::formatRfc3339(info.updatedAt))}});
    });
}

}  // namespace oru::daemon
