// Live state reported to clients: run statistics, the last analysis outcome,
// the progress of the analysis tool's runs (from events.jsonl) and the
// runtime state returned by "oru.getStatus".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/timeutil.h"
#include "core/value.h"

namespace oru::daemon {

// Finished analysis jobs since start. Written in this member order.
struct RunStats {
    std::int64_t total = 0, succeeded = 0, partial = 0, failed = 0;
};
core::Value runStatsValue(const RunStats& s);

// The outcome of one analysis job (also what the analysis tool prints).
struct AnalyzeSummary {
    std::int64_t signalsEmitted = 0;
    std::string scopeKind;
    std::vector<std::string> scopeTargets;
    std::string stderrText;  // "stderr", omitted when empty
};

// Progress of the analysis tool's runs. Used only by the main thread: no lock.
class ProgressTracker {
public:
    explicit ProgressTracker(std::int64_t totalScenes = 0) : totalScenes_(totalScenes < 0 ? 0 : totalScenes) {}

    // Applies one event; the changed run's record when something changed.
    std::optional<core::Value> Process(const core::Value& event);
    // Changes the scene total; the records of the runs whose total or percent changed.
    std::vector<core::Value> SetTotalScenes(std::int64_t n);
    std::vector<core::Value> Snapshots() const;
    std::vector<core::Value> ActiveSnapshots() const;

private:
    struct Run {
        std::string runId, op, status;
        core::Map target;
        std::set<std::string> completedScenes;
        std::int64_t completed = 0, total = 0;
        double percent = 0;
        bool active = false;
        std::string updatedAt;
        core::Value toMap() const;
    };
    std::int64_t totalScenes_;
    std::map<std::string, Run> runs_;
};

// What "oru.getStatus" reports. Every access takes its own lock; the queue
// code calls it while holding the queue lock (the one allowed nesting).
class RuntimeState {
public:
    struct Static {
        core::Time startedAt;
        std::string project;
        bool watching = true;
        std::string engine;
        std::string analyzeExecutor;
        std::string ipc;
    };
    void init(Static s);
    void setIpc(std::string ipc);
    // The bound method names the capabilities list (in binding order).
    void setMethods(std::vector<std::string> methods);
    void SetAnalyzing(bool v);
    bool IsAnalyzing() const;
    void SetQueued(std::int64_t n);
    void SetStats(const RunStats& stats, const std::string& trigger, const AnalyzeSummary& lastRun);
    void SetAnalysisProcesses(std::vector<core::Value> records);
    void AddDroppedEvents(std::uint64_t n);
    core::Value StatusSnapshot() const;
    std::string ipc() const;

private:
    mutable std::mutex mu_;
    Static s_;
    bool analyzing_ = false;
    std::int64_t queued_ = 0;
    std::string lastTrigger_;
    std::optional<AnalyzeSummary> lastRun_;
    RunStats stats_;
    std::vector<core::Value> runs_;
    std::uint64_t droppedEvents_ = 0;
    std::vector<std::string> methods_;
};

// The scene count of story.json: the top-level "scenes" array when not empty,
// else "story"."scenes"; 0 when the file cannot be read or decoded.
std::int64_t loadStorySceneTotal(const std::string& storyPath);

}  // namespace oru::daemon
