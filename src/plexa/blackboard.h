// The scoped, append-only blackboard on which a workflow run keeps its data.
//
// A ScopedBlackboard is one scope: an ordered list of entries that only grows;
// a later entry for a key shadows earlier ones. Readers (BlackboardReader) are
// snapshots over a chain of scopes, innermost first: a sub-workflow sees its own
// values, then its parent's values as they were when it was invoked, and so on.
//
// Storage: a scope's entries live in one shared, append-only store with a key
// index. A snapshot is the store plus an entry count, so taking one (at every
// engine step) copies nothing, and a key lookup costs O(log n) instead of a scan.
// Entries below a snapshot's count never change; later appends are invisible
// to it. The store outlives the blackboard as long as a snapshot refers to it.
//
// Threading: Append takes the scope's write lock; Cursor, EntriesFrom, Entries,
// Snapshot and every reader operation take its read lock, so another thread may
// persist or inspect a blackboard while the stepping thread appends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plexa/value.h"

namespace core {
class JsonWriter;
}

namespace plexa {

struct BlackboardWrite {
    std::string key;  // key
    Value value;      // value
};

// Who wrote an entry.
struct BlackboardSource {
    std::string workflowId;  // workflowId
    std::string nodeId;      // nodeId
    int stackDepth = 0;      // stackDepth: sub-workflow frames on the stack at the write
};

struct BlackboardEntry {
    std::string key;              // key
    Value value;                  // value
    BlackboardSource source;      // source
    std::int64_t timestamp = 0;   // timestamp: Unix milliseconds of the append
};

void WriteSource(core::JsonWriter& w, const BlackboardSource& s);
void WriteEntry(core::JsonWriter& w, const BlackboardEntry& e);

// A position in a ScopedBlackboard: the number of entries already seen.
using Cursor = std::int64_t;

namespace detail {
struct EntryStore;
}

// An immutable view of the first `size()` entries of one scope.
class BlackboardSnapshot {
public:
    BlackboardSnapshot();  // empty
    explicit BlackboardSnapshot(const std::vector<BlackboardEntry>& entries);  // copies
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::vector<BlackboardEntry> Entries() const;

private:
    friend class ScopedBlackboard;
    friend class ScopedBlackboardReader;
    BlackboardSnapshot(std::shared_ptr<const detail::EntryStore> store, std::size_t count)
        : store_(std::move(store)), count_(count) {}
    std::shared_ptr<const detail::EntryStore> store_;
    std::size_t count_ = 0;
};

// The read-only view handed to guards and decision agents.
class BlackboardReader {
public:
    virtual ~BlackboardReader() = default;
    // All scopes concatenated, innermost first, each in append order.
    virtual std::vector<BlackboardEntry> Entries() const = 0;
    // The newest value for `key` in the innermost scope that holds it.
    virtual std::optional<Value> Get(std::string_view key) const = 0;
    // Every entry for `key`, innermost scope first, each scope in append order.
    virtual std::vector<BlackboardEntry> GetAll(std::string_view key) const = 0;
    // True when any scope holds an entry for `key` (even with a null value).
    virtual bool Has(std::string_view key) const = 0;
    // The distinct keys visible in any scope, sorted.
    virtual std::vector<std::string> Keys() const = 0;
    // The innermost scope's entries in append order.
    virtual std::vector<BlackboardEntry> Local() const = 0;
};

// Incremental reading of one scope, for journals.
class CursorReader {
public:
    virtual ~CursorReader() = default;
    virtual plexa::Cursor Cursor() const = 0;
    // Entries from position `c` (negative counts as 0) to the end, and the
    // current count; no entries when `c` is at or past the end.
    virtual std::pair<std::vector<BlackboardEntry>, plexa::Cursor> EntriesFrom(plexa::Cursor c) const = 0;
};

// A reader over a fixed chain of scope snapshots (scope 0 innermost).
class ScopedBlackboardReader final : public BlackboardReader {
public:
    explicit ScopedBlackboardReader(std::vector<BlackboardSnapshot> scopes) : scopes_(std::move(scopes)) {}
    std::vector<BlackboardEntry> Entries() const override;
    std::optional<Value> Get(std::string_view key) const override;
    std::vector<BlackboardEntry> GetAll(std::string_view key) const override;
    bool Has(std::string_view key) const override;
    std::vector<std::string> Keys() const override;
    std::vector<BlackboardEntry> Local() const override;
    const std::vector<BlackboardSnapshot>& scopes() const { return scopes_; }

private:
    std::vector<BlackboardSnapshot> scopes_;
};

class ScopedBlackboard final : public CursorReader {
public:
    ScopedBlackboard();
    explicit ScopedBlackboard(const std::vector<BlackboardEntry>& entries);  // copies
    explicit ScopedBlackboard(const BlackboardSnapshot& from);               // copies

    // Appends one entry per write, in order, all with `source` and one shared
    // timestamp (now); returns the new entries.
    std::vector<BlackboardEntry> Append(const std::vector<BlackboardWrite>& writes, const BlackboardSource& source);
    // The same, moving the writes' keys and values in; the new entries are
    // returned only when `returnEntries` (nobody may want them).
    std::vector<BlackboardEntry> Append(std::vector<BlackboardWrite>&& writes, const BlackboardSource& source,
                                        bool returnEntries = true);

    plexa::Cursor Cursor() const override;
    std::pair<std::vector<BlackboardEntry>, plexa::Cursor> EntriesFrom(plexa::Cursor c) const override;
    std::vector<BlackboardEntry> Entries() const;
    // The entries appended so far, without copying them.
    BlackboardSnapshot Snapshot() const;
    // A reader whose scope 0 is this blackboard's current entries, followed by
    // `parentScopes` in order. Later appends are not visible through it.
    std::shared_ptr<ScopedBlackboardReader> Reader(std::vector<BlackboardSnapshot> parentScopes = {}) const;

private:
    std::shared_ptr<detail::EntryStore> store_;
};

std::shared_ptr<ScopedBlackboard> NewBlackboard(const std::vector<BlackboardEntry>& entries = {});
std::shared_ptr<ScopedBlackboardReader> NewBlackboardReader(const std::vector<std::vector<BlackboardEntry>>& scopes);

// Typed reads; nullopt when the key is absent or holds another kind.
std::optional<std::string> BBString(const BlackboardReader& r, std::string_view key);
// The string at `key`, or "" when the key is absent or holds another kind.
std::string BBText(const BlackboardReader& r, std::string_view key);
std::optional<bool> BBBool(const BlackboardReader& r, std::string_view key);
// Any numeric value: integers of every width, floats, number literals.
std::optional<double> BBFloat(const BlackboardReader& r, std::string_view key);
// A numeric value truncated toward zero. Integers are returned exactly (no
// detour through a float); out-of-range floats are clamped and NaN is absent.
std::optional<std::int64_t> BBInt(const BlackboardReader& r, std::string_view key);
// The same conversion for a value already read.
std::optional<std::int64_t> IntOf(const Value& v);

}  // namespace plexa
