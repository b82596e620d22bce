#include "analysis/pass.h"

#include <chrono>

#include "analysis/run_record.h"
#include "core/fs.h"
#include "core/timeutil.h"
#include "core/try.h"
#include "signals/latest.h"
#include "signals/log.h"
#include "story/events.h"
#include "story/state.h"
#include "version/version.h"

namespace analysis {

namespace {

// The scope option: kind and one target split at the first ':'; anything else is the story.
story::Scope parseScopeOption(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return story::Scope::storyScope();
    return story::Scope{text.substr(0, colon), {text.substr(colon + 1)}, true};
}

bool isStoryOption(const std::string& scope) { return scope.empty() || scope == "story"; }

}  // namespace

namespace {

// 1. The scope from the semantic events log (events.jsonl, else metadata/events.jsonl).
void scopeFromEvents(ScopeResult& r, project::Loader& loader) {
    std::string eventsPath = loader.ResolveEventsPath();
    if (eventsPath.empty()) {
        auto optional = loader.ResolveOptionalMetadataFiles();
        if (auto it = optional.find("events.jsonl"); it != optional.end()) eventsPath = it->second;
    }
    if (eventsPath.empty()) return;
    auto events = story::ParseEvents(eventsPath);
    if (events && !events->empty()) {
        // The scope follows from the events alone (the story is not consulted), so
        // a pass reading the story as views needs no records for it.
        r.computedScope = story::ComputeScopeFromEvents(*events, story::StoryGraph{});
        r.computedFromEvents = true;
    }
}

// 2. The story state hash against the last recorded one. Returns whether a
// previous hash could be read (even an empty one).
bool compareHash(ScopeResult& r, const core::Result<std::string>& hash, const project::Paths& paths) {
    if (!hash) return false;
    r.currentHash = *hash;
    auto prev = story::LoadPreviousStateHash(paths.storyStateLog());
    if (!prev) return false;
    r.previousHash = *prev;
    r.hashMatches = !r.previousHash.empty() && r.previousHash == r.currentHash;
    return true;
}

// 3. Whether the cached story must be compared with the current one.
bool needsHashDelta(const ScopeResult& r, bool havePrevious) {
    return !r.computedFromEvents && havePrevious && !r.hashMatches && !r.previousHash.empty();
}

// 3. What changed since the cached story, when the events did not say.
void scopeFromHashDelta(ScopeResult& r, const story::StoryGraph& g, const project::Paths& paths) {
    auto cached = story::LoadPreviousStoryGraph(paths.graphCache());
    if (cached && *cached) {
        r.computedScope = story::ComputeScopeFromHashDelta(g, &**cached);
        r.computedFromHash = true;
    }
}

// 4. The scope the rules run over.
void finalScope(ScopeResult& r, const Options& opts) {
    r.fullAnalysisForced = opts.full;
    if (opts.full) r.finalScope = story::Scope::storyScope();
    else if (!isStoryOption(opts.scope)) r.finalScope = parseScopeOption(opts.scope);
    else r.finalScope = r.computedScope ? *r.computedScope : story::Scope::storyScope();
}

}  // namespace

ScopeResult computeScope(const story::StoryGraph& g, project::Loader& loader, const Options& opts) {
    ScopeResult r;
    const project::Paths paths = loader.paths();
    scopeFromEvents(r, loader);
    const bool havePrevious = compareHash(r, story::ComputeStateHash(g), paths);
    if (needsHashDelta(r, havePrevious)) scopeFromHashDelta(r, g, paths);
    finalScope(r, opts);
    return r;
}

void recordStoryState(const story::StoryGraph& g, const project::Paths& paths, const ScopeResult& scope) {
    if (scope.currentHash.empty()) return;
    if (scope.hashMatches) {
        // The state is recorded already; a graph cache lost to a run killed
        // between the two writes is written again.
        if (!core::pathExists(paths.graphCache())) (void)story::SaveStoryGraphCache(paths.graphCache(), g);
        return;
    }
    if (!core::makeDirs(paths.zarnoDir())) return;
    // The cache first: a run killed between the two leaves a state record that
    // does not match yet, so the next pass compares and writes both again.
    (void)story::SaveStoryGraphCache(paths.graphCache(), g);
    (void)story::SaveStoryStateSnapshot(paths.storyStateLog(), scope.currentHash, "", "");
}

void recordFindings(const project::Paths& paths, const Outcome& o, const story::Scope& scope) {
    // Failures cost only the presentation (a finding shown as current or as no
    // longer detected until the next pass), so they are not the pass's failure.
    if (scope.kind == "story") {
        (void)signals::RecordWholeStoryFindings(paths.zarnoDir(), o.signals, rule::domainsOf(o.executedRules), o.runId);
    } else {
        (void)signals::AddPartialFindings(paths.zarnoDir(), o.signals);
    }
}

core::Result<Outcome> run(project::Loader& loader, const Options& opts, const core::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    const core::Time startTime = core::now().local();
    const project::Paths paths = loader.paths();

    // Temporaries of records whose writer was killed (a graph cache is large,
    // and an unchanged story does not write it again) go before new work starts.
    core::removeStaleTemporaries(paths.zarnoDir());
    core::removeStaleTemporaries(paths.runsDir());

    Outcome o;
    o.runId = opts.runId.empty() ? generateRunId() : opts.runId;
    o.storyJSON = loader.ResolveStoryJSON();
    o.storyJSONCached = loader.storyJSONCached();
    o.textFountain = loader.ResolveTextFountain();
    o.textFountainCached = loader.textFountainCached();
    o.metadataDir = loader.ResolveMetadataDir();
    o.metadataDirCached = loader.metadataDirCached();
    o.optionalFiles = loader.ResolveOptionalMetadataFiles();
    o.optionalFileInfo = loader.LoadOptionalMetadataFiles();

    // The story is parsed once. A pass that may skip the rules (no `full`, the
    // story scope) first reads it as views into the parsed document: enough for
    // the state hash and the report. The owning records, which the rules and the
    // graph cache need, are decoded only when the hash says the story changed.
    auto parsed = story::StoryDocument::Open(o.storyJSON);
    if (!parsed) return core::fail(core::Error::wrap("failed to parse story graph", parsed.error()));
    auto document = std::make_shared<const story::StoryDocument>(std::move(*parsed));
    std::optional<story::StoryGraph> graph;
    std::optional<story::StoryGraphView> view;
    auto decodeModel = [&]() -> core::Status {
        view.reset();
        auto g = document->Model();
        document.reset();  // the parsed document is as large as the story: give it back now
        if (!g) return core::fail(core::Error::wrap("failed to parse story graph", g.error()));
        graph = std::move(*g);
        return {};
    };
    const bool maySkipRules = !opts.full && isStoryOption(opts.scope);
    if (maySkipRules) {
        auto v = document->View();
        if (!v) return core::fail(core::Error::wrap("failed to parse story graph", v.error()));
        view = std::move(*v);
    } else if (auto st = decodeModel(); !st) {
        return core::fail(st.error());
    }
    o.storyId = std::string(view ? view->story.id : std::string_view(graph->story.id));
    o.storyTitle = std::string(view ? view->story.title : std::string_view(graph->story.title));

    scopeFromEvents(o.scope, loader);
    const bool havePrevious =
        compareHash(o.scope, view ? story::ComputeStateHash(*view) : story::ComputeStateHash(*graph), paths);
    // An unchanged story still needs its records when the graph cache is missing.
    const bool cacheMissing = o.scope.hashMatches && !core::pathExists(paths.graphCache());
    if (view && (!o.scope.hashMatches || cacheMissing)) {
        TRY(decodeModel());
    }
    if (needsHashDelta(o.scope, havePrevious)) scopeFromHashDelta(o.scope, *graph, paths);
    finalScope(o.scope, opts);
    const story::Scope& scope = o.scope.finalScope;

    rule::Engine engine(opts.rulesetConfig);
    o.executedRules = engine.enabledRules();
    if (maySkipRules && o.scope.hashMatches) {
        o.scope.recomputationSkipped = true;
    } else {
        o.signals = engine.analyzeStory(*graph, &scope);
    }
    if (ctx.done()) return core::fail(ctx.err().value_or(core::Error("context canceled")));

    // Append the signals; each failure is one warning and the rest still go out.
    if (!o.signals.empty()) {
        const auto outcomes = signals::SignalGenerator{}.WriteSignalDetectedEvents(paths.signalsLog(), o.signals);
        for (const auto& w : outcomes)
            if (!w.status) o.warnings.push_back("Failed to write signal event: " + w.status.error().message());
    }
    // Only a pass whose signals all reached the log may let the next one skip
    // the rules, or say which logged findings are still current.
    if (o.warnings.empty() && graph) recordStoryState(*graph, paths, o.scope);
    if (o.warnings.empty() && !o.scope.recomputationSkipped) recordFindings(paths, o, scope);

    // The report's view of the story: the whole story, or the part in scope. The
    // story itself is not needed any more, so its lists move instead of copying.
    const bool narrowed = scope.kind != "story" && !scope.targets.empty();
    if (graph) {
        o.traverse = story::TakeTraverse(*graph);
        if (narrowed) o.traverse = story::filterTraverseResult(o.traverse, scope);
    } else {
        o.traverseView = story::TakeTraverse(*view);
        if (narrowed) o.traverseView = story::filterTraverseResult(o.traverseView, scope);
        o.document = std::move(document);
    }

    RunRecord rec;
    rec.runId = o.runId;
    rec.binaryVersion = version::getBuildInfo().version;
    rec.timestamp = startTime;
    rec.duration = core::formatDuration(std::chrono::steady_clock::now() - start);
    rec.trigger = opts.trigger;
    rec.engine = opts.engine;
    rec.scope = {scope.kind, scope.targets, o.scope.computedFromEvents, o.scope.computedFromHash, o.scope.fullAnalysisForced};
    rec.rules = {opts.rulesetConfig.ruleset, opts.rulesetConfig.included, opts.rulesetConfig.excluded, o.executedRules};
    rec.result.signalsEmitted = static_cast<std::int64_t>(o.signals.size());
    rec.result.scopesEvaluated = {scopeEvaluatedText(scope.kind, scope.targets)};
    rec.result.stateHash = o.scope.currentHash;
    rec.result.hashMatches = o.scope.hashMatches;
    rec.warnings = o.warnings;
    if (auto st = writeRunRecord(loader.ProjectPath(), rec); !st) o.runRecordError = st.error();
    return o;
}

}  // namespace analysis
