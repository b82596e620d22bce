// The analyze command: one pass of the deterministic rules over the part of the
// story that changed, signals appended to the log, a run record, and a report.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/pass.h"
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

// The pass itself lives in the analysis library; the command renders its outcome.
using ScopeResult = analysis::ScopeResult;
using AnalysisOutput = analysis::Outcome;

// The pass's options from the command's flags.
analysis::Options analysisOptions(const AnalyzeFlags& flags);

std::string analyzeJsonReport(const AnalysisOutput& o);
// The same report handed to `sink` in chunks as it is encoded: the report holds
// the whole story, so it is streamed rather than built as one text.
void analyzeJsonReport(const AnalysisOutput& o, const std::function<void(std::string_view)>& sink);
std::string analyzeTextReport(const AnalysisOutput& o);

}  // namespace cli
