// Decoding signal log records, and the signal state hash.
//
// Decoding follows the system's reading rules (core/json_read.h): keys match
// exactly, then without regard to case; null leaves a field as it was, except
// that a null target list makes the list absent; a value of the wrong type or a
// timestamp that is not an RFC 3339 time fails the whole record.
//
// The hot readers (deduplication, the feedback index) decode into views that
// point into the parsed document instead of copying every string; a view is
// valid until the parser that produced the document parses again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "signals/records.h"

namespace signals {

struct SignalView {
    std::string_view signalId, severity, domain, message;
    std::string_view scopeKind;
    std::vector<std::string_view> targets;
    bool targetsPresent = false;  // false: no list (written as null)
    std::string_view engine, prompt, version;

    void clear();
    // Views into `s` (which must outlive the view).
    static SignalView of(const Signal& s);
    Signal toSignal() const;
};

struct SignalEventView {
    std::string_view signalEventId, signalId, eventType, note;
    core::Time timestamp;
    SignalView signal;

    void clear();
    SignalEventRecord toRecord() const;
};

// Decodes one record; `out` is cleared first. On failure `out` is unspecified.
core::Status decodeSignalEventView(core::json::Element e, SignalEventView& out);
core::Result<SignalEventRecord> decodeSignalEventRecord(core::json::Element e);
// Parses and decodes one line of the log.
core::Result<SignalEventRecord> parseSignalEventLine(std::string_view line);

// Normalises numbers in a message: every run of digits, optionally followed by a
// point and more digits, becomes "N" ("61.5%" -> "N%", "1.2.3" -> "N.N").
std::string normalizeMessage(std::string_view message);

// The bytes the signal state hash is taken over: the canonical JSON object
// {"domain","message" (normalised),"scope":{"kind","targets"},"severity"}.
// Equal inputs mean equal hashes, so callers that only compare may compare these.
std::string stateHashInput(const SignalView& s);
// SHA-256 of stateHashInput as 64 lower-case hex digits.
std::string stateHash(const SignalView& s);

}  // namespace signals
