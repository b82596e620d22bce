#include "cli/analyze.h"

#include <chrono>
#include <fmt/format.h>

#include "analysis/run_record.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "core/fs.h"
#include "core/timeutil.h"
#include "signals/log.h"
#include "story/events.h"
#include "story/state.h"
#include "version/version.h"

namespace cli {

namespace {

std::vector<std::string> splitTrimmed(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto comma = s.find(',', pos);
        out.emplace_back(core::trimSpace(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

AnalyzeFlags parseAnalyzeArgs(const Args& args, std::FILE* err) {
    AnalyzeFlags f;
    std::vector<std::string> excluded, included;
    bool full = false;
    Args kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--full" || a == "-full") {
            full = true;
            continue;
        }
        const bool hasValue = i + 1 < args.size();
        if (hasValue && (a == "--exclude-rule" || a == "-exclude-rule")) {
            excluded.push_back(args[++i]);
        } else if (hasValue && (a == "--exclude-rules" || a == "-exclude-rules")) {
            append(excluded, splitTrimmed(args[++i]));
        } else if (hasValue && (a == "--include-rule" || a == "-include-rule")) {
            included.push_back(args[++i]);
        } else if (hasValue && (a == "--rules" || a == "-rules")) {
            append(included, splitTrimmed(args[++i]));
        } else {
            kept.push_back(a);
        }
    }

    std::string rules, excludeRules, includeRule, excludeRule;
    core::FlagSet fs("analyze", "Run analyzers and emit results");
    fs.stringFlag("scope", &f.scope, "story", "Analysis scope");
    fs.boolFlag("full", &f.full, false, "Force full analysis regardless of state hash");
    fs.stringFlag("run-id", &f.runId, "", "Analysis run ID (ULID)");
    fs.stringFlag("trigger", &f.trigger, "manual", "Analysis trigger");
    fs.stringFlag("engine", &f.engine, "deterministic", "Analysis engine");
    fs.stringFlag("ruleset", &f.ruleset, "default", "Ruleset name");
    fs.stringFlag("rules", &rules, "", "Comma-separated rule IDs to include");
    fs.stringFlag("exclude-rules", &excludeRules, "", "Comma-separated rule IDs to exclude");
    fs.stringFlag("include-rule", &includeRule, "", "Single rule ID to include");
    fs.stringFlag("exclude-rule", &excludeRule, "", "Single rule ID to exclude");
    fs.setOutput(err);
    (void)fs.parse(kept);  // errors were reported with the usage; the values parsed so far stand
    f.full = f.full || full;

    f.rulesetConfig.ruleset = f.ruleset;
    f.rulesetConfig.excluded = excluded;
    if (!excludeRules.empty()) append(f.rulesetConfig.excluded, splitTrimmed(excludeRules));
    if (fs.wasSet("exclude-rule")) f.rulesetConfig.excluded.emplace_back(core::trimSpace(excludeRule));
    f.rulesetConfig.included = included;
    if (!rules.empty()) append(f.rulesetConfig.included, splitTrimmed(rules));
    if (fs.wasSet("include-rule")) f.rulesetConfig.included.emplace_back(core::trimSpace(includeRule));
    return f;
}

ScopeResult computeAnalysisScope(const story::StoryGraph& g, project::Loader& loader, const AnalyzeFlags& flags) {
    ScopeResult r;
    const std::string root = loader.ProjectPath();

    // 1. From the semantic events log.
    std::string eventsPath = loader.ResolveEventsPath();
    if (eventsPath.empty()) {
        auto optional = loader.ResolveOptionalMetadataFiles();
        if (auto it = optional.find("events.jsonl"); it != optional.end()) eventsPath = it->second;
    }
    if (!eventsPath.empty()) {
        auto events = story::ParseEvents(eventsPath);
        if (events && !events->empty()) {
            r.computedScope = story::ComputeScopeFromEvents(*events, g);
            r.computedFromEvents = true;
        }
    }

    // 2. The story state hash against the last recorded one.
    const std::string statePath = root + "/.zarno/story-state.jsonl";
    const std::string cachePath = root + "/.zarno/graph-cache.json";
    bool havePrevious = false;
    if (auto hash = story::ComputeStateHash(g)) {
        r.currentHash = *hash;
        if (auto prev = story::LoadPreviousStateHash(statePath)) {
            r.previousHash = *prev;
            havePrevious = true;
            r.hashMatches = !r.previousHash.empty() && r.previousHash == r.currentHash;
        }
    }

    // 3. What changed since the cached story, when the events did not say.
    if (!r.computedFromEvents && havePrevious && !r.hashMatches && !r.previousHash.empty()) {
        auto cached = story::LoadPreviousStoryGraph(cachePath);
        if (cached && *cached) {
            r.computedScope = story::ComputeScopeFromHashDelta(g, &**cached);
            r.computedFromHash = true;
        }
    }

    // 4. Remember this state for the next pass. Failures only widen a later scope.
    if (!r.currentHash.empty() && !r.hashMatches && core::makeDirs(root + "/.zarno")) {
        (void)story::SaveStoryStateSnapshot(statePath, r.currentHash, "", "");
        (void)story::SaveStoryGraphCache(cachePath, g);
    }

    // 5. The scope the rules run over.
    r.fullAnalysisForced = flags.full;
    if (flags.full) {
        r.finalScope = story::Scope::storyScope();
    } else if (!flags.scope.empty() && flags.scope != "story") {
        auto colon = flags.scope.find(':');
        if (colon == std::string::npos) r.finalScope = story::Scope::storyScope();
        else r.finalScope = story::Scope{flags.scope.substr(0, colon), {flags.scope.substr(colon + 1)}, true};
    } else {
        r.finalScope = r.computedScope ? *r.computedScope : story::Scope::storyScope();
    }
    return r;
}

int HandleAnalyze(Context& ctx, const Args& args) {
    const auto start = std::chrono::steady_clock::now();
    const core::Time startTime = core::now().local();
    AnalyzeFlags flags = parseAnalyzeArgs(args, ctx.err);
    const std::string runId = flags.runId.empty() ? analysis::GenerateRunID() : flags.runId;

    auto [loader, code] = resolveAndLoadProject(ctx, ctx.project);
    if (code != 0) return code;
    const std::string root = loader.ProjectPath();

    AnalysisOutput o;
    o.storyJSON = loader.ResolveStoryJSON();
    o.storyJSONCached = loader.storyJSONCached();
    o.textFountain = loader.ResolveTextFountain();
    o.textFountainCached = loader.textFountainCached();
    o.metadataDir = loader.ResolveMetadataDir();
    o.metadataDirCached = loader.metadataDirCached();
    o.optionalFiles = loader.ResolveOptionalMetadataFiles();
    o.optionalFileInfo = loader.LoadOptionalMetadataFiles();

    auto graph = story::Parse(o.storyJSON);
    if (!graph) {
        err(ctx, fmt::format("Error: failed to parse story graph: {}\n", graph.error().message()));
        return 2;
    }
    o.storyId = graph->story.id;
    o.storyTitle = graph->story.title;

    o.scope = computeAnalysisScope(*graph, loader, flags);
    const story::Scope& scope = o.scope.finalScope;

    rule::Engine engine(flags.rulesetConfig);
    const std::vector<std::string> executed = engine.EnabledRules();
    if (!flags.full && o.scope.hashMatches && (flags.scope.empty() || flags.scope == "story")) {
        o.scope.recomputationSkipped = true;
    } else {
        o.signals = engine.AnalyzeStory(*graph, &scope);
    }

    // The report's view of the story: the whole story, or the part in scope. The
    // story itself is not needed after the rules, so its lists move instead of copying.
    o.traverse = story::TakeTraverse(*graph);
    if (scope.kind != "story" && !scope.targets.empty()) o.traverse = story::filterTraverseResult(o.traverse, scope);

    // Append the signals; each failure is one warning and the rest still go out.
    std::vector<std::string> warnings;
    if (!o.signals.empty()) {
        signals::SignalGenerator gen;
        const auto outcomes = gen.WriteSignalDetectedEvents(root + "/.zarno/signals.jsonl", o.signals);
        for (const auto& w : outcomes) {
            if (w.status) continue;
            warnings.push_back("Failed to write signal event: " + w.status.error().message());
            err(ctx, "Warning: " + warnings.back() + "\n");
        }
    }

    analysis::RunRecord rec;
    rec.runId = runId;
    rec.binaryVersion = version::GetBuildInfo().version;
    rec.timestamp = startTime;
    rec.duration = core::formatDuration(std::chrono::steady_clock::now() - start);
    rec.trigger = flags.trigger;
    rec.engine = flags.engine;
    rec.scope = {scope.kind, scope.targets, o.scope.computedFromEvents, o.scope.computedFromHash, o.scope.fullAnalysisForced};
    rec.rules = {flags.rulesetConfig.ruleset, flags.rulesetConfig.included, flags.rulesetConfig.excluded, executed};
    rec.result.signalsEmitted = static_cast<std::int64_t>(o.signals.size());
    rec.result.scopesEvaluated = {analysis::scopeEvaluatedText(scope.kind, scope.targets)};
    rec.result.stateHash = o.scope.currentHash;
    rec.result.hashMatches = o.scope.hashMatches;
    rec.warnings = warnings;
    if (auto st = analysis::WriteRunRecord(root, rec); !st)
        err(ctx, fmt::format("Warning: failed to write analysis run record: {}\n", st.error().message()));

    out(ctx, ctx.format == "json" ? analyzeJsonReport(o) : analyzeTextReport(o));
    if (warnings.empty()) return 0;
    if (ctx.format != "json")
        err(ctx, "\n\xE2\x9A\xA0\xEF\xB8\x8F  Analysis completed with warnings (partial failure). Exit code: 4\n");
    return 4;
}

}  // namespace cli
