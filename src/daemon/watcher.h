// File watching: the watched files are polled at a fixed interval (at least
// 50 ms); changes are reported at once, and once the files have been quiet for
// the debounce window one analysis is queued. Time comes from a Clock so tests
// advance it instead of sleeping. Runs on the daemon's main thread only.
//
// Changes the daemon made itself do not queue an analysis: the outside tool
// appends its progress events to events.jsonl while the daemon's jobs run, and
// an analysis queued by them would append more, for ever. OwnAppends records
// which bytes of that file were appended while one of the daemon's own tool
// runs was in progress; growth wholly inside those bytes is still reported
// ("oru.fs.changed", relayed events) but queues nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// The byte ranges of an append-only file written during the daemon's own tool
// runs. A run opens a window before its child starts and closes it after the
// child ended; the file's size at both moments bounds what the run can have
// appended. Thread-safe: windows open and close on the worker and on request
// threads, the watcher asks on the main thread.
//
// The one thing a file's state cannot tell is who wrote bytes that arrive
// while a window is open: another program's append to events.jsonl during the
// daemon's own analysis is taken for the analysis's. Story and script edits
// are never attributed (only this file is tracked), and an append before or
// after the window still counts, so an edit is missed only when it lands in
// events.jsonl alone while the daemon's tool is running.
class OwnAppends {
public:
    explicit OwnAppends(std::string path) : path_(std::move(path)) {}
    void begin();
    void end();
    // Whether the change from `prev` to `curr` is growth lying wholly inside
    // bytes appended during windows (an open window covers everything from its
    // start on). A file that shrank, vanished or kept its size is never own.
    // Ranges the file has grown past are forgotten.
    bool covers(const FileState& prev, const FileState& curr);

    // Holds a window open for its lifetime.
    class Window {
    public:
        explicit Window(OwnAppends* o) : o_(o) {
            if (o_) o_->begin();
        }
        ~Window() {
            if (o_) o_->end();
        }
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

    private:
        OwnAppends* o_;
    };

private:
    std::int64_t sizeNow() const;
    const std::string path_;
    std::mutex mu_;  // guards everything below
    int open_ = 0;
    std::int64_t openFrom_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> closed_;  // [from, to)
};

// Whole files (the story, the project's copy of the script) that the
// daemon's own parse of the followed script replaces. The follow job analyses
// right after its parse, so these replacements must not queue one more
// analysis. A window is open while the parse runs; when it closes, the files'
// states are recorded, and a change the watcher sees is own when it happened
// inside the window or leaves a file exactly as recorded. Like OwnAppends it
// cannot tell who wrote: a save of the story by hand during the parse is
// taken for the parse's. Thread-safe.
class OwnReplaces {
public:
    explicit OwnReplaces(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    void begin();
    void end();
    bool covers(const std::string& path, const FileState& curr);

private:
    const std::vector<std::string> paths_;
    std::mutex mu_;  // guards everything below
    int open_ = 0;
    Snapshot after_;  // the states recorded when the last window closed
};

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
        // The writer's script the daemon follows (empty: none). When a quiet
        // window saw it change, enqueueFollow (a parse of the script, then
        // the analysis) is queued instead of enqueueAnalysis, with the trigger
        // "script-change".
        std::string followedScript;
        std::function<void()> enqueueFollow;
        // Whether a changed path's change was the daemon's own (see OwnAppends);
        // such changes are reported but queue no analysis. Unset: none is.
        std::function<bool(const std::string& path, const FileState& prev, const FileState& curr)> ownChange;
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
    bool scriptChanged_ = false;  // the followed script changed in the pending window
};

}  // namespace oru::daemon
