/*
 * Polls files by size and modification time and turns differences into events and debounced
 * analysis requests. Each tick compares a fresh snapshot with the last one and asks a hook whether
 * each change was the daemon's own; only foreign changes start or restart the debounce window. Two
 * trackers can answer that from begin/end brackets around the daemon's work, one by appended byte
 * ranges, one by the state of replaced files. They lock their state, but the watcher's own fields
 * have no lock, so ticks must not overlap.
 */
#include "daemon/watcher.h"

#include <sys/stat.h>

#include <algorithm>

namespace oru::daemon {

namespace {

class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool sleepUntil(const core::Context& ctx, TimePoint t) override {
        const auto d = t - now();
        // A deadline already passed skips the sleep but still checks for cancellation, so a loop
        // that runs late can end.
        if (d <= TimePoint::duration::zero()) return !ctx.done();
        return ctx.sleepFor(d);
    }
};

core::Value pathList(const std::vector<std::string>& paths) {
    core::List l;
    for (const auto& p : paths) l.push_back(core::Value(p));
    return core::Value(std::move(l));
}

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

Snapshot snapshotFiles(const std::vector<std::string>& paths) {
    Snapshot s;
    for (const auto& p : paths) {
        struct stat st {};
        FileState f;
        if (::stat(p.c_str(), &st) == 0) {
            f.exists = true;
            f.size = st.st_size;
            f.modTimeNano = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        }
        // A file that cannot be read by stat still gets an entry, in its default state: diffFiles
        // walks only the current snapshot, so a missing key would hide a deletion.
        s[p] = f;
    }
    return s;
}

std::vector<std::string> diffFiles(const Snapshot& prev, const Snapshot& curr) {
    std::vector<std::string> out;
    for (const auto& [path, state] : curr) {
        auto it = prev.find(path);
        if (it == prev.end() || !(it->second == state)) out.push_back(path);
    }
    return out;  // the map is ordered, so the list is sorted
}

std::int64_t OwnAppends::sizeNow() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? std::int64_t(st.st_size) : 0;
}

void OwnAppends::begin() {
    const std::int64_t size = sizeNow();
    std::lock_guard lock(mu_);
    // Brackets may overlap; the first one opened fixes where the combined range starts, and the
    // last one closed records it.
    if (open_++ == 0) openFrom_ = size;
}

void OwnAppends::end() {
    // Read before the lock: the run's child has ended, so its appends are in.
    const std::int64_t size = sizeNow();
    std::lock_guard lock(mu_);
    if (open_ == 0) return;
    if (--open_ == 0 && size > openFrom_) closed_.emplace_back(openFrom_, size);
}

// Growth is own only if recorded ranges cover it without a gap. From 100 to 180 bytes, ranges
// 100-150 and 150-180 move pos to 150, then 180: own. With 120-180 alone, pos stays at 100:
// foreign. A change that leaves the size equal is foreign too.
bool OwnAppends::covers(const FileState& prev, const FileState& curr) {
    std::lock_guard lock(mu_);
    const std::int64_t from = prev.exists ? prev.size : 0;
    if (!curr.exists || curr.size < from) {
        // Truncated or replaced: old offsets mean nothing any more.
        closed_.clear();
        // An open run goes on appending from the new, shorter end, so its start must move down to
        // match.
        if (open_ > 0) openFrom_ = std::min(openFrom_, curr.exists ? curr.size : 0);
        return false;
    }
    bool own = false;
    if (curr.size > from) {
        std::int64_t pos = from;
        for (bool moved = true; moved && pos < curr.size;) {
            moved = false;
            if (open_ > 0 && openFrom_ <= pos) {
                pos = curr.size;
                break;
            }
            for (const auto& [a, b] : closed_)
                if (a <= pos && pos < b) {
                    pos = b;
                    moved = true;
                }
        }
        own = pos >= curr.size;
    }
    // A range ending past this snapshot stays, because the next comparison still has to account
    // for its tail.
    std::erase_if(closed_, [&](const auto& r) { return r.second <= curr.size; });
    return own;
}

void OwnReplaces::begin() {
    std::lock_guard lock(mu_);
    ++open_;
}

void OwnReplaces::end() {
    // Taken before the lock: the parse has ended, so its files are in place.
    Snapshot now = snapshotFiles(paths_);
    std::lock_guard lock(mu_);
    if (open_ == 0) return;
    if (--open_ == 0) after_ = std::move(now);
}

bool OwnReplaces::covers(const std::string& path, const FileState& curr) {
    std::lock_guard lock(mu_);
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return false;
    // No final state exists to compare with until the last bracket closes.
    if (open_ > 0) return true;
    auto it = after_.find(path);
    if (it == after_.end()) return false;
    const bool own = it->second == curr;
    after_.erase(it);  // one look: a later change of the file is someone else's
    return own;
}

Watcher::Watcher(Clock& clock, Duration poll, Duration debounce, Snapshot initial, Hooks hooks)
    : clock_(clock), poll_(poll < kMinPoll ? kMinPoll : poll), debounce_(debounce), last_(std::move(initial)),
      hooks_(std::move(hooks)) {}

void Watcher::run(const core::Context& ctx) {
    auto next = clock_.now() + poll_;
    while (clock_.sleepUntil(ctx, next)) {
        tick();
        // A ticker: the next tick is one interval on; ticks missed while busy are dropped.
        next += poll_;
        const auto now = clock_.now();
        // With a 1 s poll, a tick due at 10 that ends at 13.2 is followed by one at 14.2, not by a
        // burst.
        if (next <= now) next = now + poll_;
    }
}

void Watcher::tick() {
    Snapshot curr = hooks_.snapshot();
    std::vector<std::string> changed = diffFiles(last_, curr);
    const auto now = clock_.now();
    if (!changed.empty()) {
        bool foreign = false;
        // No early exit on a foreign path: the trackers' covers methods use up their records as
        // they answer, so the hook must see every change.
        for (const auto& path : changed) {
            auto prev = last_.find(path);
            if (!hooks_.ownChange ||
                !hooks_.ownChange(path, prev == last_.end() ? FileState{} : prev->second, curr[path]))
                foreign = true;
        }
        if (hooks_.onChanges) hooks_.onChanges(changed);
        last_ = std::move(curr);
        hooks_.emit("oru.fs.changed", core::Value(core::Map{{"paths", pathList(changed)}}));
        // The daemon's own appends leave a pending window as it was.
        if (foreign) {
            if (!pending_) scriptChanged_ = false;
            if (!hooks_.followedScript.empty() &&
                std::find(changed.begin(), changed.end(), hooks_.followedScript) != changed.end())
                scriptChanged_ = true;
            // Each foreign change restarts the wait: with a 2 s debounce, changes at 0 and 1.5
            // fire at the first tick from 3.5 on. The paths reported are the latest tick's, while
            // scriptChanged_ lasts the whole window.
            pendingSince_ = now;
            lastChanged_ = std::move(changed);
            pending_ = true;
        }
    }
    if (pending_ && now - pendingSince_ >= debounce_) {
        const bool follow = scriptChanged_ && hooks_.enqueueFollow;
        hooks_.emit("oru.analysis.queued",
                    core::Value(core::Map{{"trigger", core::Value(follow ? "script-change" : "file-change")},
                                          {"paths", pathList(lastChanged_)}}));
        pending_ = false;
        scriptChanged_ = false;
        if (follow) hooks_.enqueueFollow();
        else hooks_.enqueueAnalysis();
    }
}

}  // namespace oru::daemon
