// The parser and story-graph methods. Parsing and ingest are queue jobs;
// parser queries and graph queries or entity changes run the outside tool
// directly in the request, beside any queue job. Every method first checks
// that the request names the daemon's project.
#include "core/fs.h"
#include "core/json_parse.h"
#include "daemon/methods_state.h"
#include "daemon/server.h"
#include "tools/executor.h"

namespace oru::daemon {

namespace {

// The request's keys: strings when not empty, booleans when true, objects as present.
core::Map presentParams(const core::Map& record) {
    core::Map out;
    for (const auto& [k, v] : record) {
        if (const std::string* s = v.asString()) {
            if (!s->empty()) out[k] = v;
        } else if (auto b = v.asBool()) {
            if (*b) out[k] = v;
        } else if (auto i = v.asInt()) {
            if (*i > 0) out[k] = v;
        } else if (!v.isNull()) {
            out[k] = v;
        }
    }
    return out;
}

std::optional<IpcError> validateEntityData(const core::Map& record) {
    const core::Map* data = record.at("data").asMap();
    if (!data || data->empty())
        return ipcError("INVALID_PARAMS", "param 'data' is required", core::Map{{"param", core::Value("data")}});
    return std::nullopt;
}

const std::vector<FieldSpec> kParseFields = {
    {"projectPath", FieldKind::String, true}, {"inputFile", FieldKind::String, true}, {"trigger", FieldKind::String},
    {"format", FieldKind::String},           {"allowQueue", FieldKind::Bool},        {"wait", FieldKind::Bool},
    {"noConsolidate", FieldKind::Bool}};
const std::vector<FieldSpec> kQueryFields = {
    {"projectPath", FieldKind::String, true}, {"queryType", FieldKind::String, true}, {"sceneId", FieldKind::String},
    {"format", FieldKind::String},           {"sortBy", FieldKind::String},         {"limit", FieldKind::Int},
    {"offset", FieldKind::Int}};
const std::vector<FieldSpec> kIngestFields = {
    {"projectPath", FieldKind::String, true}, {"allowQueue", FieldKind::Bool}, {"wait", FieldKind::Bool}};
const std::vector<FieldSpec> kGraphQueryFields = {{"projectPath", FieldKind::String, true},
                                                  {"subcommand", FieldKind::String},
                                                  {"type", FieldKind::String},
                                                  {"sceneId", FieldKind::String}};
const std::vector<FieldSpec> kGraphWriteFields = {
    {"projectPath", FieldKind::String, true}, {"entityType", FieldKind::String, true}, {"data", FieldKind::Object}};
const std::vector<FieldSpec> kGraphUpdateFields = {{"projectPath", FieldKind::String, true},
                                                   {"entityType", FieldKind::String, true},
                                                   {"entityId", FieldKind::String, true},
                                                   {"data", FieldKind::Object}};
const std::vector<FieldSpec> kGraphDeleteFields = {{"projectPath", FieldKind::String, true},
                                                   {"entityType", FieldKind::String, true},
                                                   {"entityId", FieldKind::String, true}};

}  // namespace

core::Result<core::Value> Daemon::runGraphOperation(const std::string& operation, const core::Map& params) {
    if (operation == "query") {
        const std::string sub = stringParam(&params, "subcommand", "entities");
        if (sub != "entities" && sub != "scene" && sub != "relationships")
            return core::fail("unsupported graph query subcommand '" + sub + "'");
    }
    auto args = tools::BuildGraphCommand(projectPath_, operation, params);
    if (!args) return core::fail(core::Error::wrap("failed to build graph " + operation + " command", args.error()));
    tools::ExecuteResult run;
    {
        OwnAppends::Window own(ownAppends_.get());
        run = tools_->Run(runCtx_, *args, false);
    }
    if (!run.result) return core::fail(*run.error);
    if (run.error) return core::fail(*run.error);  // output past the cap
    if (operation != "query") return core::Value(core::Map{{"ok", core::Value(true)}});
    if (core::trimSpace(run.result->out).empty()) return core::Value(core::Map{{"data", core::Value()}});
    auto v = core::json::parseValue(run.result->out);
    if (!v) return core::fail(core::Error::wrap("failed to parse graph query output", v.error()));
    return core::Value(core::Map{{"data", std::move(*v)}});
}

void Daemon::registerGraphMethods() {
    registry_.add(Method{
        "oru.parser.parse", true, kParseFields, nullptr, [this](Client&, const core::Map& record) -> MethodResult {
            core::Map params = presentParams(record);
            params["projectPath"] = record.at("projectPath");
            params["inputFile"] = record.at("inputFile");
            if (auto e = validateProjectContext(projectPath_, params)) return std::unexpected(*e);
            std::string trigger(core::trimSpace(core::StringAt(record, "trigger")));
            if (trigger.empty()) trigger = "ipc";
            JobResult r = enqueueJob("parse", trigger, params, core::TrueAt(record, "allowQueue"), core::TrueAt(record, "wait"));
            if (r.busy)
                return std::unexpected(
                    ipcError("BUSY", "parse queue is busy", core::Map{{"trigger", core::Value(trigger)}}));
            if (r.err) return std::unexpected(mapErrorToIpc(*r.err));
            if (r.queued)
                return core::Value(core::Map{{"queued", core::Value(true)},
                                             {"queueDepth", core::Value(r.queueDepth)},
                                             {"trigger", core::Value(trigger)}});
            return core::Value(core::Map{{"exitCode", core::Value(r.exitCode)},
                                         {"trigger", core::Value(trigger)},
                                         {"canceled", core::Value(r.canceled)},
                                         {"projectPath", core::Value(projectPath_)}});
        }});
    registry_.add(Method{
        "oru.parser.query", true, kQueryFields, nullptr, [this](Client&, const core::Map& record) -> MethodResult {
            if (auto e = validateProjectContext(projectPath_, core::Map{{"projectPath", record.at("projectPath")}}))
                return std::unexpected(*e);
            tools::CommandParams cp;
            cp.subcommand = "parser";
            cp.operation = "query";
            cp.projectPath = projectPath_;
            cp.jsonOutput = true;
            cp.options["type"] = core::Value(core::StringAt(record, "queryType"));
            auto opt = [&](const char* key, const char* name) {
                if (std::string v = core::StringAt(record, key); !v.empty()) cp.options[name] = core::Value(v);
            };
            opt("sceneId", "scene-id");
            opt("format", "format");
            opt("sortBy", "sort");
            for (const char* key : {"limit", "offset"})
                if (auto n = record.at(key).asInt(); n && *n > 0) cp.options[key] = core::Value(*n);
            tools::ExecuteResult run;
            {
                OwnAppends::Window own(ownAppends_.get());
                run = tools_->Execute(runCtx_, cp);
            }
            if (run.error) return std::unexpected(mapErrorToIpc(*run.error));
            if (run.result->exitCode != 0)
                return std::unexpected(ipcError(
                    "ENGINE_ERROR", "parser query failed with exit code " + std::to_string(run.result->exitCode)));
            if (run.result->jsonData) return *run.result->jsonData;
            return core::Value(core::Map{{"ok", core::Value(true)}});
        }});
    registry_.add(Method{
        "oru.graph.ingest", true, kIngestFields, nullptr, [this](Client&, const core::Map& record) -> MethodResult {
            core::Map params = presentParams(record);
            params["projectPath"] = record.at("projectPath");
            if (auto e = validateProjectContext(projectPath_, params)) return std::unexpected(*e);
            JobResult r = enqueueJob("ingest", "ipc", params, core::TrueAt(record, "allowQueue"), core::TrueAt(record, "wait"));
            if (r.busy) return std::unexpected(ipcError("BUSY", "graph ingest queue is busy"));
            if (r.err) return std::unexpected(mapErrorToIpc(*r.err));
            if (r.queued)
                return core::Value(core::Map{{"queued", core::Value(true)}, {"queueDepth", core::Value(r.queueDepth)}});
            return core::Value(core::Map{{"exitCode", core::Value(r.exitCode)}});
        }});
    struct GraphMethod {
        const char* name;
        const char* operation;
        const std::vector<FieldSpec>* fields;
        bool data;
    };
    static const GraphMethod kGraph[] = {{"oru.graph.query", "query", &kGraphQueryFields, false},
                                         {"oru.graph.write", "write", &kGraphWriteFields, true},
                                         {"oru.graph.update", "update", &kGraphUpdateFields, true},
                                         {"oru.graph.delete", "delete", &kGraphDeleteFields, false}};
    for (const auto& g : kGraph) {
        const std::string operation = g.operation;
        registry_.add(Method{g.name, true, *g.fields, g.data ? validateEntityData : nullptr,
                             [this, operation](Client&, const core::Map& record) -> MethodResult {
                                 core::Map params = presentParams(record);
                                 if (auto e = validateProjectContext(projectPath_, params)) return std::unexpected(*e);
                                 auto r = runGraphOperation(operation, params);
                                 if (!r) return std::unexpected(mapErrorToIpc(r.error()));
                                 return std::move(*r);
                             }});
    }
}

}  // namespace oru::daemon
