// Workflow definitions, edge guards and the registry that validates them.
//
// A Workflow is a directed acyclic graph of Nodes joined by Edges; edges may
// carry a Guard over the blackboard. Registry::Register accepts a workflow only
// after seven checks (first failure wins, registry unchanged):
//   DUPLICATE_WORKFLOW_ID, EMPTY_WORKFLOW, INVALID_ENTRY_NODE, NODE_ID_MISMATCH,
//   INVALID_EDGE, NO_TERMINAL_NODES, CYCLE_DETECTED (Kahn's sort).
// A node that invokes a workflow not yet registered only produces a warning
// line, so parents may be registered before their children.
//
// Registered workflows are shared (std::shared_ptr<const Workflow>) and never
// modified; the registry is safe to use from several threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "plexa/blackboard.h"
#include "plexa/value.h"

namespace plexa {

struct ReturnMapping {
    std::string parentKey;  // parentKey: written in the parent's blackboard
    std::string childKey;   // childKey: read from the finished child's blackboard
};

// Entering a node with an InvocationSpec runs another workflow as a sub-workflow.
struct InvocationSpec {
    std::string workflowId;              // workflowId
    std::vector<ReturnMapping> returnMap;  // returnMap
};

struct Node {
    std::string id;                         // id
    std::string description;                // description, omitted when empty
    Map spec;                               // spec: free-form, never read here ("type" = node kind)
    std::optional<InvocationSpec> invokes;  // invokes, omitted when absent
};

// A condition on the blackboard that must hold for an edge to be offered.
class Guard {
public:
    virtual ~Guard() = default;
    virtual core::Result<bool> Evaluate(const BlackboardReader& reader) const = 0;
};

// Guard types; matching is exact and case-sensitive. Any other text fails
// evaluation with "unknown guard type: <type>".
using GuardType = std::string;
inline constexpr std::string_view kGuardEquals = "equals";
inline constexpr std::string_view kGuardExists = "exists";
inline constexpr std::string_view kGuardNotEquals = "not-equals";
inline constexpr std::string_view kGuardNotExists = "not-exists";

// "equals"/"not-equals" compare the stored value with `value` by NumericEqual
// (absent key: false / true); "exists"/"not-exists" test presence in any scope.
class BuiltinGuard final : public Guard {
public:
    BuiltinGuard(GuardType type, std::string key, std::optional<Value> value = std::nullopt)
        : type(std::move(type)), key(std::move(key)), value(std::move(value)) {}
    core::Result<bool> Evaluate(const BlackboardReader& reader) const override;

    GuardType type;              // type
    std::string key;             // key
    std::optional<Value> value;  // value, omitted when absent
};

std::shared_ptr<const Guard> MakeGuard(std::string_view type, std::string key, std::optional<Value> value = std::nullopt);

struct Edge {
    std::string id;                      // id: the decision agent selects an edge by it
    std::string from;                    // from
    std::string to;                      // to
    std::string event;                   // event: a label, never interpreted
    std::shared_ptr<const Guard> guard;  // not serialised; null = always offered
};

struct Workflow {
    std::string id;                                           // id
    std::string entry;                                        // entry
    std::map<std::string, std::shared_ptr<const Node>> nodes;  // nodes, keyed by node id
    std::vector<Edge> edges;                                  // edges; order is significant
    Map metadata;                                             // metadata, omitted when empty

    // Adds `n` under its own id (convenience for building workflows in code).
    Workflow& AddNode(Node n);
    Workflow& AddEdge(Edge e);
};

void WriteWorkflow(core::JsonWriter& w, const Workflow& wf);
void WriteNode(core::JsonWriter& w, const Node& n);
void WriteEdge(core::JsonWriter& w, const Edge& e);
void WriteInvocation(core::JsonWriter& w, const InvocationSpec& inv);

// The edges leaving `nodeId` whose guards pass, in list order. A guard error
// ends the walk and is returned (no edges).
core::Result<std::vector<Edge>> FilterEdges(std::string_view nodeId, const std::vector<Edge>& edges,
                                           const BlackboardReader& reader);

using ValidationErrorCode = std::string;
inline constexpr std::string_view kDuplicateWorkflowId = "DUPLICATE_WORKFLOW_ID";
inline constexpr std::string_view kEmptyWorkflow = "EMPTY_WORKFLOW";
inline constexpr std::string_view kInvalidEntryNode = "INVALID_ENTRY_NODE";
inline constexpr std::string_view kNodeIdMismatch = "NODE_ID_MISMATCH";
inline constexpr std::string_view kInvalidEdge = "INVALID_EDGE";
inline constexpr std::string_view kNoTerminalNodes = "NO_TERMINAL_NODES";
inline constexpr std::string_view kCycleDetected = "CYCLE_DETECTED";

struct ValidationError {
    ValidationErrorCode code;
    std::string workflowId;
    std::string message;  // the error text
    Map details;          // never filled by the registry's checks
    const std::string& what() const { return message; }
    core::Error toError() const { return core::Error(message, code); }
};

class Registry {
public:
    // Receives each warning line (without newline). The default writes it to
    // standard error as "YYYY/MM/DD HH:MM:SS <line>\n" in local time.
    using Logger = std::function<void(std::string_view line)>;

    Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Validates `w` and stores it under its id; the first failed check is returned.
    core::Expected<void, ValidationError> Register(Workflow w);
    // The registered workflow, or null when unknown.
    std::shared_ptr<const Workflow> Get(std::string_view id) const;
    void SetLogger(Logger logger);

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<const Workflow>, std::less<>> workflows_;
    Logger logger_;
};

std::shared_ptr<Registry> NewRegistry();
std::shared_ptr<Registry> CreateRegistry();

}  // namespace plexa
