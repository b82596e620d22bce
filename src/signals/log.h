// The signals log (.zarno/signals.jsonl): one record per line, only appended.
//
// A "detected" record is written for a signal unless a signal with the same
// state hash was detected before; lifecycle records (acknowledged, deferred,
// resolved, ignored, archived) are appended as they come. The generator holds
// no state: every operation takes the log's path.
//
// Writers in different processes (the command line and a running daemon)
// coordinate through an advisory flock on the log file itself (core::LogAppender):
// the duplicate check and the append of detected records run while holding it,
// and so does every lifecycle append. Each record goes out as one write(2); an
// unterminated last line left by a crashed writer is ended first, and a failed
// write is cut back, so a record is never glued to another or left half.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/jsonl.h"
#include "signals/decode.h"
#include "signals/records.h"

namespace signals {

// The outcome of one detected signal in a batch: the status the single call
// would have returned, and whether a record was appended for it.
struct DetectedWrite {
    core::Status status;
    bool appended = false;
};

class SignalGenerator {
public:
    // New ULIDs (26 characters, Crockford base 32).
    std::string GenerateSignalID() const;
    std::string GenerateSignalEventID() const;

    // SHA-256 over the canonical {domain, message with numbers as "N", scope,
    // severity}; the identifier and provenance take no part.
    core::Result<std::string> ComputeSignalStateHash(const Signal& s) const;

    // The signalId of the first "detected" record whose signal has `stateHash`;
    // empty when none or when the log does not exist.
    core::Result<std::string> FindExistingSignalIDByHash(const std::string& signalsPath,
                                                         std::string_view stateHash) const;

    // Appends a "detected" record with new identifiers unless the same signal
    // (by state hash) was detected before. The caller's signal is not changed.
    core::Status WriteSignalDetectedEvent(const std::string& signalsPath, const Signal& s) const;

    // The same for many signals, in order, reading the log once: each signal
    // gets exactly the outcome that one WriteSignalDetectedEvent call after
    // another would give (a repeat within the batch is not appended twice).
    std::vector<DetectedWrite> WriteSignalDetectedEvents(const std::string& signalsPath,
                                                         const std::vector<Signal>& batch) const;

    // Appends a lifecycle record with an empty signal. Existence is not checked.
    core::Status WriteSignalEvent(const std::string& signalsPath, const std::string& signalID,
                                  const std::string& eventType, const std::string& note) const;

    // Whether any record of the log has `signalID`; false when there is no log.
    core::Result<bool> SignalExists(const std::string& signalsPath, std::string_view signalID) const;
};

// Reads the log line by line and calls `fn` with every record that decodes
// (lines that do not decode are skipped). Lines longer than `maxLine` bytes
// (core::LineReader::kNoLimit for none) are handled as `longLines` says.
// Returns false when the log does not exist. Errors: "failed to open
// signals.jsonl: %w", "failed to read signals.jsonl: %w". `fn` returns false to
// stop early.
core::Result<bool> scanSignalLog(const std::string& signalsPath, core::LongLines longLines, std::size_t maxLine,
                                 const std::function<bool(const SignalEventView&)>& fn);

}  // namespace signals
