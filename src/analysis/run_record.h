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

struct ScopeInfo {
    std::string kind;                  // kind: the final scope's kind
    std::vector<std::string> targets;  // targets: [] for the story scope
    bool computedFromEvents = false;   // computedFromEvents
    bool computedFromHash = false;     // computedFromHash
    bool fullAnalysisForced = false;   // fullAnalysisForced
};

struct RulesInfo {
    std::string ruleset;                // ruleset (left out when empty)
    std::vector<std::string> included;  // included (left out when empty)
    std::vector<std::string> excluded;  // excluded (left out when empty)
    std::vector<std::string> executed;  // executed: rule groups that ran; null when none
};

struct BudgetInfo {
    std::string preset;          // preset (left out when empty)
    std::int64_t maxCalls = 0;   // maxCalls (left out when zero)
    std::int64_t maxTokens = 0;  // maxTokens (left out when zero)
    std::string maxLatency;      // maxLatency (left out when empty)
};

struct ResultInfo {
    std::int64_t signalsEmitted = 0;           // signalsEmitted: produced by the rules, before deduplication
    std::vector<std::string> scopesEvaluated;  // scopesEvaluated: see scopeEvaluatedText
    std::string stateHash;                     // stateHash (left out when empty)
    bool hashMatches = false;                  // hashMatches (left out when false)
};

struct ProvenanceEntry {
    std::string signalId;  // signalId
    std::string llm;       // llm
    std::string prompt;    // prompt
    std::string version;   // version
    core::Time timestamp;  // timestamp
};

struct AIUsageInfo {
    std::int64_t callsMade = 0;               // callsMade
    std::int64_t tokensUsed = 0;              // tokensUsed
    std::string latency;                      // latency
    std::string costEstimate;                 // costEstimate (left out when empty)
    std::vector<ProvenanceEntry> provenance;  // provenance
};

struct RunRecord {
    std::string runId;                 // runId: a ULID unless the caller gave one
    std::string binaryVersion;         // binaryVersion
    core::Time timestamp;              // timestamp: start of the run, local time with its offset
    std::string duration;              // duration: core::formatDuration text ("1.5s", "850.2ms")
    std::string trigger;               // trigger ("manual" from the analyze command)
    std::string engine;                // engine ("deterministic")
    ScopeInfo scope;                   // scope
    RulesInfo rules;                   // rules
    std::optional<BudgetInfo> budget;  // budget (left out when absent)
    ResultInfo result;                 // result
    std::vector<std::string> warnings;  // warnings (left out when empty)
    std::optional<AIUsageInfo> aiUsage;  // aiUsage (left out when absent)
};

// A new ULID for the current time (26 characters).
std::string GenerateRunID();

// The one entry of ResultInfo::scopesEvaluated: the scope's kind, or
// "kind:target1,target2" when it has targets.
std::string scopeEvaluatedText(std::string_view kind, const std::vector<std::string>& targets);

void writeRunRecord(core::JsonWriter& w, const RunRecord& r);
// Decodes a run record file. A timestamp that is not an RFC 3339 time, or a
// value of the wrong type, is an error; a missing timestamp is the zero time.
[[nodiscard]] core::Result<RunRecord> DecodeRunRecord(std::string_view text);

// Writes <projectPath>/analysis/<runId>.json, creating the directory 0755.
// Errors: "failed to create analysis directory: <cause>",
// "failed to marshal analysis run record: <cause>",
// "failed to write analysis run record: <cause>" (including a run id that is
// not one plain file-name component, which would write outside analysis/).
[[nodiscard]] core::Status WriteRunRecord(const std::string& projectPath, const RunRecord& r);

}  // namespace analysis
