/*
 * Builds the built-in workflow graphs as plain data; nothing is run here. Small helpers make nodes
 * and edges, and batch, single, chain and analysisFront combine them into the recurring shapes.
 * CatalogueWorkflows collects the finished graphs, and both registration and the check on
 * startable names draw on that one list. The kind texts and blackboard keys used here have to
 * agree with those AnalysisAgent handles, since the two sides are joined by these strings alone.
 */
#include "workflow/catalogue.h"

#include <string>
#include <utility>

namespace workflow {

namespace {

using plexa::Edge;
using plexa::Node;
using plexa::Value;
using plexa::Workflow;

// An empty scope is left out of the spec, which the agent reads back as "", the same as a scope
// that was never set.
Node node(std::string id, std::string type, std::string scope = {}) {
    Node n;
    n.id = std::move(id);
    n.spec.emplace("type", Value(std::move(type)));
    if (!scope.empty()) n.spec.emplace("scope", Value(std::move(scope)));
    return n;
}

// Makes a node that runs another workflow. For the agent the kind "invoke" merely advances; the
// child's id and the keys to bring back are in the invocation.
Node invoke(std::string id, std::string child, std::vector<std::pair<std::string, std::string>> returns) {
    Node n = node(std::move(id), "invoke");
    plexa::InvocationSpec inv;
    inv.workflowId = std::move(child);
    // The pairs arrive child key first and are stored parent key first. {"characters_completed",
    // "chars_completed"} takes the child's characters_completed and names it chars_completed in
    // the parent; swapping the two would still compile.
    for (auto& [childKey, parentKey] : returns) inv.returnMap.push_back({parentKey, childKey});
    n.invokes = std::move(inv);
    return n;
}

// With the defaults this is an unguarded NEXT edge. An edge id passed here is also what the agent
// returns when it chooses the edge.
Edge edge(std::string id, std::string from, std::string to, std::string event = "NEXT",
          std::shared_ptr<const plexa::Guard> guard = nullptr) {
    return Edge{std::move(id), std::move(from), std::move(to), std::move(event), std::move(guard)};
}

// The scope is more than a label. The load node puts it on the blackboard, and the batch node
// prefixes its totals with it, so "scenes" yields scenes_completed and scenes_failed, the keys the
// analysis workflows ask back.
Workflow batch(std::string id, const std::string& scope) {
    Workflow w;
    w.id = std::move(id);
    w.entry = "LOAD_ENTITIES";
    w.AddNode(node("LOAD_ENTITIES", "load-entities", scope))
        .AddNode(node("PROCESS_BATCH", "batch-analyze", scope))
        .AddNode(node("BATCH_DONE", "terminal"));
    // There is no loop edge: the agent suspends at PROCESS_BATCH after each entity and takes this
    // edge once the list is done.
    w.AddEdge(edge("e-load-process", "LOAD_ENTITIES", "PROCESS_BATCH"))
        .AddEdge(edge("e-process-done", "PROCESS_BATCH", "BATCH_DONE"));
    return w;
}

// Analyses one entity, taken from entity_id on the blackboard. The edge to DONE is taken even when
// the analysis fails, so the outcome has to be read from the keys the node writes.
Workflow single(std::string id, const std::string& scope) {
    Workflow w;
    w.id = std::move(id);
    w.entry = "ANALYZE_ENTITY";
    w.AddNode(node("ANALYZE_ENTITY", "single-analyze", scope)).AddNode(node("DONE", "terminal"));
    w.AddEdge(edge("e-analyze-done", "ANALYZE_ENTITY", "DONE"));
    return w;
}

// The nodes shared by full and interactive analysis.
void analysisFront(Workflow& w) {
    // Sets the entry and wires the graph as far as COMPUTE_SCOPE. The edges leaving COMPUTE_SCOPE,
    // the three ANALYZE nodes and SUMMARIZE are left to the caller; a node left without one would
    // complete the workflow early.
    w.entry = "VALIDATE_PROJECT";
    w.AddNode(node("VALIDATE_PROJECT", "validate"))
        .AddNode(node("ENSURE_INGESTED", "check-ingested"))
        .AddNode(node("INGEST", "ingest"))
        .AddNode(node("COMPUTE_SCOPE", "compute-scope"))
        .AddNode(invoke("ANALYZE_SCENES", "scene-batch",
                        {{"scenes_completed", "scenes_completed"}, {"scenes_failed", "scenes_failed"}}))
        .AddNode(invoke("ANALYZE_CHARACTERS", "character-batch",
                        {{"characters_completed", "chars_completed"}, {"characters_failed", "chars_failed"}}))
        .AddNode(invoke("ANALYZE_LOCATIONS", "location-batch",
                        {{"locations_completed", "locs_completed"}, {"locations_failed", "locs_failed"}}))
        .AddNode(node("SUMMARIZE", "summarize"))
        .AddNode(node("DONE", "terminal"));
    // The detour through INGEST is open while story_db_path is absent and rejoins at
    // COMPUTE_SCOPE. The plain edge has no guard and is open as well, so the guarded edge is put
    // first: the agent takes the front of the valid edges.
    w.AddEdge(edge("e-validate-ensure", "VALIDATE_PROJECT", "ENSURE_INGESTED"))
        .AddEdge(edge("e-ensure-ingest", "ENSURE_INGESTED", "INGEST", "INGEST",
                      plexa::MakeGuard(plexa::kGuardNotExists, "story_db_path")))
        .AddEdge(edge("e-ensure-scope", "ENSURE_INGESTED", "COMPUTE_SCOPE"))
        .AddEdge(edge("e-ingest-scope", "INGEST", "COMPUTE_SCOPE"));
}

Workflow fullAnalysis() {
    Workflow w;
    w.id = "full-analysis";
    analysisFront(w);
    w.AddNode(node("DETERMINISTIC_RULES", "deterministic-rules")).AddNode(node("EMIT_SIGNALS", "emit-signals"));
    // With scope_unchanged set, the three entity batches are skipped but the rules and signals
    // still run. As with ingest, the guarded edge comes before the plain one.
    w.AddEdge(edge("e-scope-skip", "COMPUTE_SCOPE", "DETERMINISTIC_RULES", "SKIP_LLM",
                   plexa::MakeGuard(plexa::kGuardExists, "scope_unchanged")))
        .AddEdge(edge("e-scope-scenes", "COMPUTE_SCOPE", "ANALYZE_SCENES"))
        .AddEdge(edge("e-scenes-chars", "ANALYZE_SCENES", "ANALYZE_CHARACTERS"))
        .AddEdge(edge("e-chars-locs", "ANALYZE_CHARACTERS", "ANALYZE_LOCATIONS"))
        .AddEdge(edge("e-locs-rules", "ANALYZE_LOCATIONS", "DETERMINISTIC_RULES"))
        .AddEdge(edge("e-rules-signals", "DETERMINISTIC_RULES", "EMIT_SIGNALS"))
        .AddEdge(edge("e-signals-summarize", "EMIT_SIGNALS", "SUMMARIZE"))
        .AddEdge(edge("e-summarize-done", "SUMMARIZE", "DONE"));
    return w;
}

// Puts a review after each batch and has no rules or signals steps. A full pass needs three
// approvals, since the agent clears each as it uses it.
Workflow interactiveAnalysis() {
    Workflow w;
    w.id = "interactive-analysis";
    analysisFront(w);
    w.AddNode(node("REVIEW_SCENES", "review", "scenes"))
        .AddNode(node("REVIEW_CHARACTERS", "review", "characters"))
        .AddNode(node("REVIEW_LOCATIONS", "review", "locations"));
    // The skip leads straight to SUMMARIZE, past the batches and their reviews, so an unchanged
    // scope asks for no approval.
    w.AddEdge(edge("e-scope-skip", "COMPUTE_SCOPE", "SUMMARIZE", "SKIP_LLM",
                   plexa::MakeGuard(plexa::kGuardExists, "scope_unchanged")))
        .AddEdge(edge("e-scope-scenes", "COMPUTE_SCOPE", "ANALYZE_SCENES"))
        .AddEdge(edge("e-scenes-review", "ANALYZE_SCENES", "REVIEW_SCENES"))
        .AddEdge(edge("e-review-scenes-chars", "REVIEW_SCENES", "ANALYZE_CHARACTERS"))
        .AddEdge(edge("e-chars-review", "ANALYZE_CHARACTERS", "REVIEW_CHARACTERS"))
        .AddEdge(edge("e-review-chars-locs", "REVIEW_CHARACTERS", "ANALYZE_LOCATIONS"))
        .AddEdge(edge("e-locs-review", "ANALYZE_LOCATIONS", "REVIEW_LOCATIONS"))
        .AddEdge(edge("e-review-locs-summarize", "REVIEW_LOCATIONS", "SUMMARIZE"))
        .AddEdge(edge("e-summarize-done", "SUMMARIZE", "DONE"));
    return w;
}

// A straight chain: nodes (id, type) joined by the given edge ids, ending in DONE.
Workflow chain(std::string id, std::vector<std::pair<std::string, std::string>> nodes,
               std::vector<std::string> edgeIds) {
    Workflow w;
    w.id = std::move(id);
    // The list must hold at least one node, as its first becomes the entry.
    w.entry = nodes.front().first;
    nodes.emplace_back("DONE", "terminal");
    for (const auto& [nid, type] : nodes) w.AddNode(node(nid, type));
    // Edge i joins node i to node i + 1, with DONE already appended, so a chain needs as many edge
    // ids as nodes passed in. Four nodes and four ids give the last edge from the fourth node to
    // DONE. With fewer ids the tail is unconnected; surplus ids are dropped.
    for (std::size_t i = 0; i < edgeIds.size() && i + 1 < nodes.size(); ++i)
        w.AddEdge(edge(edgeIds[i], nodes[i].first, nodes[i + 1].first));
    return w;
}

}  // namespace

// Builds fresh graphs on each call, so a caller may move or change them freely. A workflow added
// here is registered and can be started by name unless StartableByName excludes its id.
std::vector<Workflow> CatalogueWorkflows() {
    std::vector<Workflow> all;
    all.push_back(batch("scene-batch", "scenes"));
    all.push_back(batch("character-batch", "characters"));
    all.push_back(batch("location-batch", "locations"));
    all.push_back(single("single-scene", "scenes"));
    all.push_back(single("single-character", "characters"));
    all.push_back(single("single-location", "locations"));
    all.push_back(fullAnalysis());
    {
        // Goes from validation straight to the rules, with no ingest step, scope computation or
        // entity batches.
        Workflow w;
        w.id = "deterministic-analysis";
        w.entry = "VALIDATE_PROJECT";
        w.AddNode(node("VALIDATE_PROJECT", "validate"))
            .AddNode(node("DETERMINISTIC_RULES", "deterministic-rules"))
            .AddNode(node("EMIT_SIGNALS", "emit-signals"))
            .AddNode(node("DONE", "terminal"));
        w.AddEdge(edge("e-validate-rules", "VALIDATE_PROJECT", "DETERMINISTIC_RULES"))
            .AddEdge(edge("e-rules-signals", "DETERMINISTIC_RULES", "EMIT_SIGNALS"))
            .AddEdge(edge("e-signals-done", "EMIT_SIGNALS", "DONE"));
        all.push_back(std::move(w));
    }
    all.push_back(interactiveAnalysis());
    {
        Workflow w;
        w.id = "ingest";
        w.entry = "INGEST";
        w.AddNode(node("INGEST", "ingest")).AddNode(node("DONE", "terminal"));
        w.AddEdge(edge("e-ingest-done", "INGEST", "DONE"));
        all.push_back(std::move(w));
    }
    all.push_back(chain("generate-artwork",
                        {{"LOAD_CONTEXT", "load-appearance"},
                         {"BUILD_PROMPT", "build-image-prompt"},
                         {"GENERATE_IMAGE", "generate-image"},
                         {"SAVE_RESULT", "save-artwork"}},
                        {"e-load-build", "e-build-gen", "e-gen-save", "e-save-done"}));
    // Differs from the dialogue audio below in building its own text before the speech is
    // generated.
    all.push_back(chain("generate-audition",
                        {{"LOAD_CASTING", "load-casting"},
                         {"RESOLVE_VOICE", "resolve-voice-profile"},
                         {"BUILD_AUDITION_TEXT", "build-audition-text"},
                         {"GENERATE_SPEECH", "generate-speech"},
                         {"SAVE_AUDIO", "save-speech-audio"}},
                        {"e-cast-resolve", "e-resolve-text", "e-text-gen", "e-gen-save", "e-save-done"}));
    // The narrator is loaded and resolved before the composition, and both dialogue and action
    // audio are processed before the merge.
    all.push_back(chain("generate-table-read",
                        {{"LOAD_CASTING", "load-full-casting"},
                         {"LOAD_NARRATOR", "load-narrator"},
                         {"RESOLVE_NARRATOR", "resolve-narrator"},
                         {"LOAD_COMPOSITION", "load-composition"},
                         {"PROCESS_DIALOGUE", "process-dialogue-batch"},
                         {"PROCESS_ACTION", "process-action-batch"},
                         {"MERGE_AUDIO", "merge-audio-tracks"},
                         {"SAVE_RESULT", "save-table-read"}},
                        {"e-cast-narrator", "e-narrator-resolve", "e-resolve-comp", "e-comp-dialogue",
                         "e-dialogue-action", "e-action-merge", "e-merge-save", "e-save-done"}));
    // Shares the dialogue and merge kinds with the table read. The agent passes the runner the
    // kind, not the node id, so what differs has to come from the blackboard, here filled by
    // extract-scene in place of load-composition.
    all.push_back(chain("generate-scene-audio",
                        {{"LOAD_CASTING", "load-full-casting"},
                         {"EXTRACT_SCENE", "extract-scene"},
                         {"PROCESS_EVENTS", "process-dialogue-batch"},
                         {"MERGE_SCENE", "merge-audio-tracks"},
                         {"SAVE_SCENE", "save-scene-audio"}},
                        {"e-cast-scene", "e-scene-proc", "e-proc-merge", "e-merge-save", "e-save-done"}));
    all.push_back(chain("generate-dialogue-audio",
                        {{"LOAD_CASTING", "load-casting"},
                         {"RESOLVE_VOICE", "resolve-voice-profile"},
                         {"GENERATE_SPEECH", "generate-speech"},
                         {"SAVE_DIALOGUE_AUDIO", "save-dialogue-audio"}},
                        {"e-cast-resolve", "e-resolve-gen", "e-gen-save", "e-save-done"}));
    // The table read's narrator and action steps on their own, with no merge before saving.
    all.push_back(chain("generate-action-audio",
                        {{"LOAD_NARRATOR", "load-narrator"},
                         {"RESOLVE_NARRATOR", "resolve-narrator"},
                         {"LOAD_COMPOSITION", "load-composition"},
                         {"PROCESS_ACTION", "process-action-batch"},
                         {"SAVE_ACTION", "save-action-audio"}},
                        {"e-load-resolve", "e-resolve-comp", "e-comp-action", "e-action-save", "e-save-done"}));
    return all;
}

void RegisterAll(plexa::Registry& reg) {
    // The temporary list lives until the loop ends, so moving its elements out is fine.
    for (auto& w : CatalogueWorkflows()) (void)reg.Register(std::move(w));
}

bool StartableByName(std::string_view id) {
    // Built once, on the first call, and kept for the life of the process; C++ makes this
    // initialisation thread-safe. Later calls compare ids without building the graphs again.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const auto& w : CatalogueWorkflows())
            if (w.id != "deterministic-analysis" && w.id != "ingest") out.push_back(w.id);
        return out;
    }();
    // The match is exact and case-sensitive, so an unknown or empty id gives false.
    for (const auto& x : ids)
        if (x == id) return true;
    return false;
}

std::shared_ptr<plexa::Registry> NewCatalogueRegistry() {
    auto reg = plexa::NewRegistry();
    RegisterAll(*reg);
    return reg;
}

}  // namespace workflow
