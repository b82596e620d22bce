// How the daemon's jobs run the outside analysis tool: the command lines of
// its `bot`, `parser` and `graph` commands and one run of the program, behind
// a small interface so tests can stand the program in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"

namespace oru::daemon {

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
    bool canceled = false;  // the context ended and the process group was killed
};

class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    // Runs `program` with `args` (argv only) bound to `ctx`; `onStderrLine`
    // (optional) receives each standard-error line. Fails only when the
    // program cannot be started.
    virtual core::Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args,
                                      const std::shared_ptr<core::Context>& ctx,
                                      const std::function<void(std::string_view)>& onStderrLine) = 0;
};

// Runs the program as a child process (its own process group, default signal
// dispositions, killed with its children when `ctx` ends).
std::unique_ptr<ToolRunner> processToolRunner();

// One request to the tool: `<subcommand> <operation> [--json] [--options] [args] [projectPath]`.
struct ToolCommand {
    std::string subcommand, operation, projectPath;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, core::Value>> options;  // in order
    bool json = true;
};
core::Result<std::vector<std::string>> buildToolArgs(const ToolCommand& c);
// `bot <operation> --json [options] --save <projectPath>` from analysis parameters.
core::Result<std::vector<std::string>> buildBotAnalyzeCommand(const std::string& projectPath, const core::Map* params);
// The arguments joined by spaces with the value after "--api-key" masked.
std::string maskedCommandLine(const std::string& program, const std::vector<std::string>& args);

// Runs a command and decodes its standard output as JSON when asked
// ("failed to execute command: ...", "failed to parse JSON output: ...").
struct ToolResult {
    ToolRun run;
    std::optional<core::Value> json;
};
core::Result<ToolResult> executeTool(ToolRunner& runner, const std::string& program, const ToolCommand& c,
                                     const std::shared_ptr<core::Context>& ctx, std::optional<core::Error>& parseError);

}  // namespace oru::daemon
