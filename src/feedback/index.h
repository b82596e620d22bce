// The feedback index (.zarno/feedback-state.json): the signals log folded into
// the current state of each signal, with counts by state, severity and domain.
//
// The index is written only when asked; LoadIndex returns a stored index while
// it still covers the log and builds one in memory when no index file exists
// or the log has moved on since the index was built (a crash between a
// lifecycle append and the index rewrite leaves it one change behind). The
// Builder holds no state.
//
// What an index covers is kept beside it, in feedback-state.cover.json: the
// index's generatedAt and the log's size and modification time when it was
// folded. The index file itself keeps its four members. The cover is written
// after the index, so a crash between the two leaves a cover naming another
// generatedAt, which counts as behind. An index without a cover (written by
// hand or by an older version) is taken as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_fwd.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "signals/records.h"
#include "story/scope.h"

namespace feedback {

// The sentinel of a stored index that does not decode.
inline constexpr std::string_view kBadIndex = "feedback.bad_index";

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

// The signals log as seen when an index was folded from it.
struct LogStamp {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t modTimeNano = 0;
    friend bool operator==(const LogStamp&, const LogStamp&) = default;
};
LogStamp stampLog(const std::string& signalsPath);

struct FeedbackState {
    std::string version = "1.0";
    core::Time generatedAt;                      // UTC
    std::map<std::string, SignalEntry> signals;  // by signal identifier
    Statistics statistics;
    // Set by BuildIndex (taken before the log is read, so an append during
    // the fold only makes the index look behind); kept in the cover file,
    // never in the index.
    std::optional<LogStamp> covers;
};

// Whether a stored index still covers its log.
enum class Coverage {
    Unknown,  // no cover file: nothing recorded
    Current,  // the log is as the index saw it
    Behind,   // the log changed since, or the cover belongs to another index
};
// The cover file of the index at `indexPath`.
std::string coverPath(const std::string& indexPath);
Coverage CheckCoverage(const std::string& indexPath, const core::Time& generatedAt, const std::string& signalsPath);

class Builder {
public:
    // Folds the log; a missing log gives an empty index. Lines that do not decode
    // are skipped. Error: "failed to open signals.jsonl: %w", "failed to read signals.jsonl: %w".
    core::Result<FeedbackState> BuildIndex(const std::string& signalsPath) const;
    // Writes the index indented by two spaces (no trailing newline), replacing
    // the file, then its cover (removed when `state` records none).
    core::Status WriteIndex(const std::string& indexPath, const FeedbackState& state) const;
    // The stored index, or BuildIndex(signalsPath) when there is no index file
    // or the stored one is behind its log (nothing is written). A stored index
    // that does not decode is "failed to parse feedback state: ..." (kBadIndex).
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
