/*
 * Folds the analysis tool's progress events into one record per run, and keeps the mutex-guarded
 * state from which a status reply is built. ProgressTracker updates the run named by an event and
 * returns a record just when something changed, so a caller can publish whatever comes back.
 * RuntimeState is filled piecemeal by its setters and read as a whole by StatusSnapshot. The two
 * hold no common data: run records get into RuntimeState through SetAnalysisProcesses. The story
 * reader at the end yields a scene count of the kind the tracker takes as its total.
 */
#include "daemon/status.h"

#include "core/fs.h"
#include "core/json_write.h"
#include "daemon/json_value.h"
#include "daemon/protocol.h"

namespace oru::daemon {

namespace {

// The order of these calls is the member order of the output; a counter added to RunStats stays
// out of the record until it is written here too.
void writeRunStats(core::JsonWriter& w, const RunStats& s) {
    w.beginObject();
    w.member("total", static_cast<long long>(s.total));
    w.member("succeeded", static_cast<long long>(s.succeeded));
    w.member("partial", static_cast<long long>(s.partial));
    w.member("failed", static_cast<long long>(s.failed));
    w.endObject();
}

// A missing key and a value that is not a string both give "", which Process reads as "not given".
std::string trimmedString(const core::Map& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return "";
    const std::string* s = it->second.asString();
    return s ? std::string(core::trimSpace(*s)) : "";
}

}  // namespace

core::Value runStatsValue(const RunStats& s) { return core::Value::MakeRecord("daemonRunStats", s, &writeRunStats); }

// "percent" is null while the total is below 1, so a client can tell "unknown" from 0 percent
// done. "target" is left out when empty, and the set of completed scenes is reported just as its
// count.
core::Value ProgressTracker::Run::toMap() const {
    core::Map m{{"runId", core::Value(runId)},         {"op", core::Value(op)},
                {"status", core::Value(status)},       {"completed", core::Value(completed)},
                {"total", core::Value(total)},         {"active", core::Value(active)},
                {"updatedAt", core::Value(updatedAt)}, {"percent", total < 1 ? core::Value() : core::Value(percent)}};
    if (!target.empty()) m["target"] = core::Value(target);
    return core::Value(std::move(m));
}

// The checks on the run id, op and status all come before the map is touched, so a malformed event
// cannot create a run. After that each field is merged on its own: an op, status or target the
// event lacks leaves the stored one as it was.
std::optional<core::Value> ProgressTracker::Process(const core::Value& event) {
    const core::Map* e = event.asMap();
    if (!e) return std::nullopt;
    auto runIt = e->find("run");
    if (runIt == e->end() || !runIt->second.asMap()) return std::nullopt;
    auto idIt = runIt->second.asMap()->find("runId");
    if (idIt == runIt->second.asMap()->end() || !idIt->second.asString()) return std::nullopt;
    const std::string runId(core::trimSpace(*idIt->second.asString()));
    if (runId.empty()) return std::nullopt;
    const std::string op = trimmedString(*e, "op");
    const std::string status = trimmedString(*e, "status");
    if (op.empty() && status.empty()) return std::nullopt;

    // A known run keeps its counts; a new one starts from the current scene total. Its op and
    // status are still empty and the event has at least one of them, so the first event of a run
    // always produces a record.
    auto [it, created] = runs_.try_emplace(runId);
    Run& run = it->second;
    if (created) {
        run.runId = runId;
        run.total = totalScenes_;
    }
    bool changed = false;
    if (!op.empty() && op != run.op) {
        run.op = op;
        changed = true;
    }
    if (!status.empty() && status != run.status) {
        run.status = status;
        changed = true;
    }
    auto targetIt = e->find("target");
    const core::Map* target = targetIt != e->end() ? targetIt->second.asMap() : nullptr;
    if (target && !(*target == run.target && target->size() == run.target.size())) {
        run.target = *target;
        changed = true;
    }
    // Looks at the op and status of this event, not at those stored in the run. The insert reports
    // false for a scene already in the set, so completions of s1, s2 and s1 again give a count of
    // 2, and the repeat changes nothing.
    if (op == "bot.analyze.scene" && status == "completed" && target) {
        auto kindIt = target->find("kind");
        auto sceneIt = target->find("id");
        const std::string* kind = kindIt != target->end() ? kindIt->second.asString() : nullptr;
        const std::string* scene = sceneIt != target->end() ? sceneIt->second.asString() : nullptr;
        if (kind && core::trimSpace(*kind) == "scene" && scene && !core::trimSpace(*scene).empty() &&
            run.completedScenes.insert(*scene).second) {
            run.completed = std::int64_t(run.completedScenes.size());
            changed = true;
        }
    }
    const bool active = status == "started" || status == "running";
    if (active != run.active) {
        run.active = active;
        changed = true;
    }
    // The guard avoids a division by zero, and the casts keep the fraction: 3 of 8 scenes give
    // 37.5. The same counts give the same double, so the exact comparison does not report false
    // changes.
    if (run.total > 0) {
        const double p = double(run.completed) / double(run.total) * 100;
        if (p != run.percent) {
            run.percent = p;
            changed = true;
        }
    }
    // The time is stamped after this test, so a repeated event neither moves updatedAt nor yields
    // a record.
    if (!changed) return std::nullopt;
    run.updatedAt = nowRfc3339Nano();
    return run.toMap();
}

// Negative totals count as 0, and an unchanged total returns at once. Otherwise each run is
// recomputed against the new total: 5 completed scenes go from 50 to 25 percent when the total
// grows from 10 to 20. With a total of 0 the stored percent becomes 0, which toMap reports as
// null.
std::vector<core::Value> ProgressTracker::SetTotalScenes(std::int64_t n) {
    if (n < 0) n = 0;
    std::vector<core::Value> out;
    if (n == totalScenes_) return out;
    totalScenes_ = n;
    for (auto& [id, run] : runs_) {
        const double p = n < 1 ? 0 : double(run.completed) / double(n) * 100;
        if (run.total != n || run.percent != p) {
            run.total = n;
            run.percent = p;
            run.updatedAt = nowRfc3339Nano();
            out.push_back(run.toMap());
        }
    }
    return out;  // runs_ is ordered by id
}

std::vector<core::Value> ProgressTracker::Snapshots() const {
    std::vector<core::Value> out;
    for (const auto& [id, run] : runs_) out.push_back(run.toMap());
    return out;
}

// Runs stay in the map after they finish, so the active flag is what separates them here.
std::vector<core::Value> ProgressTracker::ActiveSnapshots() const {
    std::vector<core::Value> out;
    for (const auto& [id, run] : runs_)
        if (run.active) out.push_back(run.toMap());
    return out;
}

// Replaces the whole block, the ipc text included, so a setIpc made earlier would be lost.
void RuntimeState::init(Static s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
}

void RuntimeState::setIpc(std::string ipc) {
    std::lock_guard lock(mu_);
    s_.ipc = std::move(ipc);
}

// Returns a copy, which stays valid after the lock is released.
std::string RuntimeState::ipc() const {
    std::lock_guard lock(mu_);
    return s_.ipc;
}

void RuntimeState::SetAnalyzing(bool v) {
    std::lock_guard lock(mu_);
    analyzing_ = v;
}

bool RuntimeState::IsAnalyzing() const {
    std::lock_guard lock(mu_);
    return analyzing_;
}

void RuntimeState::SetQueued(std::int64_t n) {
    std::lock_guard lock(mu_);
    queued_ = n;
}

// All three are replaced under one lock, so a snapshot cannot pair the counters of one job with
// the trigger or summary of another.
void RuntimeState::SetStats(const RunStats& stats, const std::string& trigger, const AnalyzeSummary& lastRun) {
    std::lock_guard lock(mu_);
    stats_ = stats;
    lastTrigger_ = trigger;
    lastRun_ = lastRun;
}

// Takes the full list each time; records missing from it disappear from the status.
void RuntimeState::SetAnalysisProcesses(std::vector<core::Value> records) {
    std::lock_guard lock(mu_);
    runs_ = std::move(records);
}

// Expects the number of newly dropped events, not a running total, since it is added to the sum.
void RuntimeState::AddDroppedEvents(std::uint64_t n) {
    std::lock_guard lock(mu_);
    droppedEvents_ += n;
}

void RuntimeState::setMethods(std::vector<std::string> methods) {
    std::lock_guard lock(mu_);
    methods_ = std::move(methods);
}

core::Value RuntimeState::StatusSnapshot() const {
    std::lock_guard lock(mu_);
    // Until the first SetStats there is no last run: the count is 0, the texts are empty and the
    // targets are null.
    core::Map lastRun{{"trigger", core::Value(lastTrigger_)},
                      {"signalsEmitted", core::Value(lastRun_ ? lastRun_->signalsEmitted : 0)},
                      {"scopeKind", core::Value(lastRun_ ? lastRun_->scopeKind : "")},
                      {"scopeTargets", lastRun_ ? nullOrStringList(lastRun_->scopeTargets) : core::Value()}};
    core::List processes(runs_.begin(), runs_.end());
    return core::Value(core::Map{{"startedAt", core::Value(core::formatRfc3339Nano(s_.startedAt))},
                                 {"project", core::Value(s_.project)},
                                 {"watching", core::Value(s_.watching)},
                                 {"engine", core::Value(s_.engine)},
                                 {"analyzeExecutor", core::Value(s_.analyzeExecutor)},
                                 {"ipc", core::Value(s_.ipc)},
                                 {"analyzing", core::Value(analyzing_)},
                                 {"queued", core::Value(queued_)},
                                 {"lastRun", core::Value(std::move(lastRun))},
                                 {"runs", runStatsValue(stats_)},
                                 {"droppedEvents", core::Value(droppedEvents_)},
                                 {"analysisProcesses", core::Value(std::move(processes))},
                                 {"capabilities", capabilities(s_.ipc, methods_)}});
}

// A null member counts as absent, but one of the wrong type makes the whole result 0. Both places
// are checked before choosing, so three top-level scenes beside a "story" that is not an object
// still give 0.
std::int64_t loadStorySceneTotal(const std::string& storyPath) {
    auto text = core::readFile(storyPath);
    if (!text) return 0;
    auto v = parseJsonValue(*text);
    if (!v || !v->asMap()) return 0;
    const core::Map& m = *v->asMap();
    std::int64_t top = 0, nested = 0;
    if (auto it = m.find("scenes"); it != m.end() && !it->second.isNull()) {
        if (!it->second.asList()) return 0;
        top = std::int64_t(it->second.asList()->size());
    }
    if (auto it = m.find("story"); it != m.end() && !it->second.isNull()) {
        const core::Map* story = it->second.asMap();
        if (!story) return 0;
        if (auto s = story->find("scenes"); s != story->end() && !s->second.isNull()) {
            if (!s->second.asList()) return 0;
            nested = std::int64_t(s->second.asList()->size());
        }
    }
    // With 3 top-level and 4 nested scenes the result is 3; with an empty top-level array it is 4.
    return top > 0 ? top : nested;
}

}  // namespace oru::daemon
