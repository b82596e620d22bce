/*
 * Validates and stores workflows, evaluates the guards on their edges and writes their structure
 * as JSON. AddNode and AddEdge build a workflow without checking it; Registry::Register then stops
 * at the first failed check or stores the workflow as an immutable shared object. Get hands out
 * that same object, so callers can go on using it after the registry's lock is released. While a
 * workflow runs, FilterEdges applies the guards to a blackboard reader to find the edges open from
 * a node.
 */
#include "plexa/workflow.h"

#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json_write.h"

namespace plexa {

namespace {

void writeStandardLog(std::string_view line) {
    std::time_t t = std::time(nullptr);
    // localtime_r fills this local struct, whereas localtime shares one static buffer between
    // threads.
    std::tm tm{};
    localtime_r(&t, &tm);
    // With a four-digit year the prefix takes 20 characters plus the terminator, so it fits.
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = prefix;
    out.append(line);
    out.push_back('\n');
    // One write so concurrent loggers do not interleave within a line.
    [[maybe_unused]] auto n = ::write(2, out.data(), out.size());
}

ValidationError invalid(std::string_view code, const std::string& workflowId, std::string message) {
    return ValidationError{std::string(code), workflowId, std::move(message), {}};
}

// Nodes still carrying in-degree after Kahn's sort, or empty when acyclic.
std::vector<std::string> cycleNodes(const Workflow& w) {
    // The views point into w, so w must not change while they are in use. The result copies the
    // ids into strings of its own.
    std::map<std::string_view, int> indegree;
    std::map<std::string_view, std::vector<std::string_view>> successors;
    // Nodes without incoming edges need an entry as well, or they would never be queued and the
    // sort could not start.
    for (const auto& [id, _] : w.nodes) indegree[id] = 0;
    for (const auto& e : w.edges) {
        successors[e.from].push_back(e.to);
        // Parallel edges count once each here and appear once each in successors, so the count
        // still returns to zero.
        ++indegree[e.to];
    }
    std::deque<std::string_view> queue;
    for (const auto& [id, d] : indegree) {
        if (d == 0) queue.push_back(id);
    }
    std::size_t sorted = 0;
    while (!queue.empty()) {
        const auto n = queue.front();
        queue.pop_front();
        ++sorted;
        for (const auto s : successors[n]) {
            if (--indegree[s] == 0) queue.push_back(s);
        }
    }
    std::vector<std::string> remaining;
    if (sorted == w.nodes.size()) return remaining;
    // Nodes downstream of a cycle are listed too. With a to b, b to a and b to c, no count reaches
    // zero, so c is reported along with a and b.
    for (const auto& [id, d] : indegree) {
        if (d > 0) remaining.emplace_back(id);
    }
    return remaining;
}

}  // namespace

core::Result<bool> BuiltinGuard::Evaluate(const BlackboardReader& reader) const {
    if (type == kGuardEquals || type == kGuardNotEquals) {
        const bool equals = type == kGuardEquals;
        auto stored = reader.Get(key);
        // A missing key equals nothing, not even null, so Equals gives false and NotEquals gives
        // true.
        if (!stored) return !equals;
        const bool same = NumericEqual(*stored, value.value_or(Value()));
        return equals ? same : !same;
    }
    if (type == kGuardExists) return reader.Has(key);
    if (type == kGuardNotExists) return !reader.Has(key);
    // An error, not false, so that a mistyped guard does not pass for a closed edge.
    return core::fail("unknown guard type: " + type);
}

// The type is not checked here; an unknown one fails when the guard is evaluated.
std::shared_ptr<const Guard> MakeGuard(std::string_view type, std::string key, std::optional<Value> value) {
    return std::make_shared<const BuiltinGuard>(GuardType(type), std::move(key), std::move(value));
}

Workflow& Workflow::AddNode(Node n) {
    // Copied first because n is moved from on the next line.
    std::string id = n.id;
    // Adding a second node with the same id replaces the first.
    nodes[id] = std::make_shared<const Node>(std::move(n));
    return *this;
}

Workflow& Workflow::AddEdge(Edge e) {
    edges.push_back(std::move(e));
    return *this;
}

void WriteInvocation(core::JsonWriter& w, const InvocationSpec& inv) {
    w.beginObject();
    w.member("workflowId", inv.workflowId);
    w.key("returnMap");
    // An empty list is written as null, not as an empty array. Empty specs and edge lists get the
    // same treatment below.
    if (inv.returnMap.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& m : inv.returnMap) {
            w.beginObject();
            w.member("parentKey", m.parentKey);
            w.member("childKey", m.childKey);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
}

void WriteNode(core::JsonWriter& w, const Node& n) {
    w.beginObject();
    w.member("id", n.id);
    if (!n.description.empty()) w.member("description", n.description);
    w.key("spec");
    if (n.spec.empty()) {
        w.null();
    } else {
        WriteMap(w, n.spec);
    }
    if (n.invokes) {
        w.key("invokes");
        WriteInvocation(w, *n.invokes);
    }
    w.endObject();
}

// The guard is not written, so a guarded and an unguarded edge can look identical in the output.
void WriteEdge(core::JsonWriter& w, const Edge& e) {
    w.beginObject();
    w.member("id", e.id);
    w.member("from", e.from);
    w.member("to", e.to);
    w.member("event", e.event);
    w.endObject();
}

void WriteWorkflow(core::JsonWriter& w, const Workflow& wf) {
    w.beginObject();
    w.member("id", wf.id);
    w.member("entry", wf.entry);
    w.key("nodes");
    w.beginObject();
    for (const auto& [id, n] : wf.nodes) {
        w.key(id);
        if (n) {
            WriteNode(w, *n);
        } else {
            w.null();
        }
    }
    w.endObject();
    w.key("edges");
    if (wf.edges.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& e : wf.edges) WriteEdge(w, e);
        w.endArray();
    }
    if (!wf.metadata.empty()) {
        w.key("metadata");
        WriteMap(w, wf.metadata);
    }
    w.endObject();
}

// Keeps list order and returns an empty list when nothing matches. The first guard that fails to
// evaluate ends the call with its error, dropping edges already kept. Guards on edges from other
// nodes are not evaluated.
core::Result<std::vector<Edge>> FilterEdges(std::string_view nodeId, const std::vector<Edge>& edges,
                                           const BlackboardReader& reader) {
    std::vector<Edge> kept;
    for (const auto& e : edges) {
        if (e.from != nodeId) continue;
        if (e.guard) {
            auto ok = e.guard->Evaluate(reader);
            if (!ok) return std::unexpected(ok.error());
            if (!*ok) continue;
        }
        kept.push_back(e);
    }
    return kept;
}

Registry::Registry() : logger_(writeStandardLog) {}

void Registry::SetLogger(Logger logger) {
    std::unique_lock lock(mu_);
    // An empty logger restores the default, so Register can call logger_ without checking it.
    logger_ = logger ? std::move(logger) : Logger(writeStandardLog);
}

std::shared_ptr<const Workflow> Registry::Get(std::string_view id) const {
    std::shared_lock lock(mu_);
    auto it = workflows_.find(id);
    return it == workflows_.end() ? nullptr : it->second;
}

core::Expected<void, ValidationError> Registry::Register(Workflow w) {
    // Held to the end so that no other thread can register the same id between the duplicate check
    // and the insertion. The logger also runs under this lock, so it must not call back into the
    // registry.
    std::unique_lock lock(mu_);
    const std::string& id = w.id;

    if (workflows_.contains(id)) {
        return std::unexpected(invalid(kDuplicateWorkflowId, id, fmt::format("workflow '{}' is already registered", id)));
    }
    if (w.nodes.empty()) {
        return std::unexpected(invalid(kEmptyWorkflow, id, fmt::format("workflow '{}' has no nodes", id)));
    }
    if (!w.nodes.contains(w.entry)) {
        return std::unexpected(invalid(kInvalidEntryNode, id,
                                       fmt::format("workflow '{}' declares entry node '{}' which does not exist",
                                                   id, w.entry)));
    }
    for (const auto& [key, node] : w.nodes) {
        // A missing node record is treated as a node with an empty id.
        const std::string nodeId = node ? node->id : std::string();
        if (key != nodeId) {
            return std::unexpected(invalid(
                kNodeIdMismatch, id, fmt::format("workflow '{}': node dict key '{}' != node.ID '{}'", id, key, nodeId)));
        }
    }
    // Both ends must be known before the later checks, which compare counts of edge ends with the
    // number of nodes.
    for (const auto& e : w.edges) {
        if (!w.nodes.contains(e.from)) {
            return std::unexpected(invalid(
                kInvalidEdge, id,
                fmt::format("workflow '{}': edge '{}' references non-existent source '{}'", id, e.id, e.from)));
        }
        if (!w.nodes.contains(e.to)) {
            return std::unexpected(invalid(
                kInvalidEdge, id,
                fmt::format("workflow '{}': edge '{}' references non-existent target '{}'", id, e.id, e.to)));
        }
    }
    {
        std::set<std::string_view> sources;
        for (const auto& e : w.edges) sources.insert(e.from);
        // Equal sizes mean that every node has an outgoing edge. A plain loop of a to b and b to a
        // is therefore reported here and never reaches the cycle check.
        if (sources.size() == w.nodes.size()) {
            return std::unexpected(invalid(kNoTerminalNodes, id, fmt::format("workflow '{}' has no terminal nodes", id)));
        }
    }
    if (auto cyc = cycleNodes(w); !cyc.empty()) {
        return std::unexpected(invalid(
            kCycleDetected, id,
            fmt::format("workflow '{}' contains a cycle involving nodes: [{}]", id, fmt::join(cyc, " "))));
    }

    // Only logged, so that workflows can be registered in any order. A workflow that invokes
    // itself is logged too, because it is not stored yet.
    for (const auto& [key, node] : w.nodes) {
        if (node && node->invokes && !workflows_.contains(node->invokes->workflowId)) {
            logger_(fmt::format("workflow '{}', node '{}': invokes '{}' which is not yet registered", id, node->id,
                                node->invokes->workflowId));
        }
    }
    // id refers into w, so it must not be used after this move; the map key comes from the stored
    // copy.
    auto stored = std::make_shared<const Workflow>(std::move(w));
    workflows_.emplace(stored->id, stored);
    return {};
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }
std::shared_ptr<Registry> CreateRegistry() { return NewRegistry(); }

}  // namespace plexa
