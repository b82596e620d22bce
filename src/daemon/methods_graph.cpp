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

// "oru.parser.parse": a queue job reading `inputFile`.
struct ParseParams {
    // An empty trigger is replaced by "ipc" for the queue and the replies, while an empty format
    // is simply left out of the job.
    std::string projectPath, inputFile, trigger, format;
    bool allowQueue = false, wait = false, noConsolidate = false;
    static std::span<const ParamField<ParseParams>> fields() {
        using P = ParseParams;
        static constexpr ParamField<P> f[] = {
            param::text<&P::projectPath, P>("projectPath", param::Required),
            param::text<&P::inputFile, P>("inputFile", param::Required),
            param::text<&P::trigger, P>("trigger"),
            param::text<&P::format, P>("format"),
            param::boolean<&P::allowQueue, P>("allowQueue"),
            param::boolean<&P::wait, P>("wait"),
            param::boolean<&P::noConsolidate, P>("noConsolidate")};
        return f;
    }
};

// "oru.parser.query": the outside tool's parser query, run in the request.
struct ParserQueryParams {
    std::string projectPath, queryType, sceneId, format, sortBy;
    // Zero means not given: values of zero or below are not passed to the tool.
    std::int64_t limit = 0, offset = 0;
    static std::span<const ParamField<ParserQueryParams>> fields() {
        using P = ParserQueryParams;
        static constexpr ParamField<P> f[] = {
            param::text<&P::projectPath, P>("projectPath", param::Required),
            param::text<&P::queryType, P>("queryType", param::Required),
            param::text<&P::sceneId, P>("sceneId"),
            param::text<&P::format, P>("format"),
            param::text<&P::sortBy, P>("sortBy"),
            param::integer<&P::limit, P>("limit"),
            param::integer<&P::offset, P>("offset")};
        return f;
    }
};

struct IngestParams {
    std::string projectPath;
    bool allowQueue = false, wait = false;
    static std::span<const ParamField<IngestParams>> fields() {
        using P = IngestParams;
        static constexpr ParamField<P> f[] = {param::text<&P::projectPath, P>("projectPath", param::Required),
                                              param::boolean<&P::allowQueue, P>("allowQueue"),
                                              param::boolean<&P::wait, P>("wait")};
        return f;
    }
};

// The story-graph methods: each takes the members its operation needs.
struct GraphQueryParams {
    // An empty subcommand is checked as "entities" but stays out of the options map, as do an
    // empty type and sceneId.
    std::string projectPath, subcommand, type, sceneId;
    static std::span<const ParamField<GraphQueryParams>> fields() {
        using P = GraphQueryParams;
        static constexpr ParamField<P> f[] = {param::text<&P::projectPath, P>("projectPath", param::Required),
                                              param::text<&P::subcommand, P>("subcommand"), param::text<&P::type, P>("type"),
                                              param::text<&P::sceneId, P>("sceneId")};
        return f;
    }
};
struct EntityParams {  // write (no entityId), update, delete (no data)
    // The shared base lets one checkEntityData and one graphOptions serve the three entity
    // methods, whose tables differ in what they accept and require.
    std::string projectPath, entityType, entityId;
    core::Map data;
};
// The table has no entityId, so the inherited member stays empty and graphOptions leaves the key
// out.
struct WriteEntityParams : EntityParams {
    static std::span<const ParamField<WriteEntityParams>> fields() {
        using P = WriteEntityParams;
        // The members are inherited, so &P::projectPath has the type of a pointer to a member of
        // EntityParams. The second argument P names the derived struct, to match the ParamField<P>
        // table.
        static constexpr ParamField<P> f[] = {param::text<&P::projectPath, P>("projectPath", param::Required),
                                              param::text<&P::entityType, P>("entityType", param::Required),
                                              param::object<&P::data, P>("data")};
        return f;
    }
};
// Unlike a write, an update must name the entity it changes.
struct UpdateEntityParams : EntityParams {
    static std::span<const ParamField<UpdateEntityParams>> fields() {
        using P = UpdateEntityParams;
        static constexpr ParamField<P> f[] = {param::text<&P::projectPath, P>("projectPath", param::Required),
                                              param::text<&P::entityType, P>("entityType", param::Required),
                                              param::text<&P::entityId, P>("entityId", param::Required),
                                              param::object<&P::data, P>("data")};
        return f;
    }
};
// With no "data" in the table the map stays empty, and the method is bound without a data check.
struct DeleteEntityParams : EntityParams {
    static std::span<const ParamField<DeleteEntityParams>> fields() {
        using P = DeleteEntityParams;
        static constexpr ParamField<P> f[] = {param::text<&P::projectPath, P>("projectPath", param::Required),
                                              param::text<&P::entityType, P>("entityType", param::Required),
                                              param::text<&P::entityId, P>("entityId", param::Required)};
        return f;
    }
};

// "data" is not marked Required in the tables. This check refuses an empty map instead, so an
// object sent as {} is turned down as well.
std::optional<IpcError> checkEntityData(const EntityParams& p) {
    if (p.data.empty())
        return ipcError("INVALID_PARAMS", "param 'data' is required", core::Map{{"param", core::Value("data")}});
    return std::nullopt;
}
// These two give checkEntityData the params type of each method, for use as the check when the
// method is bound.
std::optional<IpcError> checkWrite(const WriteEntityParams& p) { return checkEntityData(p); }
std::optional<IpcError> checkUpdate(const UpdateEntityParams& p) { return checkEntityData(p); }

// The options map of the outside tool's command builders: the strings that are
// not empty, the flags that are set, the entity data when given.
struct ToolOptions {
    core::Map m;
    // Each setter returns the object itself so calls can be chained, and a skipped value leaves no
    // key at all: text("format", "") changes nothing.
    ToolOptions& text(const char* key, const std::string& v) {
        if (!v.empty()) m[key] = core::Value(v);
        return *this;
    }
    // A false flag is left out rather than stored as false, so a reader of the map must treat a
    // missing key as false.
    ToolOptions& flag(const char* key, bool v) {
        if (v) m[key] = core::Value(true);
        return *this;
    }
    ToolOptions& object(const char* key, const core::Map& v) {
        if (!v.empty()) m[key] = core::Value(v);
        return *this;
    }
};

core::Map graphOptions(const GraphQueryParams& p) {
    // The chain yields a reference into a temporary, so `.m` is copied into the returned map
    // before the temporary is destroyed. Binding a reference to it here would leave it dangling.
    return ToolOptions{}.text("projectPath", p.projectPath).text("subcommand", p.subcommand).text("type", p.type)
        .text("sceneId", p.sceneId).m;
}
// A delete of entityType "character" with entityId "c1" gives three keys: projectPath, entityType
// and entityId. The empty data map adds none.
core::Map graphOptions(const EntityParams& p) {
    return ToolOptions{}.text("projectPath", p.projectPath).text("entityType", p.entityType)
        .text("entityId", p.entityId).object("data", p.data).m;
}


}  // namespace

// Runs one graph command to its end on the calling thread. A query returns its parsed output under
// "data"; the other operations return {"ok": true} and their output is not read.
core::Result<core::Value> Daemon::runGraphOperation(const std::shared_ptr<core::Context>& ctx,
                                                    const std::string& operation, const core::Map& params) {
    // Arguments that cannot be built end the call here, before any process is started.
    auto args = tools::BuildGraphCommand(projectPath_, operation, params);
    if (!args) return core::fail(core::Error::wrap("failed to build graph " + operation + " command", args.error()));
    tools::ExecuteResult run;
    {
        // The braces close the window as soon as the tool returns, before its output is parsed.
        // `run` is declared outside them so that it outlives the window.
        OwnAppends::Window own(ownAppends_.get());
        run = tools_->Run(ctx, *args, false);
    }
    // The dereference relies on Run setting an error whenever it gives no result.
    if (!run.result) return core::fail(*run.error);
    // An error can come together with a result. It wins, so output that was cut short is not
    // parsed as if it were complete.
    if (run.error) return core::fail(*run.error);  // output past the cap
    if (operation != "query") return core::Value(core::Map{{"ok", core::Value(true)}});
    // Blank output is treated as an answer without data; handing it to the JSON parser would turn
    // it into a failure.
    if (core::trimSpace(run.result->out).empty()) return core::Value(core::Map{{"data", core::Value()}});
    auto v = core::json::parseValue(run.result->out);
    // The wrap adds the context to the parser's message, and the new Error around that text
    // carries the kBadToolOutput code.
    if (!v)
        return core::fail(core::Error(core::Error::wrap("failed to parse graph query output", v.error()).message(),
                                      tools::kBadToolOutput));
    return core::Value(core::Map{{"data", std::move(*v)}});
}

// The handlers keep `this` after this function returns, so the daemon must outlive the calls made
// through registry_.
void Daemon::registerGraphMethods() {
    Registry& bind = registry_;
    bind.method<ParseParams>("oru.parser.parse", [this](Call&, const ParseParams& p) -> MethodResult {
        if (auto e = validateProjectContext(projectPath_, p.projectPath)) return std::unexpected(*e);
        // A blank trigger becomes "ipc". This value goes to the queue and into the replies, while
        // the job map gets the request's own text, or no key when that is empty.
        const std::string trigger = trimmedOr(p.trigger, "ipc");
        core::Map job = ToolOptions{}.text("trigger", p.trigger).text("format", p.format)
                            .flag("allowQueue", p.allowQueue).flag("wait", p.wait)
                            .flag("noConsolidate", p.noConsolidate).m;
        // Set directly rather than through ToolOptions, so both keys are present in every parse
        // job.
        job["projectPath"] = core::Value(p.projectPath);
        job["inputFile"] = core::Value(p.inputFile);
        // The outcome is read in a fixed order: busy, error, queued, finished. The exit code is
        // used only after the first three are ruled out.
        JobResult r = enqueueJob("parse", trigger, std::move(job), p.allowQueue, p.wait);
        if (r.busy)
            return std::unexpected(ipcError("BUSY", "parse queue is busy", core::Map{{"trigger", core::Value(trigger)}}));
        if (r.err) return std::unexpected(mapErrorToIpc(*r.err));
        // A queued job is answered with its queue depth and no exit code.
        if (r.queued)
            return core::Value(core::Map{{"queued", core::Value(true)},
                                         {"queueDepth", core::Value(r.queueDepth)},
                                         {"trigger", core::Value(trigger)}});
        // A non-zero exit code is still a successful reply here, so the client has to look at
        // "exitCode" and "canceled" itself.
        return core::Value(core::Map{{"exitCode", core::Value(r.exitCode)},
                                     {"trigger", core::Value(trigger)},
                                     {"canceled", core::Value(r.canceled)},
                                     {"projectPath", core::Value(projectPath_)}});
    });
    bind.method<ParserQueryParams>("oru.parser.query", [this](Call& call, const ParserQueryParams& p) -> MethodResult {
        if (auto e = validateProjectContext(projectPath_, p.projectPath)) return std::unexpected(*e);
        tools::CommandParams cp;
        cp.subcommand = "parser";
        cp.operation = "query";
        // The check above has shown that both paths resolve to the same directory, so the daemon's
        // own spelling is used.
        cp.projectPath = projectPath_;
        cp.jsonOutput = true;
        cp.options["type"] = core::Value(p.queryType);
        ToolOptions opts;
        // The tool's option names differ from the request's: sceneId becomes "scene-id" and sortBy
        // becomes "sort".
        opts.text("scene-id", p.sceneId).text("format", p.format).text("sort", p.sortBy);
        // The values are moved out, so `opts` must not be read after this loop.
        for (auto& [k, v] : opts.m) cp.options[k] = std::move(v);
        // With limit 20 and offset 0 the tool is given a limit and no offset.
        if (p.limit > 0) cp.options["limit"] = core::Value(p.limit);
        if (p.offset > 0) cp.options["offset"] = core::Value(p.offset);
        tools::ExecuteResult run;
        {
            // The window covers the tool's run alone and closes before the result is examined.
            OwnAppends::Window own(ownAppends_.get());
            run = tools_->Execute(call.ctx(), cp);
        }
        // Must come before the result is dereferenced below, which relies on a result being there
        // when no error is set.
        if (run.error) return std::unexpected(mapErrorToIpc(*run.error));
        // Unlike the parse job, a non-zero exit is an error here, because the reply is meant to be
        // the query's data.
        if (run.result->exitCode != 0)
            return std::unexpected(
                ipcError("ENGINE_ERROR", "parser query failed with exit code " + std::to_string(run.result->exitCode)));
        // JSON output is returned as the whole reply, without a wrapper. A run that gave none is
        // answered with {"ok": true}.
        if (run.result->jsonData) return *run.result->jsonData;
        return core::Value(core::Map{{"ok", core::Value(true)}});
    });
    bind.method<IngestParams>("oru.graph.ingest", [this](Call&, const IngestParams& p) -> MethodResult {
        if (auto e = validateProjectContext(projectPath_, p.projectPath)) return std::unexpected(*e);
        // Flags that are not set are left out, so a plain request gives a job with just
        // projectPath.
        core::Map job = ToolOptions{}.flag("allowQueue", p.allowQueue).flag("wait", p.wait).m;
        job["projectPath"] = core::Value(p.projectPath);
        // The trigger is fixed, as this method takes none from the request.
        JobResult r = enqueueJob("ingest", "ipc", std::move(job), p.allowQueue, p.wait);
        if (r.busy) return std::unexpected(ipcError("BUSY", "graph ingest queue is busy"));
        if (r.err) return std::unexpected(mapErrorToIpc(*r.err));
        if (r.queued) return core::Value(core::Map{{"queued", core::Value(true)}, {"queueDepth", core::Value(r.queueDepth)}});
        // As with parsing, a failed ingest run is reported through its exit code and not as an
        // error.
        return core::Value(core::Map{{"exitCode", core::Value(r.exitCode)}});
    });
    // `querySub`: the query's subcommand, checked once the project is.
    auto graph = [this](Call& call, const std::string& projectPath, const char* operation, const core::Map& options,
                        std::optional<std::string> querySub = std::nullopt) -> MethodResult {
        // Checked before the subcommand, so a request for another project gets PROJECT_MISMATCH
        // even when its subcommand is wrong too.
        if (auto e = validateProjectContext(projectPath_, projectPath)) return std::unexpected(*e);
        // Write, update and delete pass no querySub and skip this test. For a query, a bad
        // subcommand is refused before the tool is started.
        if (querySub && *querySub != "entities" && *querySub != "scene" && *querySub != "relationships")
            return std::unexpected(mapErrorToIpc(core::Error("unsupported graph query subcommand '" + *querySub + "'")));
        // The tool runs under the context of this call, not as a queue job.
        auto r = runGraphOperation(call.ctx(), operation, options);
        if (!r) return std::unexpected(mapErrorToIpc(r.error()));
        return std::move(*r);
    };
    // Each handler keeps its own copy of `graph`, because the local lambda is gone once this
    // function returns. A reference capture would dangle on the first request.
    bind.method<GraphQueryParams>("oru.graph.query", [graph](Call& call, const GraphQueryParams& p) {
        return graph(call, p.projectPath, "query", graphOptions(p), trimmedOr(p.subcommand, "entities"));
    });
    bind.method<WriteEntityParams>(
        "oru.graph.write",
        [graph](Call& call, const WriteEntityParams& p) { return graph(call, p.projectPath, "write", graphOptions(p)); },
        checkWrite);
    // Update shares its path with write. The operation name, the required entityId and the typed
    // check are what set it apart.
    bind.method<UpdateEntityParams>(
        "oru.graph.update",
        [graph](Call& call, const UpdateEntityParams& p) { return graph(call, p.projectPath, "update", graphOptions(p)); },
        checkUpdate);
    // No check is passed, since a delete carries no data; the Required marks in its table state
    // what it needs.
    bind.method<DeleteEntityParams>("oru.graph.delete", [graph](Call& call, const DeleteEntityParams& p) {
        return graph(call, p.projectPath, "delete", graphOptions(p));
    });
}

}  // namespace oru::daemon
