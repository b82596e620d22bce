/*
 * Drives a workflow run as a state machine in which each successful Step makes at most one
 * transition: enter a child workflow, follow an edge, return to a parent, suspend or complete.
 * Init sets the current workflow, node and scope, and Step reads them, filters the outgoing edges,
 * asks the agent and applies its answer. The parents of the current scope live in frames_ as
 * snapshots; framesChanged must follow each change to that stack so that agents get a matching
 * view. Events go out synchronously between the state changes, so their position decides what a
 * handler sees through the accessors.
 */
#include "plexa/engine.h"

#include <exception>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/json_write.h"

namespace plexa {

namespace {

// Stands in the source of seed entries where a node id would be, since no node wrote them.
constexpr std::string_view kInitNode = "__init__";

core::Error engineError(std::string message) { return core::Error(std::move(message), kEngineError); }

Event makeEvent(EventType type, std::string workflowId, std::string nodeId = {}) {
    Event e;
    e.type = type;
    e.workflowId = std::move(workflowId);
    e.nodeId = std::move(nodeId);
    return e;
}

Event edgeEvent(std::string workflowId, std::string edgeId) {
    Event e = makeEvent(EventType::EdgeTraverse, std::move(workflowId));
    e.edgeId = std::move(edgeId);
    return e;
}

Event writeEvent(std::string workflowId, std::vector<BlackboardEntry> entries) {
    Event e = makeEvent(EventType::BlackboardWrite, std::move(workflowId));
    e.entries = std::move(entries);
    return e;
}

// The workflow id stays empty, so suspend and error events are serialised without one.
Event reasonEvent(EventType type, std::string nodeId, std::string reason) {
    Event e = makeEvent(type, {}, std::move(nodeId));
    e.reason = std::move(reason);
    return e;
}

StepResult result(StepStatus status, std::shared_ptr<const Node> node = nullptr,
                  std::shared_ptr<const Workflow> workflow = nullptr, std::string reason = {}) {
    StepResult r;
    r.status = status;
    r.node = std::move(node);
    r.workflow = std::move(workflow);
    r.reason = std::move(reason);
    return r;
}

}  // namespace

// The return after the switch is reached only by a value outside the enumerators, for instance one
// made by a cast.
std::string_view ToString(EngineStatus s) {
    switch (s) {
    case EngineStatus::Idle: return "idle";
    case EngineStatus::Running: return "running";
    case EngineStatus::Suspended: return "suspended";
    case EngineStatus::Completed: return "completed";
    }
    return "idle";
}

std::string_view ToString(StepStatus s) {
    switch (s) {
    case StepStatus::Advanced: return "advanced";
    case StepStatus::Invoked: return "invoked";
    case StepStatus::Popped: return "popped";
    case StepStatus::Suspended: return "suspended";
    case StepStatus::Completed: return "completed";
    }
    return "suspended";
}

std::string_view ToString(EventType t) {
    switch (t) {
    case EventType::NodeEnter: return "node:enter";
    case EventType::NodeExit: return "node:exit";
    case EventType::EdgeTraverse: return "edge:traverse";
    case EventType::BlackboardWrite: return "blackboard:write";
    case EventType::WorkflowPush: return "workflow:push";
    case EventType::WorkflowPop: return "workflow:pop";
    case EventType::EngineSuspend: return "engine:suspend";
    case EventType::EngineComplete: return "engine:complete";
    case EventType::EngineError: return "engine:error";
    }
    return "";
}

// An empty return map or blackboard is written as null, not as an empty array, so both keys are
// present in every frame.
void WriteStackFrame(core::JsonWriter& w, const StackFrame& f) {
    w.beginObject();
    w.member("workflowId", f.workflowId);
    w.member("currentNodeId", f.currentNodeId);
    w.key("returnMap");
    if (f.returnMap.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& m : f.returnMap) {
            w.beginObject();
            w.member("parentKey", m.parentKey);
            w.member("childKey", m.childKey);
            w.endObject();
        }
        w.endArray();
    }
    w.key("blackboard");
    if (f.blackboard.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& e : f.blackboard.Entries()) WriteEntry(w, e);
        w.endArray();
    }
    w.endObject();
}

// The type is written even when empty; the other members are left out when they hold nothing.
void WriteDecision(core::JsonWriter& w, const Decision& d) {
    w.beginObject();
    w.member("type", d.type);
    if (!d.edge.empty()) w.member("edge", d.edge);
    if (!d.writes.empty()) {
        w.key("writes");
        w.beginArray();
        for (const auto& wr : d.writes) {
            w.beginObject();
            w.member("key", wr.key);
            w.key("value");
            WriteValue(w, wr.value);
            w.endObject();
        }
        w.endArray();
    }
    if (!d.reason.empty()) w.member("reason", d.reason);
    w.endObject();
}

void WriteEvent(core::JsonWriter& w, const Event& e) {
    w.beginObject();
    w.member("type", ToString(e.type));
    if (!e.sessionId.empty()) w.member("sessionId", e.sessionId);
    if (!e.workflowId.empty()) w.member("workflowId", e.workflowId);
    if (!e.nodeId.empty()) w.member("nodeId", e.nodeId);
    if (!e.edgeId.empty()) w.member("edgeId", e.edgeId);
    if (!e.entries.empty()) {
        w.key("entries");
        w.beginArray();
        for (const auto& en : e.entries) WriteEntry(w, en);
        w.endArray();
    }
    if (!e.reason.empty()) w.member("reason", e.reason);
    w.endObject();
}

namespace {
// One shared empty list lets a FrameList dereference its pointer without a null check. The static
// is initialised once, even when several threads get here first.
const std::shared_ptr<const std::vector<StackFrame>>& noFrames() {
    static const auto empty = std::make_shared<const std::vector<StackFrame>>();
    return empty;
}
}  // namespace

FrameList::FrameList() : frames_(noFrames()) {}

// A null pointer is replaced by the shared empty list, which keeps frames_ non-null after
// construction.
FrameList::FrameList(std::shared_ptr<const std::vector<StackFrame>> frames)
    : frames_(frames ? std::move(frames) : noFrames()) {}

// Copies the stack, reversed, into a new list instead of editing the old one, because earlier
// decision contexts may still share it. The copy is linear in the stack depth but is made only
// when the stack changes, not at each step.
void Engine::framesChanged() {
    agentFrames_ = frames_.empty() ? FrameList()
                                   : FrameList(std::make_shared<const std::vector<StackFrame>>(stack()));
}

Engine::Engine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent)
    : registry_(std::move(registry)), agent_(std::move(agent)) {}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent) {
    return std::make_unique<Engine>(std::move(registry), std::move(agent));
}

std::unique_ptr<Engine> CreateEngine(std::shared_ptr<const Registry> registry, std::shared_ptr<DecisionAgent> agent) {
    return NewEngine(std::move(registry), std::move(agent));
}

// An empty handler is dropped here: it would make listens() report true and throw when called.
// Handlers survive Init, so they can be registered before the first run and stay for later ones.
void Engine::On(EventType type, EventHandler handler) {
    if (handler) handlers_[static_cast<std::size_t>(type)].push_back(std::move(handler));
}

void Engine::emit(Event e) {
    const auto& list = handlers_[static_cast<std::size_t>(e.type)];
    if (list.empty()) return;
    // The session id is stamped here, in one place, so the event builders don't need it.
    e.sessionId = sessionId_;
    for (const auto& h : list) {
        // Handlers see the event read-only, so each sees it as emitted. A
        // handler that throws is the embedder's fault; it must not leave a
        // transition half applied.
        try {
            h(e);
        } catch (...) {
        }
    }
}

// The lookup comes before any assignment, so an unknown id leaves a run in progress untouched.
// Otherwise the whole run state is replaced, whatever the status was.
core::Result<std::string> Engine::Init(std::string_view workflowId, const InitOptions& options) {
    auto wf = registry_->Get(workflowId);
    if (!wf) {
        return core::fail(engineError(fmt::format("cannot initialize: workflow '{}' is not registered", workflowId)));
    }
    sessionId_ = core::newUuidV4();
    currentWorkflowId_ = wf->id;
    currentNodeId_ = wf->entry;
    // A new scope instead of a cleared one: readers and snapshots from an earlier run keep their
    // own store.
    currentBlackboard_ = std::make_shared<ScopedBlackboard>();
    frames_.clear();
    framesChanged();
    // A run abandoned just after a pop leaves this flag set; without the reset, the new run's
    // entry node would skip its invocation.
    skipInvocation_ = false;
    status_ = EngineStatus::Running;

    if (!options.blackboard.empty()) {
        const bool listening = listens(EventType::BlackboardWrite);
        // The options are const, so the list is copied first and the copy is moved in. The entries
        // are asked for only when a handler will receive them.
        auto added = currentBlackboard_->Append(std::vector<BlackboardWrite>(options.blackboard),
                                                BlackboardSource{wf->id, std::string(kInitNode), 0}, listening);
        if (listening) emit(writeEvent(wf->id, std::move(added)));
    }
    // Sent after the seeding, so a handler for the entry node already finds the seed values.
    if (listens(EventType::NodeEnter)) emit(makeEvent(EventType::NodeEnter, wf->id, wf->entry));
    return sessionId_;
}

// frames_ holds the innermost frame last, while a reader wants it right after the current scope.
// With frames [top, middle], the chain becomes current, middle, top.
std::shared_ptr<ScopedBlackboardReader> Engine::buildReader() const {
    if (!currentBlackboard_) return std::make_shared<ScopedBlackboardReader>(std::vector<BlackboardSnapshot>{});
    std::vector<BlackboardSnapshot> parents;
    parents.reserve(frames_.size());
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) parents.push_back(it->blackboard);
    return currentBlackboard_->Reader(std::move(parents));
}

std::shared_ptr<const BlackboardReader> Engine::Blackboard() const { return buildReader(); }

std::vector<StackFrame> Engine::stack() const { return {frames_.rbegin(), frames_.rend()}; }

// The short reason goes to the caller and the detail only to the event. The current node and scope
// are left alone, and Step accepts a suspended engine, so the caller can step again.
StepResult Engine::suspendWithError(std::string reason, std::string detail) {
    status_ = EngineStatus::Suspended;
    if (listens(EventType::EngineError)) emit(reasonEvent(EventType::EngineError, currentNodeId_, std::move(detail)));
    return result(StepStatus::Suspended, nullptr, nullptr, std::move(reason));
}

// The stack size is the depth recorded in the source: 0 in the top-level workflow, 1 in its direct
// child. An empty list appends nothing and sends no event.
void Engine::applyWrites(std::vector<BlackboardWrite>&& writes, const std::string& nodeId) {
    if (writes.empty()) return;
    const bool listening = listens(EventType::BlackboardWrite);
    auto added = currentBlackboard_->Append(
        std::move(writes), BlackboardSource{currentWorkflowId_, nodeId, static_cast<int>(frames_.size())}, listening);
    if (listening) emit(writeEvent(currentWorkflowId_, std::move(added)));
}

// Works in a fixed order: check the state, find the node, invoke a child if one is due, filter the
// edges, ask the agent, apply the decision. A decision is checked before its writes are applied,
// so a refused one leaves the blackboard unchanged.
core::Result<StepResult> Engine::Step(const ContextPtr& ctx) {
    if (status_ != EngineStatus::Running && status_ != EngineStatus::Suspended) {
        return core::fail(engineError(fmt::format("step() called in invalid state: '{}'", ToString(status_))));
    }
    if (!currentBlackboard_) return core::fail(engineError("step() called before init()"));
    status_ = EngineStatus::Running;

    auto wf = registry_->Get(currentWorkflowId_);
    if (!wf) {
        return core::fail(engineError(fmt::format("workflow '{}' is not registered", currentWorkflowId_)));
    }
    auto nodeIt = wf->nodes.find(currentNodeId_);
    if (nodeIt == wf->nodes.end() || !nodeIt->second) {
        return core::fail(
            engineError(fmt::format("node '{}' not found in workflow '{}'", currentNodeId_, currentWorkflowId_)));
    }
    const std::shared_ptr<const Node> node = nodeIt->second;

    // Entering an invoking node runs the child workflow first.
    if (node->invokes && !skipInvocation_) {
        const std::string& childId = node->invokes->workflowId;
        auto child = registry_->Get(childId);
        if (!child) {
            std::string text = fmt::format("sub-workflow '{}' not found", childId);
            return suspendWithError(text, text);
        }
        // The frame must be built before the current fields are overwritten below, as it records
        // the parent's ids and entries.
        frames_.push_back(StackFrame{currentWorkflowId_, currentNodeId_, node->invokes->returnMap,
                                     currentBlackboard_->Snapshot()});
        framesChanged();
        currentWorkflowId_ = child->id;
        currentNodeId_ = child->entry;
        // The child starts with an empty scope. It reads the parent's values through the chain,
        // but its own writes stay here until pop copies the mapped ones.
        currentBlackboard_ = std::make_shared<ScopedBlackboard>();
        if (listens(EventType::WorkflowPush)) emit(makeEvent(EventType::WorkflowPush, child->id));
        if (listens(EventType::NodeEnter)) emit(makeEvent(EventType::NodeEnter, child->id, child->entry));
        // The agent is not asked in this step; the child's entry node is handled by the next one,
        // which may push again if that node invokes too.
        return result(StepStatus::Invoked, child->nodes.at(child->entry), child);
    }
    // The flag is good for one step. Left set, it would also suppress the child of an invoking
    // node reached later, such as this one through a loop.
    skipInvocation_ = false;

    // Guards and agent share one reader, so the agent decides on the same entries that the edges
    // were filtered by.
    auto reader = buildReader();
    auto valid = FilterEdges(currentNodeId_, wf->edges, *reader);
    if (!valid) return suspendWithError("guard evaluation error", valid.error().message());

    if (!agent_) return suspendWithError("decision agent error", "no decision agent");
    DecisionContext dc{wf, node, reader, std::move(*valid), agentFrames_};
    // Starts as a failure that either the agent's answer or a catch block overwrites.
    core::Result<Decision> decided = core::fail(std::string());
    try {
        decided = agent_->Resolve(ctx, dc);
    } catch (const std::exception& e) {
        // An agent that throws is treated like one that returns an error, so a
        // faulty node cannot take the stepping thread down.
        decided = core::fail(std::string(e.what()));
    } catch (...) {
        decided = core::fail(std::string("decision agent threw a non-standard exception"));
    }
    if (!decided) return suspendWithError("decision agent error", decided.error().message());
    // A reference, so the branches below can move the writes and the reason out of the decision.
    Decision& d = *decided;

    if (d.type == kDecisionAdvance) {
        const Edge* chosen = nullptr;
        // Only edges that leave this node and passed their guards are searched; an existing edge
        // with a failed guard counts as invalid. The pointer refers into dc, which lives until the
        // step returns.
        for (const auto& e : dc.validEdges) {
            if (e.id == d.edge) {
                chosen = &e;
                break;
            }
        }
        if (!chosen) return suspendWithError("invalid edge selection", fmt::format("invalid edge '{}'", d.edge));
        // The order is exit, edge, writes, enter. The writes go in before the current node
        // changes, so their source names the node where the decision was made, and a handler for
        // the new node already finds them.
        if (listens(EventType::NodeExit)) emit(makeEvent(EventType::NodeExit, currentWorkflowId_, currentNodeId_));
        if (listens(EventType::EdgeTraverse)) emit(edgeEvent(currentWorkflowId_, chosen->id));
        applyWrites(std::move(d.writes), currentNodeId_);
        currentNodeId_ = chosen->to;
        if (listens(EventType::NodeEnter)) emit(makeEvent(EventType::NodeEnter, currentWorkflowId_, currentNodeId_));
        return result(StepStatus::Advanced, wf->nodes.at(currentNodeId_));
    }

    // Unlike a refused decision, a chosen suspension keeps its writes. The status is set before
    // the event so that a handler sees the engine suspended, and the reason is copied into the
    // event before it is moved into the result.
    if (d.type == kDecisionSuspend) {
        applyWrites(std::move(d.writes), currentNodeId_);
        status_ = EngineStatus::Suspended;
        if (listens(EventType::EngineSuspend)) emit(reasonEvent(EventType::EngineSuspend, currentNodeId_, d.reason));
        return result(StepStatus::Suspended, nullptr, nullptr, std::move(d.reason));
    }

    // "complete" and any other type.
    for (const auto& e : wf->edges) {
        if (e.from == currentNodeId_) {
            return suspendWithError("complete at non-terminal node", "complete at non-terminal node");
        }
    }
    // Must come before pop, whose return mappings may read keys written by this last decision.
    applyWrites(std::move(d.writes), currentNodeId_);
    if (frames_.empty()) {
        status_ = EngineStatus::Completed;
        if (listens(EventType::EngineComplete)) emit(makeEvent(EventType::EngineComplete, currentWorkflowId_));
        return result(StepStatus::Completed);
    }
    return pop();
}

// Returns from a finished child: rebuilds the parent's scope from the frame, adds the mapped
// values, then makes the parent current again at the invoking node.
core::Result<StepResult> Engine::pop() {
    // Looked up before the frame is removed, so a failure leaves the stack as it was.
    auto parent = registry_->Get(frames_.back().workflowId);
    if (!parent) {
        return core::fail(engineError(fmt::format("workflow '{}' is not registered", frames_.back().workflowId)));
    }
    StackFrame frame = std::move(frames_.back());
    frames_.pop_back();
    framesChanged();

    // The frame kept a snapshot, not the parent's blackboard, so the parent goes on with a new
    // scope copied from it. The mapped values are appended after the old entries and shadow them.
    auto parentBoard = std::make_shared<ScopedBlackboard>(frame.blackboard);
    // Built without parent scopes, so a mapping finds only what the child itself wrote; a key that
    // just the parent holds is not copied back.
    auto childReader = currentBlackboard_->Reader();
    // The frame is already popped, so the size is the parent's depth: 0 when a direct child
    // returns to the top level.
    const BlackboardSource source{frame.workflowId, frame.currentNodeId, static_cast<int>(frames_.size())};
    for (const auto& m : frame.returnMap) {
        auto v = childReader->Get(m.childKey);
        // A key the child never wrote leaves the parent's value as it is, whereas a null it did
        // write is copied.
        if (!v) continue;
        const bool listening = listens(EventType::BlackboardWrite);
        // Each mapping is a separate append with its own event; if two share a parent key, the
        // later one wins.
        auto added = parentBoard->Append(std::vector<BlackboardWrite>{BlackboardWrite{m.parentKey, std::move(*v)}},
                                         source, listening);
        if (listening) emit(writeEvent(frame.workflowId, std::move(added)));
    }

    // The switch follows the mappings, so during their write events the accessors still show the
    // child's scope and node, although its frame has left the stack.
    currentWorkflowId_ = frame.workflowId;
    currentNodeId_ = frame.currentNodeId;
    currentBlackboard_ = std::move(parentBoard);
    skipInvocation_ = true;
    if (listens(EventType::WorkflowPop)) emit(makeEvent(EventType::WorkflowPop, currentWorkflowId_));
    if (listens(EventType::NodeEnter)) emit(makeEvent(EventType::NodeEnter, currentWorkflowId_, currentNodeId_));

    std::shared_ptr<const Node> node;
    if (auto it = parent->nodes.find(currentNodeId_); it != parent->nodes.end()) node = it->second;
    return result(StepStatus::Popped, std::move(node), parent);
}

}  // namespace plexa
