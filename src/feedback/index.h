// The feedback index (.zarno/feedback-state.json): the signals log folded into
// the current state of each signal, with counts by state, severity and domain.
//
// The index is written only when asked; LoadIndex returns a stored index as it
// is (even when the log has grown since) and builds one in memory only when no
// index file exists. The Builder holds no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "signals/records.h"
#include "story/scope.h"

namespace feedback {

// The current state of one signal. Every member is always written.
struct SignalEntry {
    std::string signalId;
    std::string state;           // the event type of the latest event
    signals::Severity severity;  // from the latest detected record
    signals::Domain domain;
    story::Scope scope{"", {}, false};  // {"kind":"","targets":null} without a detected record
    std::string message;
    signals::Provenance provenance;
    core::Time firstSeen;  // earliest event timestamp
    core::Time lastEvent;  // latest event timestamp
    std::int64_t eventCount = 0;
};

struct Statistics {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> byState;
    std::map<std::string, std::int64_t> bySeverity;  // "" for entries without content
    std::map<std::string, std::int64_t> byDomain;
};

struct FeedbackState {
    std::string version = "1.0";
    core::Time generatedAt;                      // UTC
    std::map<std::string, SignalEntry> signals;  // by signal identifier
    Statistics statistics;
};

class Builder {
public:
    // Folds the log; a missing log gives an empty index. Lines that do not decode
    // are skipped. Error: "failed to open signals.jsonl: %w", "failed to read signals.jsonl: %w".
    core::Result<FeedbackState> BuildIndex(const std::string& signalsPath) const;
    // Writes the index indented by two spaces (no trailing newline), replacing the file.
    core::Status WriteIndex(const std::string& indexPath, const FeedbackState& state) const;
    // The stored index, or BuildIndex(signalsPath) when there is no index file.
    core::Result<FeedbackState> LoadIndex(const std::string& indexPath, const std::string& signalsPath) const;
};

// Lines longer than this are skipped when the index is built.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

void writeSignalEntry(core::JsonWriter& w, const SignalEntry& e);
void writeStatistics(core::JsonWriter& w, const Statistics& s);
void writeFeedbackState(core::JsonWriter& w, const FeedbackState& s);
// Decodes an index document; errors read like the JSON reader's
// ("json: cannot unmarshal string into field statistics.total of type int").
core::Result<FeedbackState> decodeFeedbackState(core::json::Element e);

}  // namespace feedback
