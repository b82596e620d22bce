// The event hub: events go to the subscribed clients and the daemon log, the
// daemon's own error records to standard output (or standard error), and the
// watcher's hooks turn file changes into events and analysis jobs.
#include <algorithm>
#include <cstdio>

#include "core/json_write.h"
#include "daemon/server.h"
#include "daemon/sys_util.h"

namespace oru::daemon {

// Sends a batch of one, so single events and bursts share the same encoding, filtering and
// logging.
void Daemon::emit(std::string_view topic, core::Value payload) {
    std::vector<std::pair<std::string, core::Value>> one;
    one.emplace_back(std::string(topic), std::move(payload));
    emitAll(std::move(one));
}

// Encodes each event once, then gives every live client the lines its filter accepts, in batch
// order. Without a listener the events still reach the log.
void Daemon::emitAll(std::vector<std::pair<std::string, core::Value>> events) {
    std::vector<std::shared_ptr<const std::string>> lines(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        // An event that cannot be encoded leaves a null entry, which keeps `lines` and `events` on
        // the same indexes. Clients skip it, but the log still records it.
        if (auto line = encodeEvent(events[i].first, events[i].second)) {
            line->push_back('\n');
            lines[i] = std::make_shared<const std::string>(std::move(*line));
        }
    }
    // The copied shared pointers keep each client object alive through the loop, even if the
    // listener drops it meanwhile.
    const std::vector<std::shared_ptr<Client>> clients =
        listener_ ? listener_->live() : std::vector<std::shared_ptr<Client>>{};
    std::vector<std::shared_ptr<const std::string>> mine;
    for (const auto& c : clients) {
        mine.clear();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (lines[i] && c->filter().Match(events[i].first)) mine.push_back(lines[i]);
        if (mine.empty()) continue;
        c->sendEvents(mine);
        // Only the standard-stream client drops events (a socket client past
        // its budget is cut off instead).
        if (auto n = c->takeDropped()) state_.AddDroppedEvents(n);
    }
    // Quiet mode silences only the log here; clients have already been served.
    if (!global_.quiet && log_)
        for (const auto& [topic, payload] : events) log_->Event(topic, renderValue(payload));
}

void Daemon::emitDaemonError(const std::string& message) {
    if (global_.format != "json") {
        writeErr(global_.err, "Error: " + message + "\n");
        return;
    }
    // For the message "disk full" the record is {"command":"daemon","errors":["disk
    // full"],"ok":false}.
    core::JsonWriter w;
    w.beginObject();
    w.member("command", "daemon");
    w.key("errors");
    w.beginArray();
    w.string(message);
    w.endArray();
    w.member("ok", false);
    w.endObject();
    std::string record = w.take();
    // With the standard-stream transport the record shares standard output
    // with the protocol, so it goes through the client's ordered queue.
    if (auto stdio = listener_ ? listener_->stdio() : nullptr) {
        stdio->sendRaw(std::move(record));
        return;
    }
    record.push_back('\n');
    // Held across write and flush, so records from threads that take this lock cannot mix on
    // standard output.
    std::lock_guard lock(outMu_);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

// Fills in the watcher's hooks, then blocks in run() on runCtx_. The hooks capture `this`, and the
// watcher is local, so it cannot outlive the daemon it calls.
void Daemon::eventLoop() {
    Watcher::Hooks hooks;
    hooks.snapshot = [this] { return snapshotFiles(watchPaths_); };
    hooks.onChanges = [this](const std::vector<std::string>& changed) { handleFileChanges(changed); };
    hooks.emit = [this](std::string_view topic, core::Value payload) { emit(topic, std::move(payload)); };
    hooks.enqueueAnalysis = [this] { enqueueJob("analyze", "file-change", std::nullopt, true, false); };
    // Tells the daemon's own writes from outside ones. The events file is judged by its states
    // before and after the change, any other path by its new state alone; with no ownReplaces_,
    // those paths all count as outside changes.
    hooks.ownChange = [this](const std::string& path, const FileState& prev, const FileState& curr) {
        if (path == eventsPath_) return ownAppends_->covers(prev, curr);
        return ownReplaces_ && ownReplaces_->covers(path, curr);
    };
    if (!scriptPath_.empty()) {
        hooks.followedScript = scriptPath_;
        hooks.enqueueFollow = [this] { enqueueJob("follow", "script-change", std::nullopt, true, false); };
    }
    Watcher w(systemClock(), flags_.poll, flags_.debounce, lastSnapshot_, std::move(hooks));
    w.run(*runCtx_);
    // Sent after run() has returned, so it follows the events the watcher raised during the run.
    emit("daemon.stopped",
         core::Value(core::Map{{"reason", core::Value("signal")}, {"runs", runStatsValue(currentStats())}}));
}

// Paths must match exactly as spelled. The story file goes first, so when both files change
// together the tracker has the new scene total before it processes the new events.
void Daemon::handleFileChanges(const std::vector<std::string>& changed) {
    auto has = [&](const std::string& p) { return std::find(changed.begin(), changed.end(), p) != changed.end(); };
    if (has(storyPath_)) handleStoryFileChanged();
    if (has(eventsPath_)) handleEventsFileChanged();
}

void Daemon::handleStoryFileChanged() {
    auto records = tracker_.SetTotalScenes(loadStorySceneTotal(storyPath_));
    if (records.empty()) return;
    // Stored before the events go out, so a client that reacts to one by asking for the state does
    // not find the older snapshots.
    state_.SetAnalysisProcesses(tracker_.Snapshots());
    for (auto& r : records) emit("oru.analysis.progress", std::move(r));
    emitActiveAnalysis();
}

void Daemon::emitActiveAnalysis() {
    auto active = tracker_.ActiveSnapshots();
    // The cast makes the count an Int value; a plain size_t would become a Uint.
    const auto count = std::int64_t(active.size());
    emit("oru.analysis.active", core::Value(core::Map{{"count", core::Value(count)},
                                                      {"active", core::Value(core::List(active.begin(), active.end()))}}));
}

// Relays the newly drained events as one batch. If two events arrive and only the second yields a
// progress record, the batch holds event, event, progress, active.
void Daemon::handleEventsFileChanged() {
    auto events = relay_.drainNew(eventsPath_);
    if (!events) {
        emitDaemonError("failed to relay events.jsonl updates: " + events.error().message());
        return;
    }
    // The whole burst is published at once, in the order the events would
    // have been raised one by one.
    std::vector<std::pair<std::string, core::Value>> out;
    for (const auto& e : *events) {
        out.emplace_back("oru.veld.event", buildVeldEventPayload(e));
        // Process changes the tracker, so the snapshots are taken inside the loop; taken after it,
        // every active entry would show the final state. Calling emitActiveAnalysis here would
        // publish at once, ahead of the events still waiting in `out`.
        if (auto record = tracker_.Process(e)) {
            state_.SetAnalysisProcesses(tracker_.Snapshots());
            out.emplace_back("oru.analysis.progress", std::move(*record));
            auto active = tracker_.ActiveSnapshots();
            const auto count = std::int64_t(active.size());
            out.emplace_back("oru.analysis.active",
                             core::Value(core::Map{{"count", core::Value(count)},
                                                   {"active", core::Value(core::List(active.begin(), active.end()))}}));
        }
    }
    emitAll(std::move(out));
}

}  // namespace oru::daemon
