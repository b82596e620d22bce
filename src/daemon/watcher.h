// File watching: the watched files are polled at a fixed interval (at least
// 50 ms); changes are reported at once, and once the files have been quiet for
// the debounce window one analysis is queued. Time comes from a Clock so tests
// advance it instead of sleeping. Runs on the daemon's main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/value.h"

namespace oru::daemon {

struct FileState {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t modTimeNano = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;

// A path that cannot be looked up is {false, 0, 0}.
Snapshot snapshotFiles(const std::vector<std::string>& paths);
// Paths of `curr` absent from `prev` or with any field changed, sorted.
std::vector<std::string> diffFiles(const Snapshot& prev, const Snapshot& curr);

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Waits until `t`; false when `ctx` ended first.
    virtual bool sleepUntil(const core::Context& ctx, TimePoint t) = 0;
};
Clock& systemClock();

class Watcher {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Duration kMinPoll = std::chrono::milliseconds(50);

    struct Hooks {
        std::function<Snapshot()> snapshot;
        // Called with the changed paths before "oru.fs.changed" is published.
        std::function<void(const std::vector<std::string>&)> onChanges;
        std::function<void(std::string_view topic, core::Value payload)> emit;
        // Queues one analysis without waiting.
        std::function<void()> enqueueAnalysis;
    };

    Watcher(Clock& clock, Duration poll, Duration debounce, Snapshot initial, Hooks hooks);
    // Ticks until `ctx` ends.
    void run(const core::Context& ctx);
    // One tick at the clock's current time.
    void tick();
    Duration poll() const { return poll_; }

private:
    Clock& clock_;
    Duration poll_, debounce_;
    Snapshot last_;
    Hooks hooks_;
    bool pending_ = false;
    Clock::TimePoint pendingSince_{};
    std::vector<std::string> lastChanged_;
};

}  // namespace oru::daemon
