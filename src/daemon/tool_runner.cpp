/*
 * Builds command lines for the external tool, runs them and decodes what they print. A ToolCommand
 * becomes an argument list in buildToolArgs, which executeTool passes to a ToolRunner;
 * buildBotAnalyzeCommand fills such a command from request parameters and ends in the same
 * function. The runner is an interface, so executeTool does not depend on real processes.
 */
#include "daemon/tool_runner.h"

#include <algorithm>

#include "core/fs.h"
#include "core/json_write.h"
#include "core/process.h"
#include "daemon/json_value.h"
#include "daemon/protocol.h"

namespace oru::daemon {

namespace {

class ProcessToolRunner final : public ToolRunner {
public:
    // The program goes first in argv, followed by the arguments. A result is returned whatever the
    // exit code; an error means that runProcess itself failed.
    core::Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                              const std::shared_ptr<core::Context>& ctx,
                              const std::function<void(std::string_view)>& onStderrLine) override {
        std::vector<std::string> argv;
        argv.reserve(args.size() + 1);
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        core::ProcessOptions opts;
        opts.ctx = ctx;
        if (onStderrLine) opts.onStderrLine = onStderrLine;
        auto r = core::runProcess(argv, opts);
        if (!r) return core::fail(r.error());
        return ToolRun{r->exitCode, std::move(r->out), std::move(r->err), r->cancelled};
    }
};

// Changes ASCII letters only, independent of the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

std::unique_ptr<ToolRunner> processToolRunner() { return std::make_unique<ProcessToolRunner>(); }

// The layout is fixed: subcommand, operation, --json, options in their given order, extra
// arguments, and the project path last.
core::Result<std::vector<std::string>> buildToolArgs(const ToolCommand& c) {
    if (c.subcommand.empty()) return core::fail("subcommand required");
    if (c.operation.empty()) return core::fail("operation required");
    std::vector<std::string> out{c.subcommand, c.operation};
    if (c.json) out.push_back("--json");
    for (const auto& [name, v] : c.options) {
        if (v.isNull()) continue;
        // A true flag is written as its bare name and a false one is dropped, so no value follows
        // either.
        if (auto b = v.asBool()) {
            if (*b) out.push_back("--" + name);
            continue;
        }
        // The first matching type wins. Integers come before toFloat so that they are printed as
        // plain digits; what is left, such as a list, is passed as JSON text.
        std::string text;
        if (const std::string* s = v.asString()) text = *s;
        else if (auto i = v.asInt()) text = std::to_string(*i);
        else if (auto u = v.asUint()) text = std::to_string(*u);
        else if (auto f = v.toFloat()) core::appendJsonFloat(text, *f);
        else if (auto enc = encodeJsonValue(v)) text = *enc;
        // Name and value are dropped together; a name alone would take the next argument as its
        // value.
        if (text.empty()) continue;
        out.push_back("--" + name);
        out.push_back(text);
    }
    out.insert(out.end(), c.args.begin(), c.args.end());
    if (!c.projectPath.empty()) out.push_back(c.projectPath);
    return out;
}

// The operation comes from "operation", then "command", then the default. It is trimmed and
// lowercased before it is checked against the list, so "Analyze-Scene" is accepted.
core::Result<std::vector<std::string>> buildBotAnalyzeCommand(const std::string& projectPath, const core::Map* params) {
    std::string op = stringParam(params, "operation");
    if (op.empty()) op = stringParam(params, "command");
    if (op.empty()) op = "analyze-screenplay";
    op = lower(std::string(core::trimSpace(op)));
    static const char* kOps[] = {"analyze-screenplay",     "analyze-all-scenes",    "analyze-scene",
                                 "analyze-character",      "analyze-location",      "detect-characters",
                                 "analyze-all-characters", "analyze-all-locations"};
    if (std::none_of(std::begin(kOps), std::end(kOps), [&](const char* k) { return op == k; }))
        return core::fail("unsupported analyze operation '" + op + "'");
    ToolCommand c{"bot", op, projectPath, {}, {}, true};
    auto opt = [&](const char* param, const char* name) {
        std::string v = stringParam(params, param);
        if (!v.empty()) c.options.emplace_back(name, core::Value(v));
    };
    opt("provider", "provider");
    opt("apiKey", "api-key");
    opt("config", "config");
    if (boolParam(params, "verbose", false)) c.options.emplace_back("verbose", core::Value(true));
    opt("logLevel", "log-level");
    opt("logFormat", "log-format");
    opt("logFile", "log-file");
    // Set on each analysis, whatever the parameters say.
    c.options.emplace_back("save", core::Value(true));
    if (boolParam(params, "force", false)) c.options.emplace_back("force", core::Value(true));
    // Tries the specific key first and then "entityId": for analyze-scene, "sceneId" wins when
    // both are given. With neither, the command is refused before anything is built.
    auto entity = [&](const char* key, const char* flag, const char* label) -> core::Status {
        std::string v = stringParam(params, key);
        if (v.empty()) v = stringParam(params, "entityId");
        if (v.empty()) return core::fail(std::string("missing required param '") + key + "' for " + label);
        c.options.emplace_back(flag, core::Value(v));
        return {};
    };
    core::Status st;
    if (op == "analyze-scene") st = entity("sceneId", "scene-id", "analyze-scene");
    if (op == "analyze-character") st = entity("characterId", "character-id", "analyze-character");
    if (op == "analyze-location") st = entity("locationId", "location-id", "analyze-location");
    if (!st) return core::fail(st.error());
    return buildToolArgs(c);
}

// Makes a text for display: arguments are joined by spaces without quoting, so it cannot be split
// back reliably. buildToolArgs writes the key as two arguments, so the name sets maskNext and the
// following argument is replaced: "--api-key", "K" becomes "--api-key ********".
std::string maskedCommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    bool maskNext = false;
    for (const auto& a : args) {
        out += ' ';
        if (maskNext) {
            out += "********";
            maskNext = false;
            continue;
        }
        // "--api-key=value" carries the key in the same argument.
        if (a.rfind("--api-key=", 0) == 0 || a.rfind("-api-key=", 0) == 0) {
            out += a.substr(0, a.find('=') + 1) + "********";
            continue;
        }
        out += a;
        if (a == "--api-key" || a == "-api-key") maskNext = true;
    }
    return out;
}

// An error result means that the arguments were invalid or the runner failed. A non-zero exit code
// or undecodable output still returns the run, so the caller must look at exitCode and parseError
// as well. parseError is not cleared here; pass it in empty.
core::Result<ToolResult> executeTool(ToolRunner& runner, const std::string& program, const ToolCommand& c,
                                     const std::shared_ptr<core::Context>& ctx, std::optional<core::Error>& parseError) {
    auto args = buildToolArgs(c);
    if (!args) return core::fail(args.error());
    auto run = runner.run(program, *args, ctx, nullptr);
    if (!run) return core::fail(core::Error::wrap("failed to execute command", run.error()));
    ToolResult r{std::move(*run), std::nullopt};
    // Blank output is not a parse error; json just stays unset.
    if (c.json && !core::trimSpace(r.run.out).empty()) {
        auto v = parseJsonValue(r.run.out);
        if (!v) parseError = core::Error::wrap("failed to parse JSON output", v.error());
        else r.json = std::move(*v);
    }
    return r;
}

}  // namespace oru::daemon
