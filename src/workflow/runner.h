// Running a workflow from start to finish.
//
// A Runner seeds the blackboard from RunParams, steps the engine (each step
// bounded by `stepTimeout`, a run by `maxSteps`) with the AnalysisAgent over a
// NodeExecutor, turns step results into RunEvents for the caller, journals
// every blackboard entry of the run (child workflows and return mappings
// included) to `<persistDir>/<workflowId>-<ms>.ndjson`, and returns a RunResult.
// The run loop never returns an error value: every outcome is a RunResult plus
// one final event ("oru.analysis.completed" / "failed" / "cancelled").
//
// Values leave a run sanitised: byte strings as "[N bytes]", credential keys
// dropped, NaN and infinities as null (workflow/values.h).
//
// Threading: Run executes on the caller's thread and emits events synchronously
// from it; nothing is shared between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/fd.h"
#include "core/value.h"
#include "plexa/engine.h"
#include "workflow/node_executor.h"

namespace workflow {

struct RunParams {
    std::string projectPath;
    std::string workflowId;
    std::string provider;
    std::string model;
    std::string taskType;
    bool force = false;
    std::string trigger;  // "workflow" when empty
    std::string entityId;
    std::string scope;
    std::string voiceProfileId;
    std::string elementId;
    std::string sceneId;
    std::string dialogueText;
    // What a table read leaves unread ("noHeadings", "noTransitions",
    // "noCentered", "noLyrics"): seeded as no_headings ... no_lyrics when set.
    bool noHeadings = false, noTransitions = false, noCentered = false, noLyrics = false;

    // The seed writes: one per member of the field list below that has a
    // blackboard key, in list order; project_path always, the others when set.
    std::vector<plexa::BlackboardWrite> SeedWrites() const;
};

// One member of RunParams: its key in a request and the blackboard key the run
// seeds it under ("" = not seeded). `M` is the member (a text or a flag).
template <auto M>
struct RunParamsField {
    static constexpr auto member = M;
    std::string_view key;
    std::string_view seedKey;
};

// The members of RunParams, once: the daemon decodes a request with this list
// and the runner seeds the blackboard from it, so a new member is one line.
inline constexpr auto kRunParamsFields = std::tuple{
    RunParamsField<&RunParams::projectPath>{"projectPath", "project_path"},
    RunParamsField<&RunParams::workflowId>{"workflowId", "workflow_id"},
    RunParamsField<&RunParams::provider>{"provider", "provider"},
    RunParamsField<&RunParams::model>{"model", "model"},
    RunParamsField<&RunParams::taskType>{"taskType", "task_type"},
    RunParamsField<&RunParams::force>{"force", "force"},
    RunParamsField<&RunParams::trigger>{"trigger", ""},
    RunParamsField<&RunParams::entityId>{"entityId", "entity_id"},
    RunParamsField<&RunParams::scope>{"scope", "batch_scope"},
    RunParamsField<&RunParams::voiceProfileId>{"voiceProfileId", "voice_profile_id"},
    RunParamsField<&RunParams::elementId>{"elementId", "element_id"},
    RunParamsField<&RunParams::sceneId>{"sceneId", "scene_id"},
    RunParamsField<&RunParams::dialogueText>{"dialogueText", "audition_text"},
    RunParamsField<&RunParams::noHeadings>{"noHeadings", "no_headings"},
    RunParamsField<&RunParams::noTransitions>{"noTransitions", "no_transitions"},
    RunParamsField<&RunParams::noCentered>{"noCentered", "no_centered"},
    RunParamsField<&RunParams::noLyrics>{"noLyrics", "no_lyrics"},
};

// Calls `f` with each field of kRunParamsFields in list order.
template <typename F>
constexpr void forEachRunParamsField(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, kRunParamsFields);
}

struct RunEvent {
    std::string topic;    // "topic"
    core::Map payload;    // "payload"
};
using EventFunc = std::function<void(const RunEvent&)>;

struct RunResult {
    std::string status;  // "completed", "failed", "cancelled"
    std::string nodeId;
    std::string error;
    std::optional<core::Map> blackboard;  // on completion and on a failure the agent reported
};

// The run's final blackboard as a map: every visible key with the value
// `Get` reads (an inner scope wins over its parents), sanitised; credential
// keys left out.
core::Map blackboardToMap(const plexa::BlackboardReader& reader);

// "processed <label>: <entity> (<status>)" -> entity and "completed"/"failed"/word.
struct BatchProgress {
    std::string entityId;
    std::string status;
};
std::optional<BatchProgress> extractBatchProgress(std::string_view reason);

// The run journal: one JSON line per blackboard entry. Each journal id gets
// its own file, created exclusively (an existing name gets "-1", "-2", ...
// appended); credential keys are never written.
// The file stays open for the journal's life (one write per call): nobody else
// writes to it, since it was created exclusively.
class Persister {
public:
    explicit Persister(std::string dir) : dir_(std::move(dir)) {}
    ~Persister();
    Persister(const Persister&) = delete;
    Persister& operator=(const Persister&) = delete;
    core::Status Persist(const std::string& journalId, const std::vector<plexa::BlackboardEntry>& entries);
    // The final line: key "_oru_terminal", the outcome as value, an empty source.
    core::Status PersistTerminal(const std::string& journalId, std::string_view outcome);
    // The file the journal id writes to (chosen at its first write).
    std::string SessionFilePath(const std::string& journalId) const;

    // Persist in two halves, for callers that collect a step's entries as they
    // are written and write them at the end of the step: Encode appends the
    // lines of `entries` to `out` (no allocation once the buffers have grown),
    // WriteLines writes them in one call.
    void Encode(const std::vector<plexa::BlackboardEntry>& entries, std::string& out);
    core::Status WriteLines(const std::string& journalId, std::string_view lines);

private:
    core::Status write(const std::string& journalId, std::string_view lines);
    // The "ts" text of the current second (formatted once per second, with
    // the line's opening up to the key in linePrefix_).
    const std::string& timestamp();
    // ',"source":{...}' for `s` (encoded again only when the source changes).
    const std::string& sourceText(const plexa::BlackboardSource& s);
    std::string dir_;
    struct File {
        std::string path;
        core::UniqueFd fd;
    };
    std::map<std::string, File> files_;
    std::int64_t tsSecond_ = -1;
    std::string tsText_;
    std::string linePrefix_;
    plexa::BlackboardSource source_;
    bool sourceValid_ = false;
    std::string sourceText_;
};

// Called after a completed run with the run's context, its final map and its
// parameters (the storage notification).
using CompletionHook = std::function<void(const ContextPtr&, const core::Map&, const RunParams&)>;

class Runner {
public:
    Runner(std::string toolsPath, std::string persistDir);

    RunResult Run(const ContextPtr& ctx, const RunParams& params, const EventFunc& emit);
    RunResult RunWithAgent(const ContextPtr& ctx, const RunParams& params,
                           std::shared_ptr<plexa::DecisionAgent> agent, const EventFunc& emit);
    // A NodeExecutor configured for `params` (tools path, fallbacks, hooks).
    std::shared_ptr<NodeExecutor> MakeExecutor(const RunParams& params) const;

    std::shared_ptr<plexa::Registry> registry;
    std::string toolsPath;
    std::string persistDir;
    int maxSteps = 10000;
    std::chrono::milliseconds stepTimeout{300'000};
    // Applied to every executor this runner makes (media handlers, test settings).
    std::function<void(NodeExecutor&)> configureExecutor;
    // Defaults to the storage notification (fired in the background).
    CompletionHook onCompleted;
};

}  // namespace workflow
