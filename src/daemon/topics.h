// Topics: each client's subscription filter, the text rendering of event
// payloads for the log, and the relay that turns new lines of the project's
// events.jsonl into "oru.veld.event" events.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace oru::daemon {

// One client's subscriptions. Thread-safe (its own lock, never nested).
class TopicFilter {
public:
    // Names are trimmed; empty names are skipped. Each returns the set afterwards, sorted.
    std::vector<std::string> Set(const std::vector<std::string>& topics);
    std::vector<std::string> Add(const std::vector<std::string>& topics);
    std::vector<std::string> Remove(const std::vector<std::string>& topics);
    std::vector<std::string> Current() const;
    // Exact, case-sensitive; false when nothing is subscribed.
    bool Match(std::string_view topic) const;

private:
    mutable std::mutex mu_;
    std::set<std::string, std::less<>> topics_;
};

// The names (trimmed, non-empty) that are no topic, deduplicated and sorted.
std::vector<std::string> invalidTopics(const std::vector<std::string>& topics);

// The default text rendering of a value: map[k:v k2:v2], [a b], strings bare,
// null as <nil>, the run statistics as {total succeeded partial failed}.
std::string renderValue(const core::Value& v);
// "[a b]" for a list of names.
std::string renderList(const std::vector<std::string>& items);

// The events relay. Used only by the daemon's main thread (start-up and the
// file watcher), so it has no lock.
//
// It reads events.jsonl incrementally: it remembers how far complete lines
// have been read (and the file's identity), so an append costs only the new
// bytes; a file that was replaced or shrank is read again from the start, the
// seen ids keeping old events from being relayed twice. A last line without
// its newline is tried as it stands (relayed if it is already a whole event)
// and read again once complete.
class EventRelay {
public:
    static constexpr std::size_t kMaxLine = 65536;  // a line with its newline must fit

    // Records every event id already in the file.
    core::Status markExisting(const std::string& path);
    // The events with a new, non-blank "eventId", in file order.
    core::Result<std::vector<core::Value>> drainNew(const std::string& path);

    std::size_t seenCount() const { return seen_.size(); }

private:
    core::Result<std::vector<core::Value>> readNew(const std::string& path);

    std::unordered_set<std::string> seen_;
    std::uint64_t dev_ = 0, ino_ = 0;
    std::int64_t offset_ = 0;  // bytes of complete lines already read
};

// {"source":"events.jsonl","event":...} plus "op"/"status" (non-blank strings)
// and "target"/"run" (objects) copied from the event.
core::Value buildVeldEventPayload(const core::Value& event);

}  // namespace oru::daemon
