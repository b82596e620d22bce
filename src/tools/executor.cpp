/*
 * Turns loosely typed parameter maps into argument lists for an external command-line tool, and
 * runs that tool as a child process. BotAnalyzeParams and GraphParams check the input and fill a
 * CommandParams, which buildArgs flattens into strings; the two Build functions chain those steps
 * without running anything. Execute flattens a CommandParams and hands it to Run, which starts the
 * process and may parse its output as JSON. Failures are returned as values, and a result can
 * carry both the process output and an error when the tool ran but its output could not be used.
 */
#include "tools/executor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/process.h"
#include "core/text.h"
#include "core/try.h"

namespace tools {

namespace {

// The text of an option value: strings as they are, integers in decimal, floats
// in their shortest form, other values as compact JSON.
std::string optionText(const core::Value& v) {
    using K = core::Value::Kind;
    switch (v.kind()) {
    case K::String: return *v.asString();
    case K::Number: return *v.asNumberLiteral();
    case K::Int: return std::to_string(*v.asInt());
    case K::Uint: return std::to_string(*v.asUint());
    case K::Float: {
        std::string s;
        // A float that cannot be written as JSON gives an empty string, which makes buildArgs
        // leave the option out.
        if (!core::appendJsonFloat(s, *v.toFloat())) return {};
        return s;
    }
    default: {
        core::JsonWriter w;
        core::WriteValue(w, v);
        return w.ok() ? w.take() : std::string();
    }
    }
}

// A missing key, or a value that asBool cannot read, counts as false.
bool isTrue(const core::Map& params, std::string_view key) {
    auto it = params.find(key);
    return it != params.end() && it->second.asBool().value_or(false);
}

// The pointer refers into the caller's map, so it must not outlive it. Null means the key is
// absent.
const core::Value* find(const core::Map& params, std::string_view key) {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
}

}  // namespace

// Tries a non-empty environment variable, then a tool beside the running executable, then the bare
// name. The environment value is returned as it is, without checking that it exists.
std::string DefaultToolsPath() {
    if (const char* env = std::getenv("ZARNO_TOOLS_PATH"); env && *env) return env;
    if (auto self = core::executablePath()) {
        auto slash = self->rfind('/');
        if (slash != std::string::npos) {
            // Keeping the slash turns /opt/app/zarno into /opt/app/zarno-tools.
            std::string beside = self->substr(0, slash + 1) + "zarno-tools";
            if (!core::lookPath(beside).empty()) return beside;
        }
    }
    return "zarno-tools";
}

// The order is fixed: subcommand, operation, --json, options, positional arguments, project path.
// A graph query for entities of type scene in /p becomes: graph query --json --type scene entities
// /p.
core::Result<std::vector<std::string>> buildArgs(const CommandParams& p) {
    if (p.subcommand.empty()) return core::fail("subcommand required");
    if (p.operation.empty()) return core::fail("operation required");
    std::vector<std::string> args{p.subcommand, p.operation};
    if (p.jsonOutput) args.emplace_back("--json");
    for (const auto& [name, value] : p.options) {
        if (value.isNull()) continue;
        // Booleans are bare flags: true adds the name alone, false adds nothing. They must be
        // handled before optionText, which would render them as a separate "true" or "false"
        // argument.
        if (auto b = value.asBool()) {
            if (*b) args.push_back("--" + name);
            continue;
        }
        std::string text = optionText(value);
        // The name is dropped along with an empty value; pushed alone, it would seem to take the
        // next argument as its value.
        if (text.empty()) continue;
        args.push_back("--" + name);
        args.push_back(std::move(text));
    }
    args.insert(args.end(), p.args.begin(), p.args.end());
    if (!p.projectPath.empty()) args.push_back(p.projectPath);
    return args;
}

// The operation comes from "operation", then "command", then a default. It is lowercased before
// the exact match against the list, so "Analyze-Scene" is accepted and passed on as
// "analyze-scene".
core::Result<CommandParams> BotAnalyzeParams(std::string_view projectPath, const core::Map& params) {
    std::string op = stringParam(params, "operation");
    if (op.empty()) op = stringParam(params, "command");
    if (op.empty()) op = "analyze-screenplay";
    op = core::asciiLower(op);
    static constexpr std::string_view kOps[] = {
        "analyze-screenplay", "analyze-all-scenes",  "analyze-scene",         "analyze-character",
        "analyze-location",   "detect-characters",   "analyze-all-characters", "analyze-all-locations"};
    if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps))
        return core::fail(core::Error("unsupported analyze operation '" + op + "'", kBadCommandParams));

    CommandParams cp;
    cp.subcommand = "bot";
    cp.operation = op;
    cp.projectPath = std::string(projectPath);
    cp.jsonOutput = true;
    for (auto [param, option] : {std::pair<std::string_view, std::string_view>{"provider", "provider"},
                                 {"apiKey", "api-key"},
                                 {"config", "config"},
                                 {"logLevel", "log-level"},
                                 {"logFormat", "log-format"},
                                 {"logFile", "log-file"}}) {
        // Only non-empty strings count (as they are, untrimmed).
        const core::Value* v = find(params, param);
        if (v && v->asString() && !v->asString()->empty()) cp.options.insert_or_assign(std::string(option), *v);
    }
    if (isTrue(params, "verbose")) cp.options.insert_or_assign("verbose", true);
    // Set for each analyze operation, whatever the caller's parameters say.
    cp.options.insert_or_assign("save", true);
    if (isTrue(params, "force")) cp.options.insert_or_assign("force", true);

    struct Entity {
        std::string_view op, param, option;
    };
    // At most one row matches, and operations without a row need no id. For analyze-scene, an
    // entityId of "s2" with no sceneId ends up as --scene-id s2.
    for (const Entity& e : {Entity{"analyze-scene", "sceneId", "scene-id"},
                            Entity{"analyze-character", "characterId", "character-id"},
                            Entity{"analyze-location", "locationId", "location-id"}}) {
        if (op != e.op) continue;
        std::string id = stringParam(params, e.param);
        if (id.empty()) id = stringParam(params, "entityId");
        if (id.empty())
            return core::fail(core::Error("missing required param '" + std::string(e.param) + "' for " + std::string(e.op),
                                          kBadCommandParams));
        cp.options.insert_or_assign(std::string(e.option), id);
    }
    return cp;
}

core::Result<std::vector<std::string>> BuildBotAnalyzeCommand(std::string_view projectPath, const core::Map& params) {
    return buildArgs(TRY(BotAnalyzeParams(projectPath, params)));
}

// Which parameters are required depends on the operation. One that is neither query, write, update
// nor delete passes through with no options or positional arguments of its own.
core::Result<CommandParams> GraphParams(std::string_view projectPath, std::string_view operation,
                                        const core::Map& params) {
    if (operation.empty()) return core::fail("operation required");
    CommandParams cp;
    cp.subcommand = "graph";
    cp.operation = std::string(operation);
    cp.projectPath = std::string(projectPath);
    cp.jsonOutput = true;
    // An empty string is treated like a missing parameter, and the error names both the key and
    // the operation.
    auto required = [&](std::string_view key, std::string_view what) -> core::Result<std::string> {
        std::string v = stringParam(params, key);
        if (v.empty())
            return core::fail(core::Error("missing required param '" + std::string(key) + "' for " + std::string(what),
                                          kBadCommandParams));
        return v;
    };
    // The data must be a map; it is serialized to one JSON string that travels as a single
    // argument.
    auto dataJson = [&](std::string_view what) -> core::Result<std::string> {
        const core::Value* data = find(params, "data");
        if (!data || !data->asMap())
            return core::fail(core::Error("missing required param 'data' for " + std::string(what), kBadCommandParams));
        core::JsonWriter w;
        core::WriteValue(w, *data);
        if (!w.ok()) return core::fail("failed to marshal entity data: json: unsupported value in data");
        return w.take();
    };

    if (operation == "query") {
        std::string sub = stringParam(params, "subcommand", "entities");
        // The subcommand is added before it is examined, so an unfamiliar one is still passed to
        // the tool, just without options.
        cp.args.push_back(sub);
        if (sub == "scene") {
            cp.options.insert_or_assign("id", TRY(required("sceneId", "graph query scene")));
        } else if (sub == "entities") {
            std::string type = stringParam(params, "type");
            if (!type.empty()) cp.options.insert_or_assign("type", type);
        }
    } else if (operation == "write" || operation == "update" || operation == "delete") {
        const std::string op(operation);
        std::string type = TRY(required("entityType", op));
        // A write sends no --id option; a new entity's id can only travel inside its data.
        if (op != "write") cp.options.insert_or_assign("id", TRY(required("entityId", op)));
        // The type must come before the data, since both are positional. An update of character c1
        // becomes: graph update --json --id c1 character {...}, followed by the project path.
        cp.args.push_back(std::move(type));
        if (op != "delete") cp.args.push_back(TRY(dataJson(op)));
    }
    return cp;
}

core::Result<std::vector<std::string>> BuildGraphCommand(std::string_view projectPath, std::string_view operation,
                                                         const core::Map& params) {
    return buildArgs(TRY(GraphParams(projectPath, operation, params)));
}

// Builds a line for display, with API key values replaced. Arguments are joined by spaces without
// quoting, so the line cannot be reliably split back into them.
std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line(program);
    bool maskNext = false;
    for (const auto& a : args) {
        line.push_back(' ');
        // Whatever follows the bare flag is masked, even if it looks like another option.
        if (maskNext) {
            line.append("[REDACTED]");
            maskNext = false;
            continue;
        }
        if (a == "--api-key" || a == "-api-key") maskNext = true;
        if (a.starts_with("--api-key=") || a.starts_with("-api-key=")) {
            // The part up to and including the equals sign is kept, so --api-key=abc becomes
            // --api-key=[REDACTED].
            line.append(a.substr(0, a.find('=') + 1)).append("[REDACTED]");
            continue;
        }
        line.append(a);
    }
    return line;
}

// The default path is resolved once, here; a later change to the environment variable does not
// affect an existing executor.
ZarnoToolsExecutor::ZarnoToolsExecutor(std::string binaryPath)
    : binaryPath_(binaryPath.empty() ? DefaultToolsPath() : std::move(binaryPath)) {}

ExecuteResult ZarnoToolsExecutor::Execute(const std::shared_ptr<core::Context>& ctx, const CommandParams& params,
                                          const ExecuteOptions& opts) const {
    auto args = buildArgs(params);
    // Arguments that cannot be built end the call before any process starts, so there is no
    // command result.
    if (!args) return ExecuteResult{std::nullopt, args.error()};
    return Run(ctx, *args, params.jsonOutput, opts);
}

// A non-zero exit code is not an error in itself: it is reported in the command result, and
// callers have to look at it.
ExecuteResult ZarnoToolsExecutor::Run(const std::shared_ptr<core::Context>& ctx, const std::vector<std::string>& args,
                                      bool decodeJson, const ExecuteOptions& opts) const {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(binaryPath_);
    argv.insert(argv.end(), args.begin(), args.end());

    core::ProcessOptions po;
    po.ctx = ctx;
    po.env = extraEnv;
    po.maxOutput = maxOutput;
    po.onStderrLine = opts.onStderrLine;
    auto run = core::runProcess(argv, po);
    if (!run) return ExecuteResult{std::nullopt, core::Error::wrap("failed to execute command", run.error())};

    CommandResult r;
    r.exitCode = run->exitCode;
    r.termSignal = run->termSignal;
    r.cancelled = run->cancelled;
    r.out = std::move(run->out);
    r.err = std::move(run->err);
    // Checked before parsing, because output cut at the limit would otherwise be reported as bad
    // JSON. A limit of 8388608 reads "8 MiB", while 1500000 reads "1500000 bytes".
    if (run->outputCapped) {
        const std::string limit = maxOutput % (1 << 20) == 0 ? std::to_string(maxOutput >> 20) + " MiB"
                                                             : std::to_string(maxOutput) + " bytes";
        return ExecuteResult{std::move(r), core::Error("failed to execute command: output of " + binaryPath_ +
                                                       " exceeded " + limit + "; the tool was stopped")};
    }
    // Empty output leaves jsonData unset without an error, and a cancelled run is not parsed
    // because its output may be incomplete.
    if (decodeJson && !r.out.empty() && !r.cancelled) {
        auto v = core::json::parseValue(r.out);
        // The raw output is returned with the parse error, so the caller can still show what the
        // tool printed. The error is rebuilt from its message to carry the kBadToolOutput code.
        if (!v)
            return ExecuteResult{std::move(r), core::Error(core::Error::wrap("failed to parse JSON output", v.error()).message(),
                                                           kBadToolOutput)};
        r.jsonData = std::move(*v);
    }
    return ExecuteResult{std::move(r), std::nullopt};
}

}  // namespace tools
