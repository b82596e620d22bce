/*
 * Drives one workflow from its parameters to a final RunResult. `Run` builds an executor and an
 * agent and hands them to `RunWithAgent`, which seeds a plexa engine, steps it until it completes,
 * fails, is cancelled or runs out of steps, and reports progress through the event callback.
 * Meanwhile the engine's write events are encoded by the Persister into a buffer that is flushed
 * to an NDJSON journal after each step. Once the engine is initialised, the ways out of the run
 * pass through `terminal`, which flushes the buffer and then appends the closing line, so that
 * line ends the journal. Credential keys are left out of both the journal and the blackboard map
 * handed to callers.
 */
#include "workflow/runner.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_write.h"
#include "core/timeutil.h"
#include "workflow/agent.h"
#include "workflow/catalogue.h"
#include "workflow/completion.h"
#include "workflow/values.h"

namespace workflow {

using plexa::Value;

namespace {

// Limit in bytes for error text inside events. The RunResult keeps the full text.
constexpr std::size_t kMaxEventError = 8192;

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string errorText(std::string_view e) { return truncateDetail(e, kMaxEventError); }

// Replaces the value under an existing key in place, so the reused event payloads build a key
// string only the first time.
void setValue(core::Map& m, std::string_view key, Value v) {
    if (auto it = m.find(key); it != m.end()) it->second = std::move(v);
    else m.emplace(std::string(key), std::move(v));
}

// An absent value removes the key. Without that, a reused payload would still carry the value of
// an earlier step.
void setOrErase(core::Map& m, std::string_view key, std::optional<Value> v) {
    if (v) {
        setValue(m, key, std::move(*v));
    } else if (auto it = m.find(key); it != m.end()) {
        m.erase(it);
    }
}

}  // namespace

// ---- RunParams ----

std::vector<plexa::BlackboardWrite> RunParams::SeedWrites() const {
    std::vector<plexa::BlackboardWrite> w;
    // Written even when empty, unlike the texts below, where a missing key means that the
    // parameter was not given.
    w.push_back({"project_path", Value(projectPath)});
    auto text = [&](const char* key, const std::string& v) {
        if (!v.empty()) w.push_back({key, Value(v)});
    };
    text("workflow_id", workflowId);
    text("provider", provider);
    text("model", model);
    text("task_type", taskType);
    if (force) w.push_back({"force", Value(true)});
    text("entity_id", entityId);
    // Some keys differ from their field names: `scope` becomes batch_scope here and `dialogueText`
    // becomes audition_text below.
    text("batch_scope", scope);
    text("voice_profile_id", voiceProfileId);
    text("element_id", elementId);
    text("scene_id", sceneId);
    text("audition_text", dialogueText);
    // The flags are negative and the keys positive, so noHeadings writes read_headings = false.
    // Without the flag no key is written, and the default is left to whoever reads it.
    if (noHeadings) w.push_back({"read_headings", Value(false)});
    if (noTransitions) w.push_back({"read_transitions", Value(false)});
    if (noCentered) w.push_back({"read_centered", Value(false)});
    if (noLyrics) w.push_back({"read_lyrics", Value(false)});
    return w;
}

// ---- results ----

core::Map blackboardToMap(const plexa::BlackboardReader& reader) {
    core::Map out;
    for (const auto& key : reader.Keys()) {
        // Credential keys are dropped entirely; the remaining values pass through Sanitize, so the
        // map can go into events and results.
        if (IsCredentialKey(key)) continue;
        if (auto v = reader.Get(key)) out.emplace(key, Sanitize(*v));
    }
    return out;
}

// Reads a reason such as "processed 2/5: s2 (ok)" into entity "s2" with status "completed". The
// text between "processed " and the first ": " is not checked. A reason of another shape gives
// nullopt, which the caller treats as no entity to report.
std::optional<BatchProgress> extractBatchProgress(std::string_view reason) {
    if (!reason.starts_with("processed ")) return std::nullopt;
    auto sep = reason.find(": ");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view rest = reason.substr(sep + 2);
    // Searching from the end lets an id contain parentheses: "a(b) (error)" gives id "a(b)" and
    // status "failed".
    auto open = rest.rfind('(');
    auto close = rest.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
    BatchProgress p;
    p.entityId = std::string(core::trimSpace(rest.substr(0, open)));
    std::string status(rest.substr(open + 1, close - open - 1));
    // "ok" and "error" are translated; another word is passed on unchanged.
    p.status = status == "ok" ? "completed" : status == "error" ? "failed" : status;
    return p;
}

// ---- Persister ----

Persister::~Persister() = default;  // each journal's descriptor closes with its File

std::string Persister::SessionFilePath(const std::string& journalId) const {
    auto it = files_.find(journalId);
    // The real path is known only after the first write, since the name may have got a suffix.
    // Before that, this returns the plain name, which may turn out to be a different file.
    return it != files_.end() ? it->second.path : dir_ + "/" + journalId + ".ndjson";
}

core::Status Persister::write(const std::string& journalId, std::string_view lines) {
    auto it = files_.find(journalId);
    if (it == files_.end()) {
        if (auto made = core::makeDirs(dir_); !made) return made;
        // A journal never continues somebody else's file: the first write
        // creates it exclusively, under a suffixed name when the plain one exists.
        for (int n = 0;; ++n) {
            std::string path = dir_ + "/" + journalId + (n ? "-" + std::to_string(n) : "") + ".ndjson";
            int err = 0;
            // O_EXCL makes the check for an existing file and its creation one step, so two
            // processes picking the same name cannot both get it.
            auto opened = core::openForWrite(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644, &err);
            if (opened) {
                it = files_.emplace(journalId, File{path, std::move(*opened)}).first;
                break;
            }
            // Only "already exists" moves on to the next name: id.ndjson, id-1.ndjson, up to
            // id-1000.ndjson. Other errors, such as a full disk, would be the same under each name
            // and are returned at once.
            if (err != EEXIST || n >= 1000) return core::fail(opened.error());
        }
    }
    // One write per call, so a reader never sees half a batch of lines.
    std::string_view rest = lines;
    while (!rest.empty()) {
        ssize_t n = ::write(it->second.fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is reported as EIO; carrying on would loop forever without progress. A
        // short write is not an error: the loop goes on with the remaining bytes.
        if (n <= 0) return core::fail(core::errnoError("write", it->second.path, n < 0 ? errno : EIO));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

const std::string& Persister::timestamp() {
    const core::Time t = core::now();
    // Formats anew only when the second changes, in either direction. Text and line prefix are
    // rebuilt together, so both show the same time. The returned reference holds the new text
    // after a later call, so copy it if it must last.
    if (t.sec != tsSecond_) {
        tsSecond_ = t.sec;
        tsText_ = core::formatRfc3339(t);
        linePrefix_ = "{\"ts\":";
        core::appendJsonString(linePrefix_, tsText_);
        linePrefix_ += ",\"key\":";
    }
    return tsText_;
}

const std::string& Persister::sourceText(const plexa::BlackboardSource& s) {
    // Consecutive entries mostly share one source, so the last encoded text is kept.
    // `sourceValid_` is needed because a first source equal to the default `source_` would
    // otherwise match while `sourceText_` is still empty.
    if (!sourceValid_ || s.stackDepth != source_.stackDepth || s.nodeId != source_.nodeId ||
        s.workflowId != source_.workflowId) {
        source_ = s;
        sourceValid_ = true;
        core::JsonWriter w;
        w.beginObject();
        w.key("source");
        plexa::WriteSource(w, s);
        // ',"source":{...}' without the object around it.
        sourceText_ = ",";
        // The outer object is deliberately left open, so the buffer holds {"source":{...} with no
        // final brace. Skipping its first character leaves the member alone, and Encode closes the
        // line itself.
        sourceText_.append(w.str(), 1, std::string::npos);
    }
    return sourceText_;
}

namespace {

// Appends the sanitised value as the generic writer would write it: scalars
// directly, anything nested through the writer.
void appendSanitized(std::string& out, const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
    case K::Null: out += "null"; return;
    case K::Bool: out += *v.asBool() ? "true" : "false"; return;
    case K::Int:
    case K::Uint: {
        // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot
        // run out of room and its error code needs no check.
        char buf[24];
        auto r = v.kind() == K::Int ? std::to_chars(buf, buf + sizeof buf, *v.asInt())
                                    : std::to_chars(buf, buf + sizeof buf, *v.asUint());
        out.append(buf, r.ptr);
        return;
    }
    case K::Float:
        // JSON has no form for values such as NaN or infinity; when the float cannot be written,
        // null takes its place and the line stays valid.
        if (!core::appendJsonFloat(out, *v.toFloat())) out += "null";
        return;
    case K::String: core::appendJsonString(out, *v.asString()); return;
    default: {
        core::JsonWriter w;
        // Lends the caller's buffer to the writer, which appends to it directly, and takes it back
        // afterwards. No nested text is copied, but both swaps are needed: between them `out` does
        // not hold the line.
        w.str().swap(out);
        WriteSanitized(w, v);
        w.str().swap(out);
        return;
    }
    }
}

}  // namespace

// Each line: {"ts":<ts>,"key":<key>,"value":<value>,"source":{...}[,"originalTs":<ms>]}.
// The parts that repeat (the "ts" text of the second, the source of the
// step's writes) are encoded once and copied.
void Persister::Encode(const std::vector<plexa::BlackboardEntry>& entries, std::string& out) {
    // Appends to `out` without clearing it, so the entries of several write events can gather in
    // one buffer. Emptying it is up to the caller.
    if (entries.empty()) return;
    (void)timestamp();  // refreshes linePrefix_
    for (const auto& e : entries) {
        if (IsCredentialKey(e.key)) continue;
        out += linePrefix_;
        core::appendJsonString(out, e.key);
        out += ",\"value\":";
        appendSanitized(out, e.value);
        out += sourceText(e.source);
        // Zero means that the entry has no time of its own; the key is then omitted rather than
        // written as 0.
        if (e.timestamp != 0) {
            out += ",\"originalTs\":";
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, e.timestamp);
            out.append(buf, r.ptr);
        }
        out += "}\n";
    }
}

core::Status Persister::WriteLines(const std::string& journalId, std::string_view lines) {
    // Returns before `write`, so an empty batch does not create a journal file.
    if (lines.empty()) return {};
    return write(journalId, lines);
}

// Encodes and writes in one go, for callers that do not collect entries over a step.
core::Status Persister::Persist(const std::string& journalId, const std::vector<plexa::BlackboardEntry>& entries) {
    std::string lines;
    Encode(entries, lines);
    return WriteLines(journalId, lines);
}

// Writes one line with the key "_oru_terminal" and the outcome as its value, by which a reader can
// tell a finished journal from one that was cut off. It does not know about lines still buffered
// elsewhere, so the caller has to flush them first. If nothing was journaled before, this creates
// the file.
core::Status Persister::PersistTerminal(const std::string& journalId, std::string_view outcome) {
    core::JsonWriter w;
    w.beginObject();
    w.member("ts", timestamp());
    w.member("key", "_oru_terminal");
    w.member("value", outcome);
    w.key("source");
    plexa::WriteSource(w, plexa::BlackboardSource{});
    w.endObject();
    return write(journalId, w.take() + "\n");
}

// ---- Runner ----

Runner::Runner(std::string tp, std::string pd)
    : registry(NewCatalogueRegistry()), toolsPath(std::move(tp)), persistDir(std::move(pd)),
      onCompleted(DefaultCompletionHook()) {}

std::shared_ptr<NodeExecutor> Runner::MakeExecutor(const RunParams& params) const {
    auto ex = std::make_shared<NodeExecutor>(toolsPath);
    ex->Fallback = AgentConfig{params.projectPath, params.provider, params.force};
    // Runs after the defaults are set, so the hook can override them, `Fallback` included.
    if (configureExecutor) configureExecutor(*ex);
    return ex;
}

RunResult Runner::Run(const ContextPtr& ctx, const RunParams& params, const EventFunc& emit) {
    auto ex = MakeExecutor(params);
    ex->SetRunContext(ctx);
    if (emit) {
        const std::string trigger = params.trigger.empty() ? "workflow" : params.trigger;
        // Captures copies, because the executor keeps this callback for as long as it lives.
        // workflowId and trigger are assigned last and replace values of the same name coming from
        // the node.
        ex->progress = [emit, trigger, workflowId = params.workflowId](core::Map payload) {
            payload.insert_or_assign("workflowId", Value(workflowId));
            payload.insert_or_assign("trigger", Value(trigger));
            emit(RunEvent{"oru.analysis.progress", std::move(payload)});
        };
    }
    auto agent = std::make_shared<AnalysisAgent>(ex);
    // Copied from the executor, not from `params`, so changes made by `configureExecutor` reach
    // the agent too.
    agent->Config = ex->Fallback;
    return RunWithAgent(ctx, params, agent, emit);
}

RunResult Runner::RunWithAgent(const ContextPtr& ctxIn, const RunParams& params,
                               std::shared_ptr<plexa::DecisionAgent> agent, const EventFunc& emitFn) {
    const ContextPtr ctx = ctxIn ? ctxIn : core::Context::background();
    const std::string trigger = params.trigger.empty() ? "workflow" : params.trigger;
    // Payloads are built only when somebody listens (the per-step progress
    // events are guarded by `listening` at their call sites).
    const bool listening = static_cast<bool>(emitFn);
    auto emit = [&](std::string topic, core::Map payload) {
        if (!listening) return;
        payload.insert_or_assign("trigger", Value(trigger));
        emitFn(RunEvent{std::move(topic), std::move(payload)});
    };

    emit("oru.analysis.started", {{"workflowId", Value(params.workflowId)}, {"engine", Value("plexa")}});

    auto engine = plexa::NewEngine(registry, std::move(agent));
    auto init = engine->Init(params.workflowId, plexa::InitOptions{params.SeedWrites()});
    if (!init) {
        emit("oru.analysis.failed", {{"error", Value(errorText("init workflow: " + init.error().message()))}});
        // Nothing is journaled yet at this point, so this exit writes no terminal line. The
        // event's text has the "init workflow: " prefix, the result's does not.
        return RunResult{"failed", "", init.error().message(), std::nullopt};
    }

    // The journal follows the engine's write events: every entry of every
    // scope once, return mappings included; the seed (written by Init) is not
    // journaled. Entries are encoded as they are written, into one buffer that
    // is reused from step to step, and written with one call after each step
    // (a crash loses at most the step in progress).
    std::optional<Persister> persister;
    if (!persistDir.empty()) persister.emplace(persistDir);
    // Two runs of one workflow get separate journals through the start time. If they start in the
    // same millisecond, the suffix added in Persister::write still keeps them apart.
    const std::string journalId = params.workflowId + "-" + std::to_string(nowMillis());
    std::string pending;
    if (persister) {
        engine->On(plexa::EventType::BlackboardWrite,
                   [&pending, &persister](const plexa::Event& e) { persister->Encode(e.entries, pending); });
    }
    auto flush = [&] {
        // Journal errors are ignored on purpose: a failing disk does not end the run. The buffer
        // is cleared either way, so a failed batch is dropped, not retried with the next one.
        if (persister && !pending.empty()) (void)persister->WriteLines(journalId, pending);
        pending.clear();
    };
    auto terminal = [&](std::string_view outcome) {
        // The flush must come first, or entries of the last step would follow the line that marks
        // the end.
        flush();
        if (persister) (void)persister->PersistTerminal(journalId, outcome);
    };
    auto cancelled = [&]() {
        emit("oru.analysis.cancelled", {{"reason", Value("context cancelled")}});
        terminal("cancelled");
        return RunResult{"cancelled", "", "context cancelled", std::nullopt};
    };
    // The event gets the shortened error and the result the full one. `extra` adds members to the
    // event, and `bb` is the blackboard snapshot where the caller has one to give.
    auto failed = [&](std::string error, core::Map extra, std::optional<core::Map> bb) {
        extra.insert_or_assign("error", Value(errorText(error)));
        emit("oru.analysis.failed", std::move(extra));
        terminal("failed");
        return RunResult{"failed", "", std::move(error), std::move(bb)};
    };
    // The progress events of the steps keep their keys from step to step: one
    // event of each kind serves the whole run, its values replaced in place
    // (a listener sees each as a reference valid for its call, like any event).
    RunEvent stepEvent{"oru.analysis.progress",
                       {{"nodeId", Value("")}, {"status", Value("")}, {"trigger", Value(trigger)},
                        {"workflowId", Value(params.workflowId)}}};
    RunEvent suspendEvent{"oru.analysis.progress",
                          {{"nodeId", Value("")}, {"reason", Value("")}, {"trigger", Value(trigger)},
                           {"workflowId", Value(params.workflowId)}}};
    // Suspended steps count as well, so an agent that keeps suspending without progress still
    // reaches the limit.
    for (int step = 0; step < maxSteps; ++step) {
        if (ctx->done()) return cancelled();
        core::Result<plexa::StepResult> r = core::fail(std::string());
        {
            // Derived from the run's context, so cancelling the run also ends the step in
            // progress, while a step timeout leaves `ctx` itself untouched. That difference is
            // what the `ctx->done()` checks rely on.
            auto stepCtx = ctx->withTimeout(stepTimeout);
            r = engine->Step(stepCtx);
            stepCtx->cancel();  // release it at once
        }
        if (!r) return failed(r.error().message(), {}, std::nullopt);
        flush();
        const plexa::StepResult& res = *r;
        // A step cut short by cancellation ends the run as cancelled, whatever
        // the agent made of the interrupted work.
        if (ctx->done() && res.status != plexa::StepStatus::Completed) return cancelled();

        switch (res.status) {
        case plexa::StepStatus::Advanced:
        case plexa::StepStatus::Invoked:
        case plexa::StepStatus::Popped:
            if (listening) {
                core::Map& m = stepEvent.payload;
                // A step result may come without a node; the id is then sent as an empty string,
                // not left over from the previous step.
                setValue(m, "nodeId", res.node ? Value(res.node->id) : Value(std::string()));
                setValue(m, "status", Value(plexa::ToString(res.status)));
                emitFn(stepEvent);
            }
            continue;
        case plexa::StepStatus::Completed: {
            // One sanitised snapshot serves the event, the completion hook and the result. It is
            // copied into the event and moved only in the return, after its last other use.
            core::Map bb = blackboardToMap(*engine->Blackboard());
            emit("oru.analysis.completed", {{"workflowId", Value(params.workflowId)},
                                            {"exitCode", Value(0)},
                                            {"blackboard", Value(bb)}});
            terminal("completed");
            // Comes after the terminal line, so the journal is already finished when the hook
            // runs.
            if (onCompleted) onCompleted(ctx, bb, params);
            return RunResult{"completed", "", "", std::move(bb)};
        }
        case plexa::StepStatus::Suspended: break;
        }

        const std::string& reason = res.reason;
        if (reason.starts_with("fatal:")) {
            // Drops the six characters of "fatal:", so "fatal:disk full" is reported as "disk
            // full".
            std::string rest = reason.substr(6);
            return failed(rest, {{"workflowId", Value(params.workflowId)}},
                          blackboardToMap(*engine->Blackboard()));
        }
        if (reason.starts_with("review:")) {
            // A plain run cannot pause for a reviewer: stepping again would
            // only meet the same review node until the step limit.
            return failed("review required at " + engine->currentNodeId(),
                          {{"workflowId", Value(params.workflowId)}}, blackboardToMap(*engine->Blackboard()));
        }
        // A suspension without one of these prefixes does not end the run: the next pass steps the
        // engine again, and what follows only reports progress.
        if (!listening) continue;
        core::Map& m = suspendEvent.payload;
        setValue(m, "reason", Value(errorText(reason)));
        auto bb = engine->Blackboard();
        std::optional<Value> idx = bb->Get("batch_idx");
        std::optional<Value> total, scope;
        std::optional<BatchProgress> p;
        // Without a numeric batch_idx there is no batch, and the other batch values stay empty, so
        // their keys are erased below.
        if (idx && idx->toFloat()) {
            // Each value is checked on its own: an entity_count that is not a number drops "total"
            // but keeps "current" and the rest.
            if (total = bb->Get("entity_count"); total && !total->toFloat()) total.reset();
            if (scope = bb->Get("batch_scope"); scope && !scope->asString()) scope.reset();
            p = extractBatchProgress(reason);
        } else {
            idx.reset();
        }
        // The batch keys are there only when the blackboard has a batch position.
        setOrErase(m, "current", idx ? std::optional<Value>(Value(plexa::IntOf(*idx).value_or(0))) : std::nullopt);
        setOrErase(m, "total", total ? std::optional<Value>(Value(plexa::IntOf(*total).value_or(0))) : std::nullopt);
        setOrErase(m, "scope", std::move(scope));
        setOrErase(m, "entity_id", p ? std::optional<Value>(Value(std::move(p->entityId))) : std::nullopt);
        setOrErase(m, "entity_status", p ? std::optional<Value>(Value(std::move(p->status))) : std::nullopt);
        emitFn(suspendEvent);
    }
    // Reached only when the loop used up `maxSteps` without a step that ended the run.
    return failed("max steps exceeded", {}, std::nullopt);
}

}  // namespace workflow
