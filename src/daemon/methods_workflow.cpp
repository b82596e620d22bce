// The workflow methods (run, resume, status) and "oru.analyze", which runs
// the deterministic-analysis workflow and waits for it. Every run event is
// published unchanged as a daemon event. Runs are bound to the daemon's run
// context: they end when the daemon stops; "oru.cancel" and the job queue
// do not touch them. Several runs may proceed at once, each with its own
// runner, engine and journal.
#include <algorithm>

#include "core/fs.h"
#include "daemon/media_nodes.h"
#include "daemon/methods_state.h"
#include "daemon/server.h"
#include "project/paths.h"
#include "workflow/completion.h"
#include "workflow/runner.h"
#include "workflow/session.h"

namespace oru::daemon {

MethodState::MethodState() : sessions(workflow::NewSessionStore()) {}
MethodState::~MethodState() = default;

namespace {

// Ids the run request itself accepts.
constexpr std::string_view kRequestWorkflows[] = {
    "full-analysis",   "interactive-analysis",    "scene-batch",         "character-batch",
    "location-batch",  "single-scene",            "single-character",    "single-location",
    "generate-artwork", "generate-audition",      "generate-table-read", "generate-scene-audio",
    "generate-dialogue-audio", "generate-action-audio"};
// Ids the run handler accepts, in the order reported with a rejection
// ("interactive-analysis" is accepted without being listed).
constexpr std::string_view kHandlerWorkflows[] = {
    "full-analysis",      "deterministic-analysis", "ingest",           "scene-batch",
    "character-batch",    "location-batch",         "single-scene",     "single-character",
    "single-location",    "generate-artwork",       "generate-audition", "generate-table-read",
    "generate-scene-audio", "generate-dialogue-audio", "generate-action-audio"};

template <std::size_t N>
bool oneOf(const std::string_view (&ids)[N], std::string_view id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

const std::vector<FieldSpec> kRunFields = {
    {"workflowId", FieldKind::String}, {"projectPath", FieldKind::String},    {"provider", FieldKind::String},
    {"model", FieldKind::String},      {"taskType", FieldKind::String},       {"force", FieldKind::Bool},
    {"trigger", FieldKind::String},    {"wait", FieldKind::Bool},             {"entityId", FieldKind::String},
    {"scope", FieldKind::String},      {"voiceProfileId", FieldKind::String}, {"elementId", FieldKind::String},
    {"sceneId", FieldKind::String},    {"dialogueText", FieldKind::String}};
const std::vector<FieldSpec> kResumeFields = {{"sessionId", FieldKind::String, true},
                                              {"trigger", FieldKind::String},
                                              {"review_approved", FieldKind::Bool},
                                              {"writes", FieldKind::Object}};
const std::vector<FieldSpec> kStatusFields = {{"sessionId", FieldKind::String, true}};
const std::vector<FieldSpec> kAnalyzeFields = {
    {"projectPath", FieldKind::String, true}, {"trigger", FieldKind::String},   {"operation", FieldKind::String},
    {"command", FieldKind::String},           {"provider", FieldKind::String},  {"apiKey", FieldKind::String},
    {"config", FieldKind::String},            {"logLevel", FieldKind::String},  {"logFormat", FieldKind::String},
    {"logFile", FieldKind::String},           {"sceneId", FieldKind::String},   {"characterId", FieldKind::String},
    {"locationId", FieldKind::String},        {"entityId", FieldKind::String},  {"allowQueue", FieldKind::Bool},
    {"wait", FieldKind::Bool},                {"save", FieldKind::Bool},        {"force", FieldKind::Bool},
    {"verbose", FieldKind::Bool}};

std::optional<IpcError> validateRunRequest(const core::Map& record) {
    std::string id = core::StringAt(record, "workflowId");
    if (id.empty()) id = "full-analysis";
    if (!oneOf(kRequestWorkflows, id)) return ipcError("INVALID_PARAMS", "unsupported workflowId: " + id);
    return std::nullopt;
}

// The run request's parameter map: "workflowId" always, other strings when
// not empty, the booleans when true.
core::Map runRequestParams(const core::Map& record) {
    core::Map out;
    for (const auto& [k, v] : record) {
        if (const std::string* s = v.asString()) {
            if (!s->empty()) out[k] = v;
        } else if (core::TrueAt(record, k)) {
            out[k] = core::Value(true);
        }
    }
    if (!out.contains("workflowId")) out["workflowId"] = core::Value("full-analysis");
    return out;
}

std::string sessionIdOf(const core::Map& record) { return std::string(core::trimSpace(core::StringAt(record, "sessionId"))); }

}  // namespace

MethodResult Daemon::runWorkflow(const core::Map& params) {
    const std::string workflowId = stringParam(&params, "workflowId", "full-analysis");
    if (!oneOf(kHandlerWorkflows, workflowId) && workflowId != "interactive-analysis") {
        core::List supported;
        for (auto id : kHandlerWorkflows) supported.push_back(core::Value(id));
        return std::unexpected(ipcError("INVALID_PARAMS", "unsupported workflowId: " + workflowId,
                                        core::Map{{"supported", core::Value(std::move(supported))}}));
    }
    workflow::RunParams rp;
    rp.workflowId = workflowId;
    rp.projectPath = stringParam(&params, "projectPath", projectPath_);
    if (rp.projectPath.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "projectPath is required"));
    rp.trigger = stringParam(&params, "trigger", "ipc");
    const bool wait = boolParam(&params, "wait", false);
    rp.provider = stringParam(&params, "provider");
    rp.model = stringParam(&params, "model");
    rp.taskType = stringParam(&params, "taskType");
    rp.entityId = stringParam(&params, "entityId");
    rp.scope = stringParam(&params, "scope");
    rp.voiceProfileId = stringParam(&params, "voiceProfileId");
    rp.elementId = stringParam(&params, "elementId");
    rp.sceneId = stringParam(&params, "sceneId");
    rp.dialogueText = stringParam(&params, "dialogueText");
    rp.force = boolParam(&params, "force", false);

    // The journal always goes under the daemon's own project.
    auto runner = std::make_shared<workflow::Runner>(toolPath_, project::Paths(projectPath_).workflowsDir());
    runner->configureExecutor = [this](workflow::NodeExecutor& ex) { InstallMediaNodes(ex, toolPath_, log_.get()); };
    // A storage notification skipped because the project names an endpoint the
    // user's key may not go to is a warning in the daemon log.
    runner->onCompleted = workflow::DefaultCompletionHook([log = log_.get()](std::string_view msg) {
        if (log) log->Info("warn: " + std::string(msg));
    });
    workflow::EventFunc forward = [this](const workflow::RunEvent& e) { emit(e.topic, core::Value(e.payload)); };
    const std::string trigger = rp.trigger;

    if (wait) {
        OwnAppends::Window own(ownAppends_.get());
        workflow::RunResult r = runner->Run(runCtx_, rp, forward);
        core::Map out{{"status", core::Value(r.status)},
                      {"workflowId", core::Value(workflowId)},
                      {"trigger", core::Value(trigger)}};
        if (!r.error.empty()) out["error"] = core::Value(r.error);
        if (!r.nodeId.empty()) out["nodeId"] = core::Value(r.nodeId);
        if (r.blackboard) out["blackboard"] = core::Value(std::move(*r.blackboard));
        return core::Value(std::move(out));
    }

    MethodState& st = *methodState_;
    {
        std::lock_guard lock(st.runsMu);
        if (st.runsClosed || runCtx_->done())
            return std::unexpected(mapErrorToIpc(core::Error("context canceled", core::kCanceled)));
        // Finished runs are joined here so their threads do not pile up.
        for (auto it = st.runs.begin(); it != st.runs.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = st.runs.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([this, runner, rp, forward, done] {
            {
                OwnAppends::Window own(ownAppends_.get());
                runner->Run(runCtx_, rp, forward);
            }
            done->store(true);
        });
        st.runs.push_back({std::move(t), done});
    }
    return core::Value(core::Map{{"started", core::Value(true)},
                                 {"workflowId", core::Value(workflowId)},
                                 {"trigger", core::Value(trigger)}});
}

void Daemon::joinWorkflowRuns() {
    if (!methodState_) return;
    std::vector<MethodState::BackgroundRun> runs;
    {
        std::lock_guard lock(methodState_->runsMu);
        methodState_->runsClosed = true;
        runs.swap(methodState_->runs);
    }
    for (auto& r : runs)
        if (r.thread.joinable()) r.thread.join();
}

void Daemon::registerWorkflowMethods() {
    MethodState& st = *methodState_;
    registry_.add(Method{"oru.analyze", true, kAnalyzeFields, nullptr,
                         [this](Client&, const core::Map& record) -> MethodResult {
                             if (auto e = validateProjectContext(projectPath_, record)) return std::unexpected(*e);
                             std::string trigger(core::trimSpace(core::StringAt(record, "trigger")));
                             if (trigger.empty()) trigger = "ipc";
                             core::Map params{{"workflowId", core::Value("deterministic-analysis")},
                                              {"projectPath", core::Value(projectPath_)},
                                              {"provider", core::Value(core::StringAt(record, "provider"))},
                                              {"force", core::Value(core::TrueAt(record, "force"))},
                                              {"trigger", core::Value(trigger)},
                                              {"wait", core::Value(true)}};
                             auto r = runWorkflow(params);
                             if (!r) return r;
                             std::string status;
                             if (const core::Map* m = r->asMap())
                                 if (auto it = m->find("status"); it != m->end() && it->second.asString())
                                     status = *it->second.asString();
                             return core::Value(core::Map{{"exitCode", core::Value(status == "failed" ? 1 : 0)},
                                                          {"trigger", core::Value(trigger)},
                                                          {"projectPath", core::Value(projectPath_)},
                                                          {"status", core::Value(status)}});
                         }});
    registry_.add(Method{"oru.workflow.run", true, kRunFields, validateRunRequest,
                         [this](Client&, const core::Map& record) -> MethodResult {
                             return runWorkflow(runRequestParams(record));
                         }});
    registry_.add(Method{"oru.workflow.resume", true, kResumeFields, nullptr,
                         [this, &st](Client&, const core::Map& record) -> MethodResult {
                             const std::string id = sessionIdOf(record);
                             if (id.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "sessionId is required"));
                             std::string trigger(core::trimSpace(core::StringAt(record, "trigger")));
                             if (trigger.empty()) trigger = "resume";
                             std::vector<plexa::BlackboardWrite> writes;
                             if (core::TrueAt(record, "review_approved"))
                                 writes.push_back({"review_approved", core::Value(true)});
                             if (const core::Map* w = record.at("writes").asMap())
                                 for (const auto& [k, v] : *w) writes.push_back({k, v});
                             auto info = st.sessions->ResumeSession(runCtx_, id, writes, trigger);
                             if (!info) return std::unexpected(ipcError("WORKFLOW_ERROR", info.error().message()));
                             core::Map out{{"status", core::Value(info->state)},
                                           {"sessionId", core::Value(info->id)},
                                           {"workflowId", core::Value(info->workflowId)}};
                             if (!info->nodeId.empty()) out["nodeId"] = core::Value(info->nodeId);
                             if (!info->reason.empty()) out["reason"] = core::Value(info->reason);
                             return core::Value(std::move(out));
                         }});
    registry_.add(Method{"oru.workflow.status", true, kStatusFields, nullptr,
                         [&st](Client&, const core::Map& record) -> MethodResult {
                             const std::string id = sessionIdOf(record);
                             if (id.empty()) return std::unexpected(ipcError("INVALID_PARAMS", "sessionId is required"));
                             auto session = st.sessions->Get(id);
                             if (!session) return std::unexpected(ipcError("NOT_FOUND", "session not found: " + id));
                             const workflow::SessionInfo info = session->Info();
                             return core::Value(core::Map{{"status", core::Value(info.state)},
                                                          {"sessionId", core::Value(info.id)},
                                                          {"workflowId", core::Value(info.workflowId)},
                                                          {"nodeId", core::Value(info.nodeId)},
                                                          {"reason", core::Value(info.reason)},
                                                          {"createdAt", core::Value(core::formatRfc3339(info.createdAt))},
                                                          {"updatedAt", core::Value(core::formatRfc3339(info.updatedAt))}});
                         }});
}

}  // namespace oru::daemon
