/*
 * Carries out one workflow node at a time and returns the blackboard values it produced. RunNode
 * picks the route: four node types are computed here, media nodes go to registered handlers, and
 * the rest become arguments for the command-line tool, which is run with retries and whose output
 * is parsed. Nodes hand data on through the blackboard: computeScope writes the analysis_scope
 * that loadEntities narrows by, and deterministicRules writes the detected_signals that
 * emitSignals records. CurrentScope, CurrentEntity and Fallback are read during the call, so they
 * must be set before it.
 */
#include "workflow/node_executor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/json_write.h"
#include "core/process.h"
#include "core/timeutil.h"
#include "rule/engine.h"
#include "signals/latest.h"
#include "signals/log.h"
#include "signals/records.h"
#include "story/events.h"
#include "story/model.h"
#include "story/scope.h"
#include "story/state.h"
#include "workflow/values.h"

namespace workflow {

using plexa::BlackboardReader;
using plexa::Value;

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Control characters pass through
// unchanged, which makes the result fit for messages but not for JSON.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// "scenes" / "scene" -> the entity type of analysis files and commands.
std::string entityTypeOf(std::string_view scope) {
    if (scope == "character" || scope == "characters") return "character";
    if (scope == "location" || scope == "locations") return "location";
    // Anything else, an empty scope included, counts as a scene.
    return "scene";
}

// Unlike entityTypeOf this has no default: a word outside the three plurals, even "scene", gives
// an empty string, which loadEntities takes as a reason not to narrow.
std::string singular(std::string_view batchScope) {
    if (batchScope == "scenes") return "scene";
    if (batchScope == "characters") return "character";
    if (batchScope == "locations") return "location";
    return "";
}

core::Error outputError(const std::string& project, const std::string& type, const std::string& id,
                        std::string reason) {
    return core::Error("analysis output verification failed for " + type + "/" + id + ": " + std::move(reason));
}

void writeSignals(core::JsonWriter& w, const std::vector<signals::Signal>& list) {
    w.beginArray();
    for (const auto& s : list) signals::writeSignal(w, s);
    w.endArray();
}

// A null result makes emitSignals report zero signals and record nothing.
const std::vector<signals::Signal>* signalsOf(const Value& v) { return v.recordAs<std::vector<signals::Signal>>(); }

}  // namespace

std::optional<std::int64_t> bbInt(const BlackboardReader& r, std::string_view key) { return plexa::BBInt(r, key); }


ErrorCategory ClassifyNodeError(const core::Error& e) { return failure::ClassifyError(e); }

// Only the wording is passed on here, without an error code.
ErrorCategory ClassifyNodeError(std::string_view errorText) {
    return failure::ClassifyError(core::Error(std::string(errorText)));
}

core::Error NodeExecutionError(std::string_view nodeType, std::string_view detail) {
    return core::Error("node " + quoted(nodeType) + " execution failed: " + std::string(detail));
}

core::Error NodeExecutionError(std::string_view nodeType, const core::Error& cause) {
    return core::Error::wrap("node " + quoted(nodeType) + " execution failed", cause);
}

// A leading '-' could be read as an option, a separator or a dot name as a path, and a NUL would
// end the C string given to stat too early. Dots within a longer id, such as "a..b", are allowed.
bool ValidEntityId(std::string_view id) {
    return !id.empty() && id.front() != '-' && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && id != "." && id != ".." &&
           id.find('\0') == std::string_view::npos;
}

std::string truncateDetail(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // max bounds the kept text, not the result, which grows by the note. With 10 bytes, max 5 and
    // a two-byte character at offsets 4 and 5, byte 5 is a continuation byte, so cut steps back to
    // 4 and the note says 6 more bytes.
    std::size_t cut = max;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}

// The list decides the route in RunNode. A media kind left out of it would not reach
// mediaHandlers; RunNode would run the tool for it instead, with the arguments BuildArgs gives an
// unknown type.
bool IsMediaNode(std::string_view t) {
    static constexpr std::string_view kMedia[] = {
        "load-casting",     "load-full-casting",  "resolve-voice-profile", "build-audition-text",
        "generate-speech",  "save-speech-audio",  "save-dialogue-audio",   "load-composition",
        "process-dialogue-batch", "process-action-batch", "load-narrator", "resolve-narrator",
        "save-action-audio", "extract-scene",     "merge-audio-tracks",    "save-scene-audio",
        "save-table-read",  "load-appearance",    "build-image-prompt",    "generate-image",
        "save-artwork"};
    return std::find(std::begin(kMedia), std::end(kMedia), t) != std::end(kMedia);
}

// Catches a tool that reports success without leaving a usable file. The id is checked before it
// becomes part of a path, and the stat checks precede the read so that each cause gets its own
// message. Any JSON value passes; its members are not looked at. RunNode turns a failure into a
// node error, while loadEntities takes it as a sign that the entity must be analysed again.
core::Status verifyAnalysisOutput(const std::string& project, const std::string& entityType,
                                  const std::string& entityId) {
    if (!ValidEntityId(entityId)) return core::fail(outputError(project, entityType, entityId, "invalid entity id"));
    const std::string path = project + "/analysis/" + entityType + "/" + entityId + ".json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return core::fail(outputError(project, entityType, entityId, "CLI exited 0 but analysis file missing"));
        return core::fail(outputError(project, entityType, entityId,
                                      "cannot stat analysis file: " + core::errnoError("stat", path, errno).message()));
    }
    if (S_ISDIR(st.st_mode))
        return core::fail(outputError(project, entityType, entityId, "analysis path is a directory, not a file"));
    if (st.st_size == 0) return core::fail(outputError(project, entityType, entityId, "analysis file is empty (0 bytes)"));
    auto text = core::readFile(path, core::kRecordFileLimit);
    if (!text) return core::fail(outputError(project, entityType, entityId, "cannot read analysis file: " + text.error().message()));
    if (!core::json::parseValue(*text))
        return core::fail(outputError(project, entityType, entityId, "analysis file contains invalid JSON"));
    return {};
}

// The wait goes through the context instead of blocking the thread regardless of it; runWithRetry
// takes a false result to mean that the context ended.
NodeExecutor::NodeExecutor(std::string toolsPath) : tool(std::move(toolsPath)) {
    sleeper = [](const ContextPtr& ctx, std::chrono::milliseconds d) { return ctx->sleepFor(d); };
}

// A missing project_path falls back to Fallback.projectPath; an empty one does so only when
// emptyFallsBack is true. BuildArgs passes false and so hands an explicitly empty path on to the
// tool, while the callers that look at project files themselves pass true.
std::string NodeExecutor::projectFor(const BlackboardReader& r, bool emptyFallsBack) const {
    auto p = plexa::BBString(r, "project_path");
    if (!p || (emptyFallsBack && p->empty())) return Fallback.projectPath;
    return *p;
}

// A batch_scope on the blackboard wins, even an empty one, which entityTypeOf then reads as a
// scene. The load-entities node looks in the opposite order, CurrentScope first.
std::string NodeExecutor::batchScope(const BlackboardReader& r) const {
    // A single-entity run started without a batch scope analyses the kind its
    // node names (the agent hands that over as CurrentScope).
    if (auto s = plexa::BBString(r, "batch_scope")) return *s;
    return CurrentScope;
}

std::vector<std::string> NodeExecutor::BuildArgs(std::string_view nodeType, const BlackboardReader& r) const {
    const std::string project = projectFor(r, false);
    if (nodeType == "ingest") return {"graph", "ingest", project};
    if (nodeType == "validate") return {"parser", "query", "--format", "json", "--type", "scenes", project};
    if (nodeType == "load-entities") {
        // Singular and plural words lead to the same plural type: "character" and "characters"
        // both query characters, and an unknown word queries scenes.
        std::string scope = !CurrentScope.empty() ? CurrentScope : plexa::BBText(r, "batch_scope");
        std::string type = scope == "location" || scope == "locations"     ? "locations"
                           : scope == "character" || scope == "characters" ? "characters"
                                                                           : "scenes";
        return {"parser", "query", "--format", "json", "--type", type, project};
    }
    if (nodeType == "analyze-entity" || nodeType == "batch-analyze") {
        const std::string kind = entityTypeOf(batchScope(r));
        // For the kind "character", analyze-entity gives analyze-character and batch-analyze gives
        // analyze-all-characters.
        std::string cmd = nodeType == "analyze-entity" ? "analyze-" + kind
                          : kind == "character"        ? "analyze-all-characters"
                          : kind == "location"         ? "analyze-all-locations"
                                                       : "analyze-all-scenes";
        std::vector<std::string> args{"bot", cmd, "--json", "--save", "--log-format", "json"};
        if (plexa::BBBool(r, "force").value_or(false)) args.emplace_back("--force");
        // Presence, not content, decides the fallback: a provider that is on the blackboard but
        // empty suppresses Fallback.provider, and no --provider is passed. The model has no
        // fallback.
        std::string provider = r.Has("provider") ? plexa::BBText(r, "provider") : Fallback.provider;
        if (!provider.empty()) {
            args.emplace_back("--provider");
            args.push_back(provider);
        }
        if (std::string model = plexa::BBText(r, "model"); !model.empty()) {
            args.emplace_back("--model");
            args.push_back(model);
        }
        // The positional arguments follow the options, project first and then the entity. With
        // force set, no provider and the model "m", the line ends in --force --model m, the
        // project and the entity.
        args.push_back(project);
        if (nodeType == "analyze-entity" && !CurrentEntity.empty()) args.push_back(CurrentEntity);
        return args;
    }
    // A type without a command of its own still gets a valid call; parseOutput makes no writes
    // from what it prints.
    return {"--version"};
}

// Runs the tool up to four times, pausing 1, 2 and 4 seconds (1 << 0, 1 << 1, 1 << 2) between
// attempts, 7 seconds in all. Only failures classed as Transient are repeated; another kind is
// returned at once. A run must carry a result when it has no error, and an error when it has no
// result, since each is dereferenced on that assumption. A null context is replaced by the
// background one.
core::Result<std::string> NodeExecutor::runWithRetry(const ContextPtr& ctxIn, std::string_view nodeType,
                                                     const std::vector<std::string>& args) {
    const ContextPtr ctx = ctxIn ? ctxIn : core::Context::background();
    std::optional<core::Error> last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            if (!sleeper(ctx, std::chrono::seconds(1 << (attempt - 1)))) {
                // The pause was cut short, so the context's own error is reported in place of the
                // failure that led to the retry.
                auto err = ctx->err();
                return core::fail(NodeExecutionError(nodeType, err ? *err : core::Error("context canceled", core::kCanceled)));
            }
        }
        // When runTool is set it replaces the real tool. Success needs both no error and exit code
        // 0, so an error next to a zero exit code still counts as a failure.
        auto run = runTool ? runTool(ctx, args) : tool.Run(ctx, args, false);
        if (!run.error && run.result->exitCode == 0) return std::move(run.result->out);

        // The failure, then what the tool said: standard error first, then
        // standard output, each trimmed and cut to a readable size.
        std::string detail;
        std::string said;
        if (run.result) {
            // A run can carry an error and a result together. The error then names the failure,
            // ahead of a signal or an exit status, and what the tool printed is still added.
            detail = run.error ? run.error->message() : run.result->termSignal ? "signal: " + core::signalName(run.result->termSignal)
                                                                               : "exit status " + std::to_string(run.result->exitCode);
            auto errText = core::trimSpace(run.result->err);
            auto outText = core::trimSpace(run.result->out);
            if (!errText.empty()) said = truncateDetail(errText);
            if (!outText.empty()) said += (said.empty() ? "" : "\n") + truncateDetail(outText);
        } else {
            detail = run.error->message();
        }
        // This gives, for example, "exit status 2: cannot open file".
        if (!said.empty()) detail += ": " + said;
        // A tool stopped because the context ended carries the context's own
        // code (cancelled, or a deadline, which is transient); a tool that could
        // not be run carries its cause's.
        std::string_view code;
        if (run.result && run.result->cancelled) {
            if (auto why = ctx->err()) code = why->code() == core::kDeadlineExceeded ? core::kDeadlineExceeded : core::kCanceled;
        } else if (run.error && run.error->is(core::kCanceled)) {
            code = core::kCanceled;
        }
        // The error is built anew from its text so that the code chosen above is attached before
        // classification, which decides whether there is another attempt.
        core::Error err(NodeExecutionError(nodeType, detail).message(), code);
        if (ClassifyNodeError(err) != ErrorCategory::Transient) return core::fail(err);
        last = std::move(err);
    }
    // Reached only after four transient failures, so last is set.
    return core::fail(*last);
}

// Output that cannot be understood gives no writes instead of an error: the tool did succeed, and
// the node then simply publishes nothing.
Writes NodeExecutor::parseOutput(std::string_view nodeType, const std::string& output, const BlackboardReader& r) {
    if (nodeType == "validate") {
        auto v = core::json::parseValue(output);
        if (!v || !v->asMap()) return {};
        auto it = v->asMap()->find("scenes");
        if (it == v->asMap()->end()) return {};
        const core::List* scenes = it->second.asList();
        if (!scenes && !it->second.isNull()) return {};
        // "scenes": null counts as zero scenes, whereas a missing member or another type has
        // already returned without writes.
        Writes w{{"scene_count", Value(static_cast<std::int64_t>(scenes ? scenes->size() : 0))}};
        const std::string project = projectFor(r, true);
        const std::string storyPath = project + "/story/story.json";
        if (!project.empty() && core::pathExists(storyPath)) w.push_back({"story_db_path", Value(storyPath)});
        return w;
    }
    if (nodeType == "load-entities") return loadEntities(output, r);
    return {};
}

// Chooses which of the listed entities go on to analysis. Without a usable analysis_scope every id
// is passed on. With one, say ids a, b, c and the target b: a has a valid analysis file and c has
// none, so b and c are kept, entity_count is 2, scope_repair_count is 1 and entities_skipped is 1.
Writes NodeExecutor::loadEntities(const std::string& output, const BlackboardReader& r) {
    const std::string scope = !CurrentScope.empty() ? CurrentScope : plexa::BBText(r, "batch_scope");
    std::vector<std::string> ids;
    if (auto v = core::json::parseValue(output); v && v->asMap()) {
        auto it = v->asMap()->find(scope);
        if (it != v->asMap()->end() && it->second.asList()) {
            for (const auto& item : *it->second.asList()) {
                const core::Map* m = item.asMap();
                // Entries that are not objects, or lack a non-empty string id, are passed over
                // without failing the node.
                if (!m) continue;
                auto id = m->find("id");
                if (id != m->end() && id->second.asString() && !id->second.asString()->empty())
                    ids.push_back(*id->second.asString());
            }
        }
    }
    auto idList = [](const std::vector<std::string>& list) {
        core::List l;
        l.reserve(list.size());
        for (const auto& s : list) l.emplace_back(s);
        return Value(std::move(l));
    };
    auto analysisScope = r.Get("analysis_scope");
    std::optional<story::Scope> sc = analysisScope ? ScopeFromValue(*analysisScope) : std::nullopt;
    if (!sc) return {{"entity_ids", idList(ids)}, {"entity_count", Value(static_cast<std::int64_t>(ids.size()))}};

    const bool force = plexa::BBBool(r, "force").value_or(false);
    std::vector<std::string> kept = ids;
    // Narrowing needs a scope about the kind being loaded: the kind "scene" filters "scenes" but
    // leaves "characters" whole. Force and the kind "story" keep every id as well.
    if (!force && !sc->kind.empty() && sc->kind != "story" && !singular(scope).empty() && sc->kind == singular(scope)) {
        kept.clear();
        for (const auto& id : ids)
            if (std::find(sc->targets.begin(), sc->targets.end(), id) != sc->targets.end()) kept.push_back(id);
    }
    std::int64_t repaired = 0;
    const std::string project = projectFor(r, true);
    // An id outside the scope still needs work if its saved analysis is missing, empty or not
    // JSON, as after a run that failed part way. Such ids are appended, so they follow the targets
    // instead of keeping the tool's order.
    if (!project.empty() && !force && kept.size() < ids.size()) {
        const std::string type = entityTypeOf(scope);
        for (const auto& id : ids) {
            if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
            if (!verifyAnalysisOutput(project, type, id)) {
                kept.push_back(id);
                ++repaired;
            }
        }
    }
    Writes w{{"entity_ids", idList(kept)}, {"entity_count", Value(static_cast<std::int64_t>(kept.size()))}};
    if (repaired > 0) w.push_back({"scope_repair_count", Value(repaired)});
    if (kept.size() < ids.size())
        w.push_back({"entities_skipped", Value(static_cast<std::int64_t>(ids.size() - kept.size()))});
    return w;
}

core::Result<Writes> NodeExecutor::RunNode(const ContextPtr& ctx, std::string_view nodeType, const BlackboardReader& r) {
    if (nodeType == "summarize") return summarize(r);
    if (nodeType == "emit-signals") return emitSignals(r);
    if (nodeType == "compute-scope") return computeScope(r);
    if (nodeType == "deterministic-rules") return deterministicRules(r);
    if (IsMediaNode(nodeType)) {
        auto it = mediaHandlers.find(nodeType);
        // An entry that is present but unset is treated like a missing one.
        if (it == mediaHandlers.end() || !it->second)
            return core::fail(NodeExecutionError(nodeType, "media node kind not implemented in this build"));
        // Whole-story audio batches run on the run's context: a long table
        // read must not be cut off by the per-step bound.
        const bool longBatch = nodeType == "process-dialogue-batch" || nodeType == "process-action-batch";
        return it->second(longBatch && runCtx_ ? runCtx_ : ctx, r);
    }
    if (nodeType == "analyze-entity") {
        // Ids come from tool output or requests and become an argument and a
        // file name: refuse what could be read as an option or a path.
        if (CurrentEntity.empty()) return core::fail(NodeExecutionError(nodeType, "entity id required"));
        if (!ValidEntityId(CurrentEntity))
            return core::fail(NodeExecutionError(nodeType, "invalid entity id " + quoted(CurrentEntity)));
    }
    auto out = runWithRetry(ctx, nodeType, BuildArgs(nodeType, r));
    if (!out) return core::fail(out.error());
    if (nodeType == "analyze-entity") {
        const std::string project = projectFor(r, true);
        // An exit code of 0 is not taken as proof that the analysis was saved. Without a project
        // there is no path to check, so the tool's word stands.
        if (!project.empty() && !CurrentEntity.empty()) {
            if (auto ok = verifyAnalysisOutput(project, entityTypeOf(batchScope(r)), CurrentEntity); !ok)
                return core::fail(NodeExecutionError(nodeType, ok.error().message()));
        }
    }
    return parseOutput(nodeType, *out, r);
}

// The rules look at the whole story, whatever analysis_scope says; emitSignals relies on that when
// it records the findings. The signals travel as an in-memory record that signalsOf gets back by
// its type, with writeSignals supplied as the way to write it as JSON.
core::Result<Writes> NodeExecutor::deterministicRules(const BlackboardReader& r) {
    auto project = plexa::BBString(r, "project_path");
    if (!project || project->empty()) return core::fail("project_path not found on blackboard");
    auto graph = story::Parse(*project + "/story/story.json");
    if (!graph) return core::fail(core::Error::wrap("failed to parse story graph", graph.error()));
    rule::Engine engine(rule::RulesetConfig{});
    const story::Scope whole = story::Scope::storyScope();
    auto found = engine.analyzeStory(*graph, &whole);
    return Writes{{"detected_signals", Value::MakeRecord<std::vector<signals::Signal>>("signals", std::move(found),
                                                                                       &writeSignals)}};
}

// Finding nothing is a success: signals_emitted is then 0 and no event is written. Events come
// before the findings because a failed event fails the node, while a failure to record findings
// does not.
core::Result<Writes> NodeExecutor::emitSignals(const BlackboardReader& r) {
    auto project = plexa::BBString(r, "project_path");
    auto detected = r.Get("detected_signals");
    const std::vector<signals::Signal>* list = detected ? signalsOf(*detected) : nullptr;
    const std::int64_t count = list ? static_cast<std::int64_t>(list->size()) : 0;
    if (project && !project->empty() && list && !list->empty()) {
        const std::string dir = *project + "/.zarno";
        if (auto made = core::makeDirs(dir); !made)
            return core::fail(core::Error::wrap("failed to write signal event", made.error()));
        signals::SignalGenerator gen;
        auto outcomes = gen.WriteSignalDetectedEvents(dir + "/signals.jsonl", *list);
        for (const auto& o : outcomes)
            if (!o.status) return core::fail(core::Error::wrap("failed to write signal event", o.status.error()));
    }
    // The rules ran over the whole story (deterministicRules): what they found
    // is now the latest findings, which tell current signals from those no
    // longer detected. A failure here costs only that presentation.
    if (project && !project->empty() && list && core::makeDirs(*project + "/.zarno")) {
        // An empty list gets here too, unlike above, because a run that detected nothing must also
        // replace the latest findings; otherwise old signals would still look current. The domains
        // come from the same default ruleset that deterministicRules ran.
        const auto groups = rule::Engine(rule::RulesetConfig{}).enabledRules();
        (void)signals::RecordWholeStoryFindings(*project + "/.zarno", *list, rule::domainsOf(groups), "");
    }
    return Writes{{"signals_emitted", Value(count)}};
}

// Decides how much of the story to analyse: force first, then the event file, then a comparison of
// the graph's hash with the stored one, and the whole story when none of these can tell. The state
// is saved here, before the analyses that depend on the scope, so the next run compares against
// this graph even if they fail. The repair pass in loadEntities brings back entities left without
// a valid file.
core::Result<Writes> NodeExecutor::computeScope(const BlackboardReader& r) {
    auto projectOpt = plexa::BBString(r, "project_path");
    if (!projectOpt || projectOpt->empty()) return core::fail("project_path not found on blackboard");
    const std::string project = *projectOpt;
    auto graph = story::Parse(project + "/story/story.json");
    if (!graph) return core::fail(core::Error::wrap("failed to parse story graph", graph.error()));

    const std::string zarnoDir = project + "/.zarno";
    const std::string statePath = zarnoDir + "/story-state.jsonl";
    const std::string cachePath = zarnoDir + "/graph-cache.json";
    auto saveState = [&] {
        // Failures here cost only the next run's precision; they add no writes.
        if (!core::makeDirs(zarnoDir)) return;
        auto hash = story::ComputeStateHash(*graph);
        if (!hash) return;
        // The cache first, so a kill between the two leaves no state record
        // that claims a cache which was never written.
        (void)story::SaveStoryGraphCache(cachePath, *graph);
        (void)story::SaveStoryStateSnapshot(statePath, *hash, "", "");
    };
    auto result = [](story::Scope s, std::string source, bool unchanged = false) {
        Writes w{{"analysis_scope", ScopeValue(std::move(s))}, {"scope_source", Value(std::move(source))}};
        if (unchanged) w.push_back({"scope_unchanged", Value(true)});
        return w;
    };

    // This returns before saveState, so a forced run leaves the stored hash and the graph cache as
    // they were.
    if (plexa::BBBool(r, "force").value_or(false)) return result(story::Scope::storyScope(), "forced");
    const std::string eventsPath = project + "/events.jsonl";
    if (core::isRegularFile(eventsPath)) {
        // An event file that cannot be parsed, or holds no events, is no error; the hash
        // comparison below decides instead.
        if (auto events = story::ParseEvents(eventsPath); events && !events->empty()) {
            auto scope = story::ComputeScopeFromEvents(*events, *graph);
            // Saved on this path as well, so that a later run without events compares with this
            // graph and not an older one.
            saveState();
            return result(std::move(scope), "events");
        }
    }
    auto current = story::ComputeStateHash(*graph);
    // Without a hash there is nothing to compare, and nothing that could be stored for the next
    // run.
    if (!current) return result(story::Scope::storyScope(), "full-story");
    auto previous = story::LoadPreviousStateHash(statePath);
    if (!previous || previous->empty()) {
        saveState();
        return result(story::Scope::storyScope(), "full-story");
    }
    // Equal hashes still give the whole-story scope. The source "unchanged" and the
    // scope_unchanged flag are what set this result apart from a first run.
    if (*previous == *current) {
        // A graph cache lost to a killed run is written again.
        if (!core::pathExists(cachePath)) (void)story::SaveStoryGraphCache(cachePath, *graph);
        return result(story::Scope::storyScope(), "unchanged", true);
    }
    // The previous graph has to be loaded before saveState replaces the cache, or the delta would
    // compare the story with itself. The first test asks whether the load worked, the second
    // whether it gave a graph.
    auto cached = story::LoadPreviousStoryGraph(cachePath);
    if (cached && *cached) {
        auto scope = story::ComputeScopeFromHashDelta(*graph, &**cached);
        saveState();
        return result(std::move(scope), "hash-delta");
    }
    // The hash differs but no earlier graph is at hand, so what changed is unknown and the whole
    // story is taken. The saved cache lets the next run compute a delta.
    saveState();
    return result(story::Scope::storyScope(), "full-story");
}

core::Result<Writes> NodeExecutor::summarize(const BlackboardReader& r) {
    auto project = plexa::BBString(r, "project_path");
    if (!project || project->empty()) return core::fail("project_path not found on blackboard");
    // The batch counters live in the sub-workflow scopes; after the batches
    // returned, the per-kind counters mapped into this scope say what was done.
    auto count = [&](std::string_view batchKey, std::initializer_list<std::string_view> kindKeys) -> std::int64_t {
        // A batch counter that is present wins even when it is 0, and the per-kind counters are
        // then ignored. Without it, scenes_completed 3 and chars_completed 2 give 5, as absent
        // keys add 0.
        if (auto v = bbInt(r, batchKey)) return *v;
        std::int64_t sum = 0;
        for (auto k : kindKeys) sum += bbInt(r, k).value_or(0);
        return sum;
    };
    const std::int64_t analysed =
        count("batch_completed", {"scenes_completed", "chars_completed", "locs_completed", "characters_completed",
                                  "locations_completed"});
    const std::int64_t failed =
        count("batch_failed", {"scenes_failed", "chars_failed", "locs_failed", "characters_failed", "locations_failed"});
    core::JsonWriter w(2);
    w.beginObject();
    w.member("completedAt", core::formatRfc3339(core::now()));
    w.member("scopeSource", plexa::BBText(r, "scope_source"));
    w.key("entitiesAnalyzed");
    w.integer(analysed);
    w.key("entitiesFailed");
    w.integer(failed);
    w.key("signalsEmitted");
    w.integer(bbInt(r, "signals_emitted").value_or(0));
    w.endObject();
    if (!w.ok()) return core::fail("failed to marshal summary: json: unsupported value");
    const std::string dir = *project + "/.zarno";
    if (auto made = core::makeDirs(dir); !made)
        return core::fail(core::Error::wrap("failed to create .zarno dir", made.error()));
    // The file is replaced whole, so it describes a single run and not a history. summary_written
    // is reported only once the write has succeeded.
    if (auto ok = core::writeFileAtomic(dir + "/analysis-summary.json", w.str()); !ok)
        return core::fail(core::Error::wrap("failed to write summary", ok.error()));
    return Writes{{"summary_written", Value(true)}};
}

}  // namespace workflow
