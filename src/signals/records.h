// Signal records: one finding about the story, and the log records of its life.
#pragma once

#include <string>

#include "core/json_write.h"
#include "core/timeutil.h"
#include "story/scope.h"

namespace signals {

using Severity = std::string;  // rules produce "high", "medium", "low"
using Domain = std::string;    // "character", "relationships", "dialogue", "pacing", "scene-purpose", "structure"

struct Provenance {
    std::string engine;   // engine (left out when empty)
    std::string prompt;   // prompt (left out when empty)
    std::string version;  // version (left out when empty)
};

struct Signal {
    std::string signalId;  // signalId: a ULID
    Severity severity;     // severity
    Domain domain;         // domain
    story::Scope scope;    // scope
    std::string message;   // message
    Provenance provenance; // provenance, always written ({} when empty)
};

struct SignalEventRecord {
    std::string signalEventId;  // signalEventId: a fresh ULID per record
    std::string signalId;       // signalId
    std::string eventType;      // eventType: detected, acknowledged, deferred, resolved, ignored, archived
    core::Time timestamp;       // timestamp (UTC, RFC 3339 with nanoseconds)
    Signal signal;              // signal (all fields empty for lifecycle records)
    std::string note;           // note (left out when empty)
};

// Canonical JSON encoders: members in the declared order above. Provenance
// leaves out its empty members (and is "{}" when all are empty); a record
// leaves out an empty note. Decoders live in decode.h.
void writeProvenance(core::JsonWriter& w, const Provenance& p);
void writeSignal(core::JsonWriter& w, const Signal& s);
void writeSignalEventRecord(core::JsonWriter& w, const SignalEventRecord& r);
// One line of the signals log: the compact record followed by "\n".
std::string encodeSignalEventLine(const SignalEventRecord& r);

}  // namespace signals
