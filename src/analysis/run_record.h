// Analysis run records: one file analysis/<runId>.json per analysis run, saying
// when it ran, for how long, what started it, which rule groups ran over which
// scope, the story state hash and how many signals came out.
//
// Records are written as two-space indented JSON without a trailing newline,
// replacing any earlier record of the same id whole (temporary file + rename).
// Writing carries no state; every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_write.h"
#include "core/timeutil.h"

namespace analysis {

// What the run looked at. Every member is always written; the story scope
// writes "targets": [].
struct ScopeInfo {
    std::string kind;  // the final scope's kind
    std::vector<std::string> targets;
    bool computedFromEvents = false;
    bool computedFromHash = false;
    bool fullAnalysisForced = false;
};

// Which rule groups ran. The ruleset and the included and excluded lists are
// left out when empty; "executed" is null when no rule group was enabled.
struct RulesInfo {
    std::string ruleset;
    std::vector<std::string> included;
    std::vector<std::string> excluded;
    std::vector<std::string> executed;  // the enabled rule groups in rule-engine order
};

// Every member is left out when empty or zero.
struct BudgetInfo {
    std::string preset;
    std::int64_t maxCalls = 0;
    std::int64_t maxTokens = 0;
    std::string maxLatency;
};

struct ResultInfo {
    std::int64_t signalsEmitted = 0;           // produced by the rules, before deduplication
    std::vector<std::string> scopesEvaluated;  // one entry: see scopeEvaluatedText
    std::string stateHash;                     // left out when empty
    bool hashMatches = false;                  // left out when false
};

struct ProvenanceEntry {
    std::string signalId;
    std::string llm;
    std::string prompt;
    std::string version;
    core::Time timestamp;
};

// The cost estimate is left out when empty; an empty provenance list is null.
struct AIUsageInfo {
    std::int64_t callsMade = 0;
    std::int64_t tokensUsed = 0;
    std::string latency;
    std::string costEstimate;
    std::vector<ProvenanceEntry> provenance;
};

// One analysis run. The budget and the AI usage are left out when absent (the
// analyze command never sets them), the warnings when empty.
struct RunRecord {
    std::string runId;  // a ULID unless the caller gave one
    std::string binaryVersion;
    core::Time timestamp;  // start of the run, local time with its offset
    std::string duration;  // core::formatDuration text ("1.5s", "850.2ms")
    std::string trigger;   // "manual" from the analyze command
    std::string engine;    // "deterministic"
    ScopeInfo scope;
    RulesInfo rules;
    std::optional<BudgetInfo> budget;
    ResultInfo result;
    std::vector<std::string> warnings;
    std::optional<AIUsageInfo> aiUsage;
};

// A new ULID for the current time (26 characters).
std::string generateRunId();

// The one entry of ResultInfo::scopesEvaluated: the scope's kind, or
// "kind:target1,target2" when it has targets.
std::string scopeEvaluatedText(std::string_view kind, const std::vector<std::string>& targets);

void writeRunRecord(core::JsonWriter& w, const RunRecord& r);
// Decodes a run record file. A timestamp that is not an RFC 3339 time, or a
// value of the wrong type, is an error; a missing timestamp is the zero time.
[[nodiscard]] core::Result<RunRecord> decodeRunRecord(std::string_view text);

// Writes <projectPath>/analysis/<runId>.json, creating the directory 0755.
// Errors: "failed to create analysis directory: <cause>",
// "failed to marshal analysis run record: <cause>",
// "failed to write analysis run record: <cause>" (including a run id that is
// not one plain file-name component, which would write outside analysis/).
[[nodiscard]] core::Status writeRunRecord(const std::string& projectPath, const RunRecord& r);

}  // namespace analysis
