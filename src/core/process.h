// Child processes: argv only (never a shell), started with posix_spawn, with
// captured standard output and error, optional standard input, and
// kill-on-cancel through a Context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

struct ProcessOptions {
    std::string cwd;                                  // empty: inherit
    std::map<std::string, std::string> env;           // added to / overriding the inherited environment
    std::optional<std::string> stdinText;             // nothing: standard input is /dev/null
    bool mergeStderr = false;                         // capture standard error into `out`
    std::function<void(std::string_view)> onStderrLine;  // called per line of standard error (reader side)
    std::shared_ptr<Context> ctx;                     // cancelled: the child is killed
};

struct ProcessResult {
    int exitCode = -1;  // the exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    bool cancelled = false;
};

// Runs argv[0] (looked up on PATH when it holds no "/") to completion.
// Fails only when the program cannot be started ("exec: \"name\": ...").
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The full path of `name` on PATH, or empty when it is not found.
std::string lookPath(const std::string& name);

// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace core
