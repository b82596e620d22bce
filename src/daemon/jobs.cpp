// The three job kinds of the queue: analysis, parse and ingest, each one run
// of the outside tool, with their events and the analysis statistics.
#include <algorithm>

#include "core/fs.h"
#include "daemon/json_value.h"
#include "daemon/server.h"
#include "tools/executor.h"
#include "tools/params.h"

namespace oru::daemon {

namespace {

// Job parameters that are echoed in the analysis events. Other parameters of a job still reach the
// tool but stay out of those payloads.
constexpr std::string_view kEntityParamKeys[] = {"sceneId", "characterId", "locationId", "entityId"};
// Compared with the line length plus one, so the longest line that still goes out as a log event
// has 65535 bytes.
constexpr std::size_t kMaxStderrLine = 65536;

// Copies the listed entries into an event payload, but only those that are non-empty strings: a
// missing key, an empty string or a value of another type adds nothing. An entry already in the
// payload under the same key would be overwritten, so the payloads' own keys must stay distinct
// from the list.
void mergeEntityParams(core::Map& payload, const std::optional<core::Map>& params) {
    if (!params) return;
    for (auto key : kEntityParamKeys) {
        auto it = params->find(key);
        if (it == params->end()) continue;
        const std::string* s = it->second.asString();
        if (s && !s->empty()) payload[std::string(key)] = it->second;
    }
}

// Copies the named members with whatever type they have, null included. A key the tool did not
// report is left out of the event instead of being sent as a default, and without an output object
// nothing is added.
void mergeJsonMetrics(core::Map& dst, const std::optional<core::Value>& src, std::initializer_list<const char*> keys) {
    if (!src || !src->asMap()) return;
    for (const char* k : keys)
        if (auto it = src->asMap()->find(k); it != src->asMap()->end()) dst[k] = it->second;
}

// The pointer leads into `job`, so it must not outlive it; null means that the job came without
// parameters.
const core::Map* paramsOf(const Job& job) { return job.params ? &*job.params : nullptr; }

// One run of the tool for a parse or ingest job: the exit code and the output
// object, or the error that ends the job (not startable, cancelled, output
// that is not JSON).
void runToolJob(const tools::ZarnoToolsExecutor& exec, const tools::CommandParams& c,
                const std::shared_ptr<core::Context>& jobCtx, JobResult& r, std::optional<core::Error>& runErr,
                std::optional<core::Value>& output) {
    // The order of the checks matters: cancellation is looked at before the run's own error, so an
    // error that comes with a cancelled run is reported as the cancellation. A non-zero exit code
    // is not an error here; it is passed on as the result of a run that took place.
    auto run = exec.Execute(jobCtx, c);
    if (!run.result) {
        runErr = run.error;
    } else if (jobCtx->done()) {
        r.exitCode = 130;
        runErr = core::Error("context canceled", core::kCanceled);
    } else if (run.error) {
        runErr = run.error;
    } else {
        r.exitCode = run.result->exitCode;
        // Output that parsed to something other than an object is dropped without an error: the
        // exit code stands and the completed event just lacks the metrics.
        if (run.result->jsonData && run.result->jsonData->asMap()) output = std::move(run.result->jsonData);
    }
}

// Decodes the tool's summary object; false when stdout is not such an object.
bool decodeSummary(const core::Value& v, AnalyzeSummary& s) {
    const core::Map* m = v.asMap();
    // A JSON null counts as a summary without fields, so the caller's defaults stay.
    if (!m) return v.isNull();
    // Filled as a copy and moved into `s` only at the end, so a field of the wrong type halfway
    // through leaves the caller's defaults whole.
    AnalyzeSummary out = s;
    for (const auto& [k, x] : *m) {
        // A null member reads like a missing one: {"scopeKind":null} keeps the default "project".
        if (x.isNull()) continue;
        if (k == "signalsEmitted") {
            if (auto i = x.asInt()) out.signalsEmitted = *i;
            else return false;
        } else if (k == "scopeKind") {
            if (!x.asString()) return false;
            out.scopeKind = *x.asString();
        } else if (k == "scopeTargets") {
            const core::List* l = x.asList();
            if (!l) return false;
            // The default holds the project path; without clearing it the reported targets would
            // be added to it instead of replacing it.
            out.scopeTargets.clear();
            for (const auto& t : *l) {
                if (!t.asString()) return false;
                out.scopeTargets.push_back(*t.asString());
            }
        } else if (k == "stderr") {
            if (!x.asString()) return false;
            out.stderrText = *x.asString();
        }
    }
    s = std::move(out);
    return true;
}

}  // namespace

// Gives a summary for whatever the tool printed and never fails. It starts from defaults (no
// signals, project scope, the trimmed error output) and overwrites what it can read, so text that
// is not JSON yields the defaults alone.
AnalyzeSummary parseAnalyzeSummary(const std::string& out, const std::string& projectPath, const std::string& err) {
    AnalyzeSummary s{0, "project", {projectPath}, std::string(core::trimSpace(err))};
    auto v = parseJsonValue(out);
    if (v && decodeSummary(*v, s)) {
        if (v->asMap()) {
            // An explicit empty list has cleared the default target, so it is put back:
            // {"signalsEmitted":3,"scopeTargets":[]} gives 3 signals for scope "project" with the
            // project path as its one target.
            if (s.scopeTargets.empty()) s.scopeTargets = {projectPath};
            if (core::trimSpace(s.scopeKind).empty()) s.scopeKind = "project";
        }
        return s;
    }
    if (!v) return s;
    // An envelope {"data":{"scope":{"kind":...}}}.
    if (const core::Map* m = v->asMap()) {
        auto data = m->find("data");
        if (data != m->end() && data->second.asMap()) {
            auto scope = data->second.asMap()->find("scope");
            if (scope != data->second.asMap()->end() && scope->second.asMap()) {
                auto kind = scope->second.asMap()->find("kind");
                if (kind != scope->second.asMap()->end() && kind->second.asString() &&
                    !core::trimSpace(*kind->second.asString()).empty())
                    s.scopeKind = *kind->second.asString();
            }
        }
    }
    // A batch array of objects with "scene_id".
    if (const core::List* l = v->asList()) {
        // One item that is not an object disqualifies the whole array, while an object without a
        // usable id is only skipped. So [{"scene_id":"s1"},{"x":1},{"scene_id":"s2"}] gives scope
        // "scene" with s1 and s2, but [{"scene_id":"s1"},5] keeps the project defaults. The signal
        // count stays 0 in both cases.
        std::vector<std::string> ids;
        bool allObjects = true;
        for (const auto& item : *l) {
            const core::Map* o = item.asMap();
            if (!o) {
                allObjects = false;
                break;
            }
            auto it = o->find("scene_id");
            if (it != o->end() && it->second.asString() && !core::trimSpace(*it->second.asString()).empty())
                ids.push_back(*it->second.asString());
        }
        if (allObjects && !ids.empty()) {
            s.scopeKind = "scene";
            s.scopeTargets = std::move(ids);
        }
    }
    return s;
}

// Dispatches on the job type, where an empty type means an analysis. An unknown type starts
// nothing and emits no event: only the result, with exit code 3 and an error, tells of it.
JobResult Daemon::processJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
    if (job.type.empty() || job.type == "analyze") return processAnalyzeJob(job, jobCtx);
    if (job.type == "parse") return processParseJob(job, jobCtx);
    if (job.type == "ingest") return processIngestJob(job, jobCtx);
    if (job.type == "follow") return processFollowJob(job, jobCtx);
    JobResult r;
    r.exitCode = 3;
    r.err = core::Error("unsupported job type '" + job.type + "'");
    return r;
}

// Settles the exit code once a run is over. Without `runErr` the result passes through unchanged,
// whatever the tool's exit code. With one, the job ends either as cancelled (130, no daemon error)
// or as a failed invocation (3, with a daemon error). The error itself is not stored in the
// result; the parse and ingest jobs do that after the call.
JobResult Daemon::classifyJobError(JobResult r, const std::optional<core::Error>& runErr,
                                   const std::shared_ptr<core::Context>& jobCtx, std::string_view label) {
    if (!runErr) return r;
    // The context is asked too, because a run can fail with some other error while its job is
    // being cancelled; that also counts as cancelled.
    if (runErr->is(core::kCanceled) || jobCtx->done()) {
        r.exitCode = 130;
        r.canceled = true;
        return r;
    }
    emitDaemonError(std::string(label) + " invocation failed: " + runErr->message());
    r.exitCode = 3;
    return r;
}

JobResult Daemon::processAnalyzeJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
    // Stays set until the run is over. No branch below returns early, so the flag is cleared and a
    // result event follows the started event even when the command could not be built.
    state_.SetAnalyzing(true);
    core::Map started{{"trigger", core::Value(job.trigger)}, {"engine", core::Value(flags_.engine)}};
    mergeEntityParams(started, job.params);
    emit("oru.analysis.started", core::Value(std::move(started)));

    auto logFn = [&](std::string_view line) {
        core::Map p{{"message", core::Value(line)}, {"trigger", core::Value(job.trigger)}};
        mergeEntityParams(p, job.params);
        emit("oru.analysis.log", core::Value(std::move(p)));
    };

    JobResult r;
    std::optional<core::Error> runErr;
    static const core::Map kNoParams;
    const core::Map* params = paramsOf(job);
    auto args = tools::BuildBotAnalyzeCommand(projectPath_, params ? *params : kNoParams);
    if (!args) {
        runErr = args.error();
    } else {
        // Clients see the masked form of the command line, not the raw arguments.
        logFn("exec: " + tools::MaskedCommandLine(toolPath_, *args));
        // Lines are forwarded until one does not fit; the rest is still read
        // (and kept in the collected text) so the tool never blocks.
        bool forwarding = true;
        tools::ExecuteOptions opts;
        // With the limit of 65536, a line of 65535 bytes is still sent and one of 65536 is not.
        // From then on later lines are held back as well, even short ones. The callback refers to
        // locals of this method, which outlive the Run call below.
        opts.onStderrLine = [&](std::string_view line) {
            if (!forwarding) return;
            if (line.size() + 1 > kMaxStderrLine) {
                forwarding = false;
                return;
            }
            logFn(line);
        };
        // Standard output is the summary, decoded here (it may also be an
        // envelope or a batch array), so the executor leaves it as text.
        auto run = tools_->Run(jobCtx, *args, false, opts);
        if (!run.result) {
            // A start failure is reported as the cause itself ("analysis
            // invocation failed: <cause>"), without the executor's own prefix.
            constexpr std::string_view kPrefix = "failed to execute command: ";
            const std::string& text = run.error->message();
            // The error code is carried over with the shortened text, since classifyJobError tells
            // a cancellation by it.
            runErr = text.starts_with(kPrefix) ? core::Error(text.substr(kPrefix.size()), run.error->code())
                                               : *run.error;
        } else if (jobCtx->done()) {
            r.exitCode = 130;
            // Keeps what the tool wrote before it was stopped, so the failed event can show that
            // text instead of the general cancellation message.
            r.summary = AnalyzeSummary{0, "project", {}, std::string(core::trimSpace(run.result->err))};
            runErr = core::Error("context canceled", core::kCanceled);
        } else if (run.error) {
            // The tool ran but its output outgrew the cap.
            runErr = run.error;
        } else {
            r.exitCode = run.result->exitCode;
            r.summary = parseAnalyzeSummary(run.result->out, projectPath_, run.result->err);
        }
    }
    // The order from here on is fixed: the exit code must be final before it is counted, and
    // recordRunStats fills in a missing summary. The result event goes out last, when the state
    // already shows the new statistics and no running analysis.
    state_.SetAnalyzing(false);
    r = classifyJobError(std::move(r), runErr, jobCtx, "analysis");
    recordRunStats(r, job.trigger);
    emitAnalysisResult(r, job);
    return r;
}

// Counts a run in the total and in exactly one of the three classes: exit code 0, exit code 4
// (partial) or the rest, which includes cancelled runs with their 130. The figures are copied
// under the lock and handed to the state after it is released, so `statsMu_` is not held during
// that call.
void Daemon::recordRunStats(JobResult& r, const std::string& trigger) {
    RunStats copy;
    {
        std::lock_guard lock(statsMu_);
        ++stats_.total;
        if (r.exitCode == 0) ++stats_.succeeded;
        else if (r.exitCode == 4) ++stats_.partial;
        else ++stats_.failed;
        copy = stats_;
    }
    // Runs that ended in an error may carry no summary; the dereference below needs one.
    if (!r.summary) r.summary = AnalyzeSummary{};
    state_.SetStats(copy, trigger, *r.summary);
}

void Daemon::emitAnalysisResult(const JobResult& r, const Job& job) {
    const AnalyzeSummary s = r.summary ? *r.summary : AnalyzeSummary{};
    core::Map p{{"trigger", core::Value(job.trigger)},
                {"exitCode", core::Value(r.exitCode)},
                {"signalsEmitted", core::Value(s.signalsEmitted)},
                {"scopeKind", core::Value(s.scopeKind)},
                {"scopeTargets", nullOrStringList(s.scopeTargets)},
                {"canceled", core::Value(r.canceled)}};
    mergeEntityParams(p, job.params);
    // A partial run (4) is reported as completed; clients tell it from a full success by
    // `exitCode`.
    if (r.exitCode == 0 || r.exitCode == 4) {
        emit("oru.analysis.completed", core::Value(std::move(p)));
    } else {
        std::string error = s.stderrText;
        // The tool's own error output comes first. Without any, a run that ended with 3 reads
        // "analysis failed with exit code 3".
        if (error.empty()) error = r.canceled ? "analysis was cancelled" : "analysis failed with exit code " + std::to_string(r.exitCode);
        p["error"] = core::Value(error);
        emit("oru.analysis.failed", core::Value(std::move(p)));
    }
    // Besides the event, the error output is repeated on the daemon's error stream, for completed
    // runs too, unless the format is JSON or the daemon is quiet.
    if (!s.stderrText.empty() && global_.format != "json" && !global_.quiet && global_.err) {
        std::string text = s.stderrText + "\n";
        std::fwrite(text.data(), 1, text.size(), global_.err);
    }
}

JobResult Daemon::processParseJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
    const core::Map* params = paramsOf(job);
    // Only labels the events; the command below is always the parser's "parse".
    const std::string operation = tools::stringParam(params, "operation", "parse");
    emit("oru.parser.started", core::Value(core::Map{{"trigger", core::Value(job.trigger)},
                                                     {"operation", core::Value(operation)}}));
    JobResult r;
    std::optional<core::Error> runErr;
    std::optional<core::Value> output;
    const std::string inputFile = tools::stringParam(params, "inputFile", "");
    if (inputFile.empty()) {
        // No tool is started, but the job takes the common way out: normally exit code 3, a daemon
        // error and a completed event.
        runErr = core::Error("missing required param 'inputFile' for parse", kErrInvalidParams);
    } else {
        tools::CommandParams c;
        c.subcommand = "parser";
        c.operation = "parse";
        c.projectPath = projectPath_;
        c.args = {inputFile};
        c.jsonOutput = true;
        if (auto f = tools::stringParam(params, "format"); !f.empty()) c.options.insert_or_assign("format", core::Value(f));
        // Zero means not given, so a threshold of 0 or below is left out of the command.
        if (double t = tools::floatParam(params, "threshold", 0); t > 0)
            c.options.insert_or_assign("threshold", core::Value(t));
        if (tools::boolParam(params, "noConsolidate", false)) c.options.insert_or_assign("no-consolidate", core::Value(true));
        runToolJob(*tools_, c, jobCtx, r, runErr, output);
    }
    r = classifyJobError(std::move(r), runErr, jobCtx, "parse");
    // processFollowJob checks this field, and classifyJobError does not set it.
    if (runErr) r.err = runErr;
    core::Map p{{"trigger", core::Value(job.trigger)},
                {"exitCode", core::Value(r.exitCode)},
                {"canceled", core::Value(r.canceled)},
                {"operation", core::Value(operation)}};
    mergeJsonMetrics(p, output, {"storyId", "title", "sceneCount", "characterCount", "locationCount", "segmentCount"});
    // Sent for failed and cancelled jobs as well, so a receiver has to look at `exitCode` and
    // `canceled`.
    emit("oru.parser.completed", core::Value(std::move(p)));
    return r;
}

// Works on the whole project and reads none of the job's parameters; otherwise it runs the same
// steps as a parse job.
JobResult Daemon::processIngestJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
    emit("oru.graph.ingest.started", core::Value(core::Map{{"trigger", core::Value(job.trigger)}}));
    JobResult r;
    std::optional<core::Error> runErr;
    std::optional<core::Value> output;
    tools::CommandParams c;
    c.subcommand = "graph";
    c.operation = "ingest";
    c.projectPath = projectPath_;
    c.jsonOutput = true;
    runToolJob(*tools_, c, jobCtx, r, runErr, output);
    r = classifyJobError(std::move(r), runErr, jobCtx, "ingest");
    if (runErr) r.err = runErr;
    core::Map p{{"trigger", core::Value(job.trigger)},
                {"exitCode", core::Value(r.exitCode)},
                {"canceled", core::Value(r.canceled)}};
    mergeJsonMetrics(p, output, {"nodesCreated", "edgesCreated", "durationMs"});
    emit("oru.graph.ingest.completed", core::Value(std::move(p)));
    return r;
}

// Parses the followed script and then analyses the project, by calling the two ordinary job
// methods, so clients get the events of both under the same trigger.
JobResult Daemon::processFollowJob(const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
    const Job parse{"parse", job.trigger, core::Map{{"inputFile", core::Value(scriptPath_)}}, nullptr};
    // begin and end enclose just the parse; end has to come before the early return below, or a
    // failed parse would leave the pair open.
    ownReplaces_->begin();
    JobResult parsed = processParseJob(parse, jobCtx);
    ownReplaces_->end();
    // A script that does not parse leaves the story as it was: analysing it
    // again would only repeat the last findings.
    if (parsed.exitCode != 0 || parsed.err || parsed.canceled) return parsed;
    const Job analyze{"analyze", job.trigger, std::nullopt, nullptr};
    return processAnalyzeJob(analyze, jobCtx);
}

}  // namespace oru::daemon
