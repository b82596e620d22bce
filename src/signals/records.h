// Signal records: one finding about the story, and the log records of its life.
#pragma once

#include <string>

#include "core/json_write.h"
#include "core/timeutil.h"
#include "story/scope.h"

namespace signals {

using Severity = std::string;  // rules produce "high", "medium", "low"
using Domain = std::string;    // "character", "relationships", "dialogue", "pacing", "scene-purpose", "structure"

// The engine, prompt and version that produced a signal; each is left out of
// the record when empty, so the deterministic rules write "provenance":{}.
struct Provenance {
    std::string engine;
    std::string prompt;
    std::string version;
};

struct Signal {
    std::string signalId;  // a ULID
    Severity severity;
    Domain domain;
    story::Scope scope;
    std::string message;
    Provenance provenance;
};

// One line of the signals log.
struct SignalEventRecord {
    std::string signalEventId;  // a fresh ULID per record
    std::string signalId;
    std::string eventType;  // detected, acknowledged, deferred, resolved, ignored, archived
    core::Time timestamp;   // UTC, RFC 3339 with nanoseconds
    Signal signal;          // every field empty for lifecycle records
    std::string note;       // left out when empty
};

// Canonical JSON encoders: members in the declared order above. One field list
// per record drives these and the decoders of decode.h.
void writeProvenance(core::JsonWriter& w, const Provenance& p);
void writeSignal(core::JsonWriter& w, const Signal& s);
void writeSignalEventRecord(core::JsonWriter& w, const SignalEventRecord& r);
// One line of the signals log: the compact record followed by "\n".
std::string encodeSignalEventLine(const SignalEventRecord& r);

}  // namespace signals
