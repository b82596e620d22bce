// One analysis pass over a project, without a terminal: the story is parsed,
// the scope of change worked out, the deterministic rules run over it, the
// signals appended to the log, the new story state recorded and the run record
// written. The console command, the daemon's job worker and the workflow nodes
// all call run; each renders the Outcome its own way.
//
// Nothing here prints. Problems that do not stop the pass (a signal that could
// not be appended, a run record that could not be written) come back in the
// Outcome; a story that cannot be parsed and cancellation are errors.
//
// The story state (the story-state log and the graph cache) is recorded only
// after every signal of the pass is in the log: a pass that dies or fails to
// write a signal leaves the previous state, so the next pass simply runs again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "project/loader.h"
#include "rule/engine.h"
#include "signals/records.h"
#include "story/model.h"
#include "story/scope.h"
#include "story/traverse.h"
#include "story/view.h"

namespace analysis {

struct Options {
    std::string scope = "story";  // "story", or "kind:target" (split at the first ':')
    bool full = false;            // run every rule over the whole story whatever the state hash says
    std::string runId;            // empty: a new ULID
    std::string trigger = "manual";
    std::string engine = "deterministic";
    rule::RulesetConfig rulesetConfig;
};

struct ScopeResult {
    story::Scope finalScope;                    // what the rules run over
    std::optional<story::Scope> computedScope;  // from the events or the hash delta
    bool computedFromEvents = false;
    bool computedFromHash = false;
    std::string currentHash;   // empty when it could not be computed
    std::string previousHash;  // empty when none was recorded
    bool hashMatches = false;
    bool recomputationSkipped = false;
    bool fullAnalysisForced = false;
};

struct Outcome {
    std::string runId;
    // The project's files as the loader resolved them.
    std::string storyJSON, textFountain, metadataDir;
    std::map<std::string, std::string> optionalFiles;
    std::map<std::string, project::OptionalMetadataFileInfo> optionalFileInfo;
    bool storyJSONCached = false, textFountainCached = false, metadataDirCached = false;
    // The story as far as the report shows it: whole, or the part in scope.
    // When the rules were skipped the owning records were never built: the
    // report then reads views into the parsed story (`traverseView`), which
    // `document` keeps alive, and `traverse` stays empty.
    story::TraverseResult traverse;
    story::TraverseView traverseView;
    std::shared_ptr<const story::StoryDocument> document;
    std::string storyId, storyTitle;
    ScopeResult scope;
    std::vector<signals::Signal> signals;
    std::vector<std::string> executedRules;
    // One "Failed to write signal event: <cause>" per signal not appended.
    std::vector<std::string> warnings;
    // Set when the run record could not be written (the pass still counts).
    std::optional<core::Error> runRecordError;
};

// The scope of change from the events log, else from the story state hash and
// the graph cache, and the final scope after `full` / `scope`. Reads only.
[[nodiscard]] ScopeResult computeScope(const story::StoryGraph& g, project::Loader& loader, const Options& opts);

// Records `scope.currentHash` in the story-state log and `g` as the graph cache
// when the hash changed. Failures only widen a later pass's scope, so they are ignored.
void recordStoryState(const story::StoryGraph& g, const project::Paths& paths, const ScopeResult& scope);

// After the rules ran over `scope` and every signal reached the log: a pass
// over the whole story records what it found as the latest findings
// (signals/latest.h); a pass over part of it adds to them.
void recordFindings(const project::Paths& paths, const Outcome& o, const story::Scope& scope);

// One pass over the loaded project. Errors: "failed to parse story graph: <cause>"
// (the story is missing or unreadable), or the context's error when it ends
// before the signals are written.
[[nodiscard]] core::Result<Outcome> run(project::Loader& loader, const Options& opts, const core::Context& ctx);

}  // namespace analysis
