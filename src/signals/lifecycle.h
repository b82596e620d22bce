// What a writer does about one signal: acknowledge, defer, resolve, ignore or
// archive it. Each action appends one lifecycle record to the signals log; the
// feedback index shows the new state after its next rebuild. Shared by the
// `signal` command and the daemon's lifecycle methods, neither of which prints
// or decides anything here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace signals {

// An action word and the event type it writes.
struct LifecycleAction {
    std::string_view action;     // "ack", "defer", "resolve", "ignore", "archive"
    std::string_view eventType;  // "acknowledged", "deferred", "resolved", "ignored", "archived"
};

// Every action, in the order the usage texts list them.
std::span<const LifecycleAction> LifecycleActions();
// The action named `action` exactly; null when there is none.
const LifecycleAction* FindLifecycleAction(std::string_view action);

// The note a lifecycle record carries: for "deferred" with a non-empty `until`,
// "<note> (until: <until>)", or "until: <until>" without a note; otherwise the
// note unchanged. The until text is kept verbatim, never parsed.
std::string LifecycleNote(std::string_view eventType, std::string note, std::string_view until);

// The sentinel codes of ApplyLifecycle's errors, so that callers can tell the
// three failures apart: reading the log, an unknown signal, appending.
inline constexpr std::string_view kLifecycleCheckFailed = "signals.lifecycle.check";
inline constexpr std::string_view kSignalNotFound = "signals.lifecycle.not-found";
inline constexpr std::string_view kLifecycleWriteFailed = "signals.lifecycle.write";

struct LifecycleChange {
    std::string signalId;
    std::string eventType;
    std::string note;  // the final note (LifecycleNote), possibly empty
};

// Appends a lifecycle record of `eventType` for `signalId` to the log at
// `signalsPath`, after checking that some record (of any type) has that id.
// Errors, each carrying its sentinel code:
//  - the log cannot be read: the reader's text (kLifecycleCheckFailed);
//  - no record has the id: "signal '<id>' not found" (kSignalNotFound);
//  - the append failed: the writer's text (kLifecycleWriteFailed).
[[nodiscard]] core::Result<LifecycleChange> ApplyLifecycle(const std::string& signalsPath, const std::string& signalId,
                                                           std::string_view eventType, std::string note,
                                                           std::string_view until);

}  // namespace signals
