// The analyze command: one pass of the deterministic rules over the part of the
// story that changed, signals appended to the log, a run record, and a report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/entry.h"
#include "project/loader.h"
#include "rule/engine.h"
#include "signals/records.h"
#include "story/model.h"
#include "story/scope.h"
#include "story/traverse.h"

namespace cli {

struct AnalyzeFlags {
    std::string scope = "story";  // -scope: "story", or "kind:target"
    bool full = false;            // -full
    std::string runId;            // -run-id
    std::string trigger = "manual";
    std::string engine = "deterministic";
    std::string ruleset = "default";
    rule::RulesetConfig rulesetConfig;
};

// Two passes: repeatable rule options first (every occurrence counts), then the
// ordinary flag parser (errors and -h print the usage; the command goes on).
AnalyzeFlags parseAnalyzeArgs(const Args& args, std::FILE* err);

struct ScopeResult {
    story::Scope finalScope;
    std::optional<story::Scope> computedScope;
    bool computedFromEvents = false;
    bool computedFromHash = false;
    std::string currentHash;
    std::string previousHash;
    bool hashMatches = false;
    bool recomputationSkipped = false;
    bool fullAnalysisForced = false;
};

// Works out the scope from the events log, else from the change of the story
// state hash, saves the new state, and applies -full / -scope.
ScopeResult computeAnalysisScope(const story::StoryGraph& g, project::Loader& loader, const AnalyzeFlags& flags);

// Everything the report shows.
struct AnalysisOutput {
    std::string storyJSON, textFountain, metadataDir;
    std::map<std::string, std::string> optionalFiles;
    std::map<std::string, project::OptionalMetadataFileInfo> optionalFileInfo;
    bool storyJSONCached = false, textFountainCached = false, metadataDirCached = false;
    story::TraverseResult traverse;
    std::string storyId, storyTitle;
    ScopeResult scope;
    std::vector<signals::Signal> signals;
};

std::string analyzeJsonReport(const AnalysisOutput& o);
std::string analyzeTextReport(const AnalysisOutput& o);

}  // namespace cli
