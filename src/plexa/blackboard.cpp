/*
 * Keeps an append-only log of key/value entries per scope and lets readers look at a fixed prefix
 * of it. A blackboard and its snapshots share one `EntryStore`; a snapshot is that store plus the
 * entry count at the time, so taking one copies no entries and later appends stay invisible to it.
 * A reader holds a list of snapshots and searches them in order, the blackboard's own scope before
 * its parents. Appends take the store's lock exclusively and reads take it shared, while the
 * store's own methods leave locking to the caller. The typed reads at the end convert what `Get`
 * returns.
 */
#include "plexa/blackboard.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "core/json_write.h"

namespace plexa {

namespace detail {

// `is_transparent`, here and in `std::equal_to<>`, lets the index be searched with a string_view
// without building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The append-only entries of one scope and, per key, the ascending positions
// of its entries. Shared by the blackboard and every snapshot of it.
//
// Entries live in chunks of kChunk that are never reallocated once full, so a
// long run never moves or re-copies its old entries; the first chunk grows
// normally, which keeps small scopes (sub-workflows) small.
struct EntryStore {
    static constexpr std::size_t kChunk = 256;

    // Mutable so that readers holding a const store can still lock it.
    mutable std::shared_mutex mu;
    std::vector<std::vector<BlackboardEntry>> chunks;
    std::size_t count = 0;
    std::unordered_map<std::string, std::vector<std::size_t>, StringHash, std::equal_to<>> index;

    // Entry 600 is in chunk 2 at slot 88 (600 - 2 * 256). This works only because every chunk
    // before the last holds exactly kChunk entries.
    const BlackboardEntry& at(std::size_t i) const { return chunks[i / kChunk][i % kChunk]; }

    // The caller holds the exclusive lock, or is the only owner of the store as in `storeOf`.
    void add(BlackboardEntry e) {
        if (chunks.empty() || chunks.back().size() == kChunk) {
            chunks.emplace_back();
            // Reserving the full size up front means that entries in these chunks are never moved
            // by growth.
            if (chunks.size() > 1) chunks.back().reserve(kChunk);
        }
        auto it = index.find(e.key);
        if (it == index.end()) it = index.emplace(e.key, std::vector<std::size_t>{}).first;
        // `count` is still the position of the new entry here. The index is updated first because
        // it needs `e.key`, which the move below gives away.
        it->second.push_back(count);
        chunks.back().push_back(std::move(e));
        ++count;
    }

    // Appends entries [from, to) to `out` (caller holds the read lock).
    void copy(std::size_t from, std::size_t to, std::vector<BlackboardEntry>& out) const {
        // The comparison keeps the unsigned subtraction from wrapping to a huge size when `to` is
        // below `from`.
        out.reserve(out.size() + (to > from ? to - from : 0));
        for (std::size_t i = from; i < to; ++i) out.push_back(at(i));
    }

    // Positions of `key` below `limit` (caller holds the read lock).
    std::span<const std::size_t> positions(std::string_view key, std::size_t limit) const {
        auto it = index.find(key);
        if (it == index.end()) return {};
        const auto& p = it->second;
        // Positions ascend, so a binary search finds the cut: with positions 1, 4, 9 and limit 5
        // the result is 1, 4. The span points into the index, so it may be used only while the
        // lock is held; a later `add` can reallocate the vector.
        const auto end = std::lower_bound(p.begin(), p.end(), limit);
        return {p.data(), static_cast<std::size_t>(end - p.begin())};
    }
};

}  // namespace detail

namespace {

// Needs no lock, since no other thread can see the store before it is returned.
std::shared_ptr<detail::EntryStore> storeOf(const std::vector<BlackboardEntry>& entries) {
    auto s = std::make_shared<detail::EntryStore>();
    for (const auto& e : entries) s->add(e);
    return s;
}

// Wall-clock time, which can be set back, so the order of entries comes from their positions and
// not from their timestamps.
std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void WriteSource(core::JsonWriter& w, const BlackboardSource& s) {
    w.beginObject();
    w.member("workflowId", s.workflowId);
    w.member("nodeId", s.nodeId);
    w.member("stackDepth", s.stackDepth);
    w.endObject();
}

void WriteEntry(core::JsonWriter& w, const BlackboardEntry& e) {
    w.beginObject();
    w.member("key", e.key);
    w.key("value");
    WriteValue(w, e.value);
    w.key("source");
    WriteSource(w, e.source);
    w.key("timestamp");
    w.integer(e.timestamp);
    w.endObject();
}

// ---- BlackboardSnapshot ----

BlackboardSnapshot::BlackboardSnapshot() : store_(std::make_shared<detail::EntryStore>()) {}

BlackboardSnapshot::BlackboardSnapshot(const std::vector<BlackboardEntry>& entries)
    : store_(storeOf(entries)), count_(entries.size()) {}

std::vector<BlackboardEntry> BlackboardSnapshot::Entries() const {
    std::vector<BlackboardEntry> out;
    std::shared_lock lock(store_->mu);
    // Stopping at `count_` and not at the store's current count is what hides entries appended
    // after the snapshot.
    store_->copy(0, count_, out);
    return out;
}

// ---- ScopedBlackboardReader ----

std::vector<BlackboardEntry> ScopedBlackboardReader::Entries() const {
    std::vector<BlackboardEntry> out;
    std::size_t total = 0;
    // Summed first so that `out` is allocated once for all scopes.
    for (const auto& s : scopes_) total += s.count_;
    out.reserve(total);
    for (const auto& s : scopes_) {
        // Scopes are locked one at a time. An append between two of them cannot change the result,
        // because each `count_` is fixed.
        std::shared_lock lock(s.store_->mu);
        s.store_->copy(0, s.count_, out);
    }
    return out;
}

std::optional<Value> ScopedBlackboardReader::Get(std::string_view key) const {
    for (const auto& s : scopes_) {
        std::shared_lock lock(s.store_->mu);
        const auto pos = s.store_->positions(key, s.count_);
        // The last visible position is the newest entry, and the first scope that has the key
        // wins, even if a later scope holds a more recent one. With positions 2 and 7 and a
        // `count_` of 5, the entry at 2 is returned. The value is copied while the lock is still
        // held.
        if (!pos.empty()) return s.store_->at(pos.back()).value;
    }
    return std::nullopt;
}

// Results run scope by scope in search order, oldest entry first within each scope.
std::vector<BlackboardEntry> ScopedBlackboardReader::GetAll(std::string_view key) const {
    std::vector<BlackboardEntry> out;
    for (const auto& s : scopes_) {
        std::shared_lock lock(s.store_->mu);
        for (std::size_t p : s.store_->positions(key, s.count_)) out.push_back(s.store_->at(p));
    }
    return out;
}

bool ScopedBlackboardReader::Has(std::string_view key) const {
    for (const auto& s : scopes_) {
        std::shared_lock lock(s.store_->mu);
        if (!s.store_->positions(key, s.count_).empty()) return true;
    }
    return false;
}

std::vector<std::string> ScopedBlackboardReader::Keys() const {
    std::set<std::string, std::less<>> keys;
    for (const auto& s : scopes_) {
        std::shared_lock lock(s.store_->mu);
        // Walks the entries instead of the index, because the index may also hold keys first
        // written after the snapshot. The set removes duplicates and sorts.
        for (std::size_t i = 0; i < s.count_; ++i) keys.insert(s.store_->at(i).key);
    }
    return {keys.begin(), keys.end()};
}

std::vector<BlackboardEntry> ScopedBlackboardReader::Local() const {
    // `front()` on an empty vector is undefined, so a reader without scopes is handled first.
    if (scopes_.empty()) return {};
    return scopes_.front().Entries();
}

// ---- ScopedBlackboard ----

ScopedBlackboard::ScopedBlackboard() : store_(std::make_shared<detail::EntryStore>()) {}

ScopedBlackboard::ScopedBlackboard(const std::vector<BlackboardEntry>& entries) : store_(storeOf(entries)) {}

// Copies the visible entries into a new store, so appends here do not reach the blackboard the
// snapshot came from.
ScopedBlackboard::ScopedBlackboard(const BlackboardSnapshot& from) : store_(storeOf(from.Entries())) {}

std::vector<BlackboardEntry> ScopedBlackboard::Append(const std::vector<BlackboardWrite>& writes,
                                                      const BlackboardSource& source) {
    // Copies the writes because the overload below moves keys and values out of its argument.
    return Append(std::vector<BlackboardWrite>(writes), source, true);
}

std::vector<BlackboardEntry> ScopedBlackboard::Append(std::vector<BlackboardWrite>&& writes,
                                                      const BlackboardSource& source, bool returnEntries) {
    // Taken once, so all entries of the batch carry the same timestamp.
    const std::int64_t ts = nowMillis();
    std::vector<BlackboardEntry> added;
    // One lock covers the whole batch: its entries get consecutive positions, and no reader sees
    // half of it.
    std::unique_lock lock(store_->mu);
    const std::size_t first = store_->count;
    for (auto& w : writes) store_->add(BlackboardEntry{std::move(w.key), std::move(w.value), source, ts});
    // Read back from the store because `writes` has been moved from. Skipping this spares callers
    // that ignore the result a copy of every entry.
    if (returnEntries) store_->copy(first, store_->count, added);
    return added;
}

Cursor ScopedBlackboard::Cursor() const {
    std::shared_lock lock(store_->mu);
    // The count is also the position the next entry will get. The type needs its `plexa::` prefix
    // because the member function of the same name hides it.
    return static_cast<plexa::Cursor>(store_->count);
}

// Returns the entries from `c` on and the cursor to pass next time. With 5 entries, `c` = 3 gives
// entries 3 and 4 and cursor 5, while `c` = 9 gives no entries and cursor 5. Both are read under
// one lock, so passing the cursor back neither skips nor repeats an entry.
std::pair<std::vector<BlackboardEntry>, Cursor> ScopedBlackboard::EntriesFrom(plexa::Cursor c) const {
    std::shared_lock lock(store_->mu);
    const auto count = static_cast<plexa::Cursor>(store_->count);
    // Has to happen before the cast to size_t, which would turn a negative cursor into a huge
    // position.
    if (c < 0) c = 0;
    std::vector<BlackboardEntry> out;
    if (c < count) store_->copy(static_cast<std::size_t>(c), store_->count, out);
    return {std::move(out), count};
}

std::vector<BlackboardEntry> ScopedBlackboard::Entries() const {
    std::vector<BlackboardEntry> out;
    std::shared_lock lock(store_->mu);
    store_->copy(0, store_->count, out);
    return out;
}

BlackboardSnapshot ScopedBlackboard::Snapshot() const {
    std::shared_lock lock(store_->mu);
    return BlackboardSnapshot(store_, store_->count);
}

std::shared_ptr<ScopedBlackboardReader> ScopedBlackboard::Reader(std::vector<BlackboardSnapshot> parentScopes) const {
    std::vector<BlackboardSnapshot> scopes;
    scopes.reserve(parentScopes.size() + 1);
    // The own scope goes first because `Get` stops at the first scope that has the key, which lets
    // local entries shadow those of the parents.
    scopes.push_back(Snapshot());
    for (auto& s : parentScopes) scopes.push_back(std::move(s));
    return std::make_shared<ScopedBlackboardReader>(std::move(scopes));
}

std::shared_ptr<ScopedBlackboard> NewBlackboard(const std::vector<BlackboardEntry>& entries) {
    return std::make_shared<ScopedBlackboard>(entries);
}

// Each inner list becomes a scope with its own store, and `scopes[0]` is searched first.
std::shared_ptr<ScopedBlackboardReader> NewBlackboardReader(const std::vector<std::vector<BlackboardEntry>>& scopes) {
    std::vector<BlackboardSnapshot> snaps;
    snaps.reserve(scopes.size());
    for (const auto& s : scopes) snaps.emplace_back(s);
    return std::make_shared<ScopedBlackboardReader>(std::move(snaps));
}

// ---- typed reads ----

std::optional<std::string> BBString(const BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    // A missing key and a value that is not a string give the same empty result.
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

// Missing and non-string values read as empty text, so a caller that must tell them from a stored
// empty string needs `BBString`.
std::string BBText(const BlackboardReader& r, std::string_view key) { return BBString(r, key).value_or(std::string()); }

std::optional<bool> BBBool(const BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    if (!v) return std::nullopt;
    return v->asBool();
}

std::optional<double> BBFloat(const BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    if (!v) return std::nullopt;
    return v->toFloat();
}

std::optional<std::int64_t> BBInt(const BlackboardReader& r, std::string_view key) {
    auto v = r.Get(key);
    if (!v) return std::nullopt;
    return IntOf(*v);
}

// Tries the exact integer forms first and falls back to floating point, which loses precision
// above 2^53. Fractions are cut toward zero (2.9 gives 2, -2.9 gives -2), values out of range are
// clamped, and NaN or a value without a numeric form gives nothing.
std::optional<std::int64_t> IntOf(const Value& val) {
    const Value* v = &val;
    if (auto i = v->asInt()) return *i;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (auto u = v->asUint()) return *u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(*u);
    auto f = v->toFloat();
    // NaN has to be caught here: it compares false with both bounds below and would reach the
    // cast, which is undefined for it.
    if (!f || std::isnan(*f)) return std::nullopt;
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    if (*f >= 9223372036854775808.0) return kMax;
    // Strictly less, unlike the upper bound, because -2^63 is itself a valid int64 value.
    if (*f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(*f));
}

}  // namespace plexa
