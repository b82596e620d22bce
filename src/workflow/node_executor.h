// The work behind a workflow node. Given a node kind and the step's blackboard,
// the NodeExecutor returns the writes the node produces:
//  - in-process analysis nodes: "summarize", "emit-signals", "compute-scope",
//    "deterministic-rules";
//  - media nodes (speech, audio assembly, artwork), served by handlers the media
//    modules install in `mediaHandlers`; a media kind with no handler fails
//    with a clear "not implemented" error, never a silent pass;
//  - every other kind runs `zarno-tools` (BuildArgs), retried on transient
//    errors (runWithRetry), verified ("analyze-entity") and parsed (parseOutput).
//
// One executor serves one run on one thread; CurrentEntity / CurrentScope are
// set by the agent between calls through the NodeRunner setters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "plexa/blackboard.h"
#include "failure/classify.h"
#include "tools/executor.h"

namespace workflow {

using ContextPtr = std::shared_ptr<core::Context>;
using Writes = std::vector<plexa::BlackboardWrite>;

// The interface the decision agent drives. The setters hand the agent's
// choices to the runner; runners that do not need them ignore them.
class NodeRunner {
public:
    virtual ~NodeRunner() = default;
    virtual core::Result<Writes> RunNode(const ContextPtr& ctx, std::string_view nodeType,
                                         const plexa::BlackboardReader& reader) = 0;
    virtual void SetCurrentEntity(std::string) {}
    virtual void SetCurrentScope(std::string) {}
    // The run's own context (not bounded by the per-step limit), for nodes that
    // may legitimately run longer than one step (whole-story audio batches).
    virtual void SetRunContext(ContextPtr) {}
};

struct AgentConfig {
    std::string projectPath;
    std::string provider;
    bool force = false;
};

// One classification for every node error, shared with the speech fallback:
// 1 transient, 2 configuration, 3 permanent, 4 cancelled.
using ErrorCategory = failure::ErrorCategory;

// The error's sentinel code decides first, whatever the words around it: the
// context's own cancellation is cancelled, its deadline, a refused connection,
// an HTTP client timeout and an HTTP 429/502/503/504 are transient, an HTTP
// 401/403 is configuration. Otherwise the lower-cased text is matched against
// the cancelled, transient and configuration patterns in that order; no match
// is permanent.
ErrorCategory ClassifyNodeError(const core::Error& e);
// Text alone (no code): the patterns only.
ErrorCategory ClassifyNodeError(std::string_view errorText);

// "node \"<type>\" execution failed: <detail>".
core::Error NodeExecutionError(std::string_view nodeType, std::string_view detail);
// The same with the cause's text as the detail, keeping its sentinel code.
core::Error NodeExecutionError(std::string_view nodeType, const core::Error& cause);

// Whether an id from tool output or a request may become a command-line
// argument and a file name: not empty, not starting with "-", no "/" or "\",
// not "." or "..".
bool ValidEntityId(std::string_view id);

// Checks <project>/analysis/<entityType>/<entityID>.json: missing, not a file,
// empty, unreadable or not JSON fail with
// "analysis output verification failed for <type>/<id>: <reason>".
core::Status verifyAnalysisOutput(const std::string& project, const std::string& entityType,
                                  const std::string& entityId);

// Error details put into messages and events are cut to this many bytes.
inline constexpr std::size_t kMaxDetail = 4096;
std::string truncateDetail(std::string_view text, std::size_t max = kMaxDetail);

// A media node: the writes, or an error (the agent decides whether it is fatal).
using NodeHandler =
    std::function<core::Result<Writes>(const ContextPtr& ctx, const plexa::BlackboardReader& reader)>;

// The node kinds served by media handlers.
bool IsMediaNode(std::string_view nodeType);

class NodeExecutor final : public NodeRunner {
public:
    explicit NodeExecutor(std::string toolsPath = {});

    core::Result<Writes> RunNode(const ContextPtr& ctx, std::string_view nodeType,
                                 const plexa::BlackboardReader& reader) override;
    void SetCurrentEntity(std::string e) override { CurrentEntity = std::move(e); }
    void SetCurrentScope(std::string s) override { CurrentScope = std::move(s); }
    void SetRunContext(ContextPtr ctx) override { runCtx_ = std::move(ctx); }

    // The tool's argv (after the program) for a node kind.
    std::vector<std::string> BuildArgs(std::string_view nodeType, const plexa::BlackboardReader& reader) const;
    // Runs the tool, up to 4 attempts with waits of 1, 2 and 4 s between them,
    // retrying transient failures only. Returns the tool's standard output.
    core::Result<std::string> runWithRetry(const ContextPtr& ctx, std::string_view nodeType,
                                           const std::vector<std::string>& args);
    // The writes parsed from a successful tool run (never fails).
    Writes parseOutput(std::string_view nodeType, const std::string& output, const plexa::BlackboardReader& reader);

    AgentConfig Fallback;
    std::string CurrentEntity;
    std::string CurrentScope;
    // Progress of long media nodes (one call per line of a table read), as the
    // payload of an "oru.analysis.progress" event; set by the runner when
    // somebody listens, else empty.
    std::function<void(core::Map payload)> progress;
    // Media node handlers by kind, installed by the media modules.
    std::map<std::string, NodeHandler, std::less<>> mediaHandlers;
    // Waits between attempts; returns false when the context ended first.
    // Tests replace it so that they do not sleep.
    std::function<bool(const ContextPtr&, std::chrono::milliseconds)> sleeper;
    tools::ZarnoToolsExecutor tool;
    // Runs the tool once with a ready argv (after the program). Empty: `tool`
    // runs it as a child process. A stand-in answering in the same process
    // lets a benchmark see the executor's own cost without a child's.
    std::function<tools::ExecuteResult(const ContextPtr&, const std::vector<std::string>& args)> runTool;

private:
    std::string projectFor(const plexa::BlackboardReader& r, bool emptyFallsBack) const;
    std::string batchScope(const plexa::BlackboardReader& r) const;
    core::Result<Writes> summarize(const plexa::BlackboardReader& r);
    core::Result<Writes> emitSignals(const plexa::BlackboardReader& r);
    core::Result<Writes> computeScope(const plexa::BlackboardReader& r);
    core::Result<Writes> deterministicRules(const plexa::BlackboardReader& r);
    Writes loadEntities(const std::string& output, const plexa::BlackboardReader& r);

    ContextPtr runCtx_;
};

// Blackboard value helpers shared with the agent.
std::optional<std::int64_t> bbInt(const plexa::BlackboardReader& r, std::string_view key);

}  // namespace workflow
