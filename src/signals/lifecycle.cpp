/*
 * Maps action words to event types and appends lifecycle records to the signals log.
 * ApplyLifecycle first looks the id up through SignalGenerator, then builds the final note and
 * writes the record. A failure of the generator keeps its message and gains a code naming the step
 * that failed. Nothing is kept in memory between calls.
 */
#include "signals/lifecycle.h"

#include "signals/log.h"

namespace signals {

namespace {

constexpr LifecycleAction kActions[] = {{"ack", "acknowledged"},
                                        {"defer", "deferred"},
                                        {"resolve", "resolved"},
                                        {"ignore", "ignored"},
                                        {"archive", "archived"}};

// The same text with a sentinel code, so callers can tell the failures apart.
core::Error tagged(const core::Error& e, std::string_view code) { return core::Error(e.message(), code); }

}  // namespace

std::span<const LifecycleAction> LifecycleActions() { return kActions; }

// A hit points into the constant table, so the caller may keep the pointer and must not free it.
const LifecycleAction* FindLifecycleAction(std::string_view action) {
    for (const auto& a : kActions)
        if (a.action == action) return &a;
    return nullptr;
}

std::string LifecycleNote(std::string_view eventType, std::string note, std::string_view until) {
    if (eventType != "deferred" || until.empty()) return note;
    if (note.empty()) return "until: " + std::string(until);
    return note + " (until: " + std::string(until) + ")";
}

core::Result<LifecycleChange> ApplyLifecycle(const std::string& signalsPath, const std::string& signalId,
                                             std::string_view eventType, std::string note, std::string_view until) {
    SignalGenerator gen;
    auto exists = gen.SignalExists(signalsPath, signalId);
    if (!exists) return core::fail(tagged(exists.error(), kLifecycleCheckFailed));
    if (!*exists) return core::fail(core::Error("signal '" + signalId + "' not found", kSignalNotFound));
    // The record is written from the fields of `change`, so what the caller gets back is exactly
    // the event type and note that were logged.
    LifecycleChange change{signalId, std::string(eventType), LifecycleNote(eventType, std::move(note), until)};
    if (auto st = gen.WriteSignalEvent(signalsPath, signalId, change.eventType, change.note); !st)
        return core::fail(tagged(st.error(), kLifecycleWriteFailed));
    return change;
}

}  // namespace signals
