// The outside analysis tool `zarno-tools`: building its command lines and
// running it as a child process.
//
// ZarnoToolsExecutor turns a CommandParams request into the tool's argv
// (buildArgs), runs it through core::runProcess bound to the caller's Context
// (cancelling the context kills the tool and whatever it started), and returns
// its exit status, its standard output and standard error captured apart, and
// standard output decoded as JSON when asked. A non-zero exit is a normal
// result; only a tool that cannot be started, output that is not JSON, or
// output past the size cap is an error.
//
// Thread-safety: an executor holds only settings; Execute may run from several
// threads at once, each call starting its own child.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"
#include "tools/params.h"

namespace tools {

// The tool used when none is named: $ZARNO_TOOLS_PATH when set and not empty,
// else a `zarno-tools` beside the running executable, else "zarno-tools"
// looked up on the search path when it starts.
std::string DefaultToolsPath();

// Sentinel codes of the executor's errors.
inline constexpr std::string_view kBadCommandParams = "tools.bad_params";  // a required param missing, an unknown operation
inline constexpr std::string_view kBadToolOutput = "tools.bad_output";     // output that does not decode as JSON

// Captured output above this size stops the tool (64 MiB).
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{64} << 20;

struct CommandParams {
    std::string subcommand;         // "bot", "graph", "parser"; required
    std::string operation;          // required
    std::string projectPath;        // passed last when not empty
    std::vector<std::string> args;  // positional arguments, after the options
    core::Map options;              // "--<name>" flags (true: flag alone; false/null/empty: nothing)
    bool jsonOutput = false;        // ask for "--json" and decode standard output
};

struct CommandResult {
    int exitCode = -1;       // the exit status; -1 when the tool ended without one (a signal)
    int termSignal = 0;      // the signal that ended it, 0 when it exited
    bool cancelled = false;  // the context ended while the tool ran (it was killed)
    std::string out;         // standard output
    std::string err;         // standard error
    std::optional<core::Value> jsonData;  // standard output decoded, when asked and not empty
};

// What Execute gives back. `result` is absent when the tool could not be run;
// `error` is set on failure, together with `result` when the tool ran but its
// output was not JSON or outgrew the cap.
struct ExecuteResult {
    std::optional<CommandResult> result;
    std::optional<core::Error> error;
    explicit operator bool() const { return !error; }
};

struct ExecuteOptions {
    // Called with each line of standard error as it arrives (the text is still
    // collected in CommandResult::err).
    std::function<void(std::string_view)> onStderrLine;
};

// The tool's argv after the program: subcommand, operation, "--json", options,
// positional arguments, project path. Errors: "subcommand required",
// "operation required".
core::Result<std::vector<std::string>> buildArgs(const CommandParams& p);

// `bot <operation> --json <options> <projectPath>` for an analysis request.
core::Result<std::vector<std::string>> BuildBotAnalyzeCommand(std::string_view projectPath, const core::Map& params);
// `graph <operation> --json <options> <positional> <projectPath>`.
core::Result<std::vector<std::string>> BuildGraphCommand(std::string_view projectPath, std::string_view operation,
                                                         const core::Map& params);
// The CommandParams behind the two builders (for callers that Execute them).
core::Result<CommandParams> BotAnalyzeParams(std::string_view projectPath, const core::Map& params);
core::Result<CommandParams> GraphParams(std::string_view projectPath, std::string_view operation,
                                        const core::Map& params);

// "<program> <args...>" for logs, with the value after "--api-key" masked.
std::string MaskedCommandLine(std::string_view program, const std::vector<std::string>& args);

class ZarnoToolsExecutor {
public:
    // An empty path means DefaultToolsPath().
    explicit ZarnoToolsExecutor(std::string binaryPath = {});

    const std::string& binaryPath() const { return binaryPath_; }

    ExecuteResult Execute(const std::shared_ptr<core::Context>& ctx, const CommandParams& params,
                          const ExecuteOptions& opts = {}) const;
    // Runs the tool with a ready argv (after the program name).
    ExecuteResult Run(const std::shared_ptr<core::Context>& ctx, const std::vector<std::string>& args,
                      bool decodeJson, const ExecuteOptions& opts = {}) const;

    // Environment added to the tool's inherited one (tests choose fake behaviour here).
    std::map<std::string, std::string> extraEnv;
    std::size_t maxOutput = kDefaultMaxOutput;

private:
    std::string binaryPath_;
};

inline ZarnoToolsExecutor NewZarnoToolsExecutor(std::string binaryPath) {
    return ZarnoToolsExecutor(std::move(binaryPath));
}

}  // namespace tools
