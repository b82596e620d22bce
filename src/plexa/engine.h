// The engine that walks a registered workflow one step at a time.
//
// The engine does no work at nodes: at every step it asks the caller's
// DecisionAgent what to do (advance along an edge, suspend, complete) and
// applies the decision's writes to the blackboard. Nodes with an
// InvocationSpec run another workflow as a sub-workflow on a stack; when the
// child completes, its return mappings are copied into the parent's scope.
//
// Lifecycle: "idle" -> Init -> "running"; a step that suspends leaves
// "suspended" and the next Step re-resolves the same node; completing the
// top-level workflow gives "completed". Only misuse (stepping while idle or
// completed) fails a step with an error; every failure inside a step is a
// "suspended" result with a fixed reason plus an "engine:error" event.
//
// Threading: one thread at a time steps an engine; event handlers run
// synchronously on that thread. Every accessor (Blackboard(),
// CurrentBlackboard(), stack(), status()) belongs to that thread too: a step
// replaces the current scope on push and pop. Another thread that wants to
// follow a run listens to the "blackboard:write" events instead (a handler
// sees every entry of every scope exactly once, return mappings included).
//
// Robustness: an agent that returns an error or throws (anything), a missing
// agent, and an event handler that throws never take the stepping thread down
// nor leave a transition half applied; the first three suspend the step.
#pragma once

#include <array>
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
#include "plexa/workflow.h"

namespace plexa {

using ContextPtr = std::shared_ptr<core::Context>;

// One active sub-workflow invocation.
struct StackFrame {
    std::string workflowId;                // workflowId: the parent workflow
    std::string currentNodeId;             // currentNodeId: the invoking node
    std::vector<ReturnMapping> returnMap;  // returnMap
    BlackboardSnapshot blackboard;         // blackboard: the parent's entries at invocation
};
void WriteStackFrame(core::JsonWriter& w, const StackFrame& f);

enum class EngineStatus { Idle, Running, Suspended, Completed };
enum class StepStatus { Advanced, Invoked, Popped, Suspended, Completed };
std::string_view ToString(EngineStatus s);  // "idle", "running", "suspended", "completed"
std::string_view ToString(StepStatus s);    // "advanced", "invoked", "popped", "suspended", "completed"

struct StepResult {
    StepStatus status = StepStatus::Suspended;
    std::shared_ptr<const Node> node;          // now current; only advanced, invoked, popped
    std::shared_ptr<const Workflow> workflow;  // now current; only invoked, popped
    std::string reason;                        // only suspended
};

// Decision types; any other text behaves as "complete".
using DecisionType = std::string;
inline constexpr std::string_view kDecisionAdvance = "advance";
inline constexpr std::string_view kDecisionSuspend = "suspend";
inline constexpr std::string_view kDecisionComplete = "complete";

struct Decision {
    DecisionType type;                    // type
    std::string edge;                     // edge, omitted when empty
    std::vector<BlackboardWrite> writes;  // writes, omitted when empty
    std::string reason;                   // reason, omitted when empty
};
void WriteDecision(core::JsonWriter& w, const Decision& d);

// The invocation stack as an agent sees it: innermost frame first, read only.
// The engine builds a new list on every push and pop and never changes one it
// has handed out, so an agent may keep it, and handing it over at every step
// copies nothing.
class FrameList {
public:
    FrameList();
    explicit FrameList(std::shared_ptr<const std::vector<StackFrame>> frames);
    std::size_t size() const { return frames_->size(); }
    bool empty() const { return frames_->empty(); }
    const StackFrame& operator[](std::size_t i) const { return (*frames_)[i]; }
    const StackFrame& front() const { return frames_->front(); }
    const StackFrame& back() const { return frames_->back(); }
    std::vector<StackFrame>::const_iterator begin() const { return frames_->begin(); }
    std::vector<StackFrame>::const_iterator end() const { return frames_->end(); }
    const std::vector<StackFrame>& frames() const { return *frames_; }

private:
    std::shared_ptr<const std::vector<StackFrame>> frames_;
};

struct DecisionContext {
    std::shared_ptr<const Workflow> workflow;             // current workflow
    std::shared_ptr<const Node> node;                     // current node
    std::shared_ptr<const BlackboardReader> blackboard;   // whole scope chain
    std::vector<Edge> validEdges;                         // leaving the node, guards passed
    FrameList stack;                                      // innermost frame first
};

class DecisionAgent {
public:
    virtual ~DecisionAgent() = default;
    // `ctx` is the context given to Step. An error suspends the engine.
    virtual core::Result<Decision> Resolve(const ContextPtr& ctx, const DecisionContext& dc) = 0;
};

struct InitOptions {
    std::vector<BlackboardWrite> blackboard;  // seed values
};

enum class EventType {
    NodeEnter,        // "node:enter"
    NodeExit,         // "node:exit"
    EdgeTraverse,     // "edge:traverse"
    BlackboardWrite,  // "blackboard:write"
    WorkflowPush,     // "workflow:push"
    WorkflowPop,      // "workflow:pop"
    EngineSuspend,    // "engine:suspend"
    EngineComplete,   // "engine:complete"
    EngineError,      // "engine:error"
};
std::string_view ToString(EventType t);

struct Event {
    EventType type = EventType::NodeEnter;  // type
    std::string sessionId;                  // sessionId (each key below omitted when empty)
    std::string workflowId;                 // workflowId
    std::string nodeId;                     // nodeId
    std::string edgeId;                     // edgeId
    std::vector<BlackboardEntry> entries;   // entries
    std::string reason;                     // reason
    std::optional<core::Error> error;       // never serialised; not filled by the engine
};
void WriteEvent(core::JsonWriter& w, const Event& e);

// Handlers get the event by reference, valid for the call (copy what you keep).
using EventHandler = std::function<void(const Event&)>;

// The sentinel code of every engine misuse error.
inline constexpr std::string_view kEngineError = "plexa_engine_error";

class Engine {
public:
    Engine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent);

    // Starts (or restarts) a run at the workflow's entry node; returns the new
    // session id, a random UUIDv4. Seed writes come from `options.blackboard`.
    core::Result<std::string> Init(std::string_view workflowId, const InitOptions& options = {});
    core::Result<StepResult> Step(const ContextPtr& ctx);

    // A reader over the whole scope chain, as built for a step (empty before Init).
    std::shared_ptr<const BlackboardReader> Blackboard() const;
    // The current scope (null before Init).
    std::shared_ptr<const ScopedBlackboard> CurrentBlackboard() const { return currentBlackboard_; }

    // Adds a handler called, in registration order, for each event of `type`.
    void On(EventType type, EventHandler handler);

    const std::string& sessionId() const { return sessionId_; }
    EngineStatus status() const { return status_; }
    const std::string& currentWorkflowId() const { return currentWorkflowId_; }
    const std::string& currentNodeId() const { return currentNodeId_; }
    // The sub-workflow frames, innermost first (a copy; frames are kept
    // innermost last so that entering a sub-workflow is O(1)).
    std::vector<StackFrame> stack() const;

private:
    std::shared_ptr<ScopedBlackboardReader> buildReader() const;
    StepResult suspendWithError(std::string reason, std::string detail);
    // Rebuilds agentFrames_ after a push or pop.
    void framesChanged();
    void applyWrites(std::vector<BlackboardWrite>&& writes, const std::string& nodeId);
    core::Result<StepResult> pop();
    // Events are built only for types somebody listens to.
    bool listens(EventType t) const { return !handlers_[static_cast<std::size_t>(t)].empty(); }
    void emit(Event e);

    std::shared_ptr<const Registry> registry_;
    std::shared_ptr<DecisionAgent> agent_;
    std::string sessionId_;
    EngineStatus status_ = EngineStatus::Idle;
    std::string currentWorkflowId_;
    std::string currentNodeId_;
    std::shared_ptr<ScopedBlackboard> currentBlackboard_;
    std::vector<StackFrame> frames_;  // innermost last
    FrameList agentFrames_;           // frames_ innermost first, as agents get it
    bool skipInvocation_ = false;
    std::array<std::vector<EventHandler>, 9> handlers_;  // by EventType
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent);
std::unique_ptr<Engine> CreateEngine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent);

}  // namespace plexa
