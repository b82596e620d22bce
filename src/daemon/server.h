// The daemon process. Internal to the module; see daemon.h for the threads
// and the lock order. Its members are spread over a few files:
//   server.cpp   start-up (flags, project, lock), the run and shutdown;
//   hub.cpp      the event hub: publishing to clients and the log, the
//                daemon's error records, the watcher and its hooks;
//   jobs.cpp     the jobs of the queue worker;
//   methods*.cpp the method handlers.
// The clients themselves are the listener's (listener.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/timeutil.h"
#include "core/value.h"
#include "daemon/binder.h"
#include "daemon/daemon.h"
#include "daemon/listener.h"
#include "daemon/lock.h"
#include "daemon/log.h"
#include "daemon/queue.h"
#include "daemon/status.h"
#include "daemon/topics.h"
#include "daemon/transport.h"
#include "daemon/watcher.h"
#include "tools/executor.h"

namespace workflow {
struct RunParams;
}  // namespace workflow

namespace oru::daemon {

struct MethodState;  // methods_state.h

struct DaemonFlags {
    bool watch = true;
    core::Duration debounce = std::chrono::milliseconds(350);
    core::Duration poll = std::chrono::milliseconds(250);
    std::string engine = "deterministic";
    std::string ipc = "stdio";
    std::string ipcAddr;
    std::string toolsPath;
    bool runOnStart = true;
    bool once = false;
    std::string budget;
    bool ai = false, noAi = false;
    bool followScript = false;  // watch the writer's script; parse and analyse on a change
};

// The outcome of an analysis run from the tool's standard output: a summary
// object, an envelope naming the scope kind, or a batch array with "scene_id"s.
AnalyzeSummary parseAnalyzeSummary(const std::string& out, const std::string& projectPath, const std::string& err);

class Daemon {
public:
    // Start-up up to (not including) the transport; on failure the exit code.
    static std::pair<std::unique_ptr<Daemon>, int> create(const GlobalOptions& global, const std::vector<std::string>& args);
    ~Daemon();

    int run();
    void shutdown();
    // "oru.stop": refuses new jobs, cancels the running one, ends the run.
    void stopDaemon();
    void stop();

    // Publishes an event to subscribed clients and records it.
    void emit(std::string_view topic, core::Value payload);
    // Publishes several events in order; each client receives its matching
    // ones in one step (one wake-up of its writer for the whole burst).
    void emitAll(std::vector<std::pair<std::string, core::Value>> events);
    // An internal error: a record on standard output in JSON mode, else "Error: ..." on standard error.
    void emitDaemonError(const std::string& message);

    RunStats currentStats();
    JobResult enqueueJob(std::string type, std::string trigger, std::optional<core::Map> params, bool allowQueue,
                         bool wait);

    // Shared with the method handlers.
    const std::shared_ptr<core::Context>& runCtx() const { return runCtx_; }
    RuntimeState& state() { return state_; }
    JobQueue& queue() { return *queue_; }
    Registry& registry() { return registry_; }
    const std::string& projectPath() const { return projectPath_; }
    const std::string& toolPath() const { return toolPath_; }
    const DaemonFlags& flags() const { return flags_; }
    const tools::ZarnoToolsExecutor& tools() const { return *tools_; }

private:
    Daemon() = default;
    int setupIpc();
    Client::Hooks clientHooks();
    void signalLoop();
    void eventLoop();
    void handleFileChanges(const std::vector<std::string>& changed);
    void handleStoryFileChanged();
    void handleEventsFileChanged();
    void emitActiveAnalysis();
    void registerMethods();
    void warn(const std::string& text);

    // Method families beyond the core ones (methods_*.cpp).
    void registerSignalMethods();
    void registerAnalyzeMethod();
    void registerWorkflowMethods();
    void registerGraphMethods();
    // The workflow-run handler behind "oru.workflow.run" and "oru.analyze".
    MethodResult runWorkflow(const std::shared_ptr<core::Context>& ctx, const workflow::RunParams& params, bool wait);
    core::Result<core::Value> runGraphOperation(const std::shared_ptr<core::Context>& ctx, const std::string& operation,
                                                const core::Map& params);
    // Waits for the background workflow runs (they end with the run context).
    void joinWorkflowRuns();

    // Jobs (jobs.cpp).
    JobResult processJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx);
    JobResult processAnalyzeJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx);
    JobResult processParseJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx);
    JobResult processIngestJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx);
    // --follow-script: a parse of the followed script into the project, then
    // (when the parse succeeded) the analysis.
    JobResult processFollowJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx);
    JobResult classifyJobError(JobResult r, const std::optional<core::Error>& runErr,
                               const std::shared_ptr<core::Context>& jobCtx, std::string_view label);
    void recordRunStats(JobResult& r, const std::string& trigger);
    void emitAnalysisResult(const JobResult& r, const Job& job);

    GlobalOptions global_;
    DaemonFlags flags_;
    std::unique_ptr<Logger> log_;
    ProjectLock lock_;
    std::string projectPath_, storyPath_, fountainPath_, zarnoDir_, eventsPath_;
    std::vector<std::string> watchPaths_;
    std::string transport_;  // "stdio" or "uds"
    std::string toolPath_;
    std::shared_ptr<core::Context> runCtx_;
    RuntimeState state_;
    ProgressTracker tracker_;
    EventRelay relay_;
    std::unique_ptr<JobQueue> queue_;
    std::unique_ptr<tools::ZarnoToolsExecutor> tools_;  // runs every job's and method's tool call
    Snapshot lastSnapshot_;
    // Appends to events.jsonl made while the daemon's own tool runs are in
    // progress (jobs, workflow runs, graph and parser calls): not a reason to
    // analyse again.
    std::unique_ptr<OwnAppends> ownAppends_;
    // With --follow-script: the writer's script recorded at parse time (fixed
    // at start-up), and the project files its parse replaces.
    std::string scriptPath_;
    std::unique_ptr<OwnReplaces> ownReplaces_;
    Registry registry_;
    std::shared_ptr<MethodState> methodState_;  // shared by the methods_*.cpp families

    std::mutex statsMu_;
    RunStats stats_;

    std::unique_ptr<Listener> listener_;  // the clients; made at the end of start-up

    std::mutex outMu_;  // daemon error records written straight to standard output

    std::thread signalThread_, workerThread_;
    std::atomic<bool> signalsDone_{false};
    bool shutDown_ = false;
};

}  // namespace oru::daemon
