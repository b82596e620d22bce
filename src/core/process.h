// Child processes: argv only (never a shell), started with posix_spawn, with
// captured standard output and error, optional standard input, and
// kill-on-cancel through a Context.
//
// The child runs in its own process group with every signal disposition reset
// to the default (a parent that ignores SIGPIPE does not pass that on). When the
// context ends, or the output grows past `maxOutput`, the whole group is killed;
// a grandchild that keeps the pipes open after the child has gone is killed
// after a short grace period, so a call never hangs on somebody else's pipe.
#pragma once

#include <chrono>
#include <cstddef>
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
    // Captured bytes (standard output plus standard error) allowed; 0 = no limit.
    // Past it the child's group is killed and the result says `outputCapped`.
    std::size_t maxOutput = 0;
    // How long to keep reading after the child ended or was killed while some
    // other process still holds its pipes open.
    std::chrono::milliseconds pipeGrace{500};
};

struct ProcessResult {
    // The exit status; -1 when the child ended by a signal (see termSignal).
    int exitCode = -1;
    int termSignal = 0;  // the signal that ended the child, 0 when it exited
    std::string out;
    std::string err;
    bool cancelled = false;     // the context ended while the child ran
    bool outputCapped = false;  // the child was killed for writing more than maxOutput

    // "exit status 3", "signal: killed", "signal: interrupt", ...
    std::string statusText() const;
    // The exit status for callers that want one number: the status, or 128 + signal.
    int shellStatus() const { return termSignal ? 128 + termSignal : exitCode; }
};

// "killed", "interrupt", "terminated", ... (the short name of a signal).
std::string signalName(int sig);

// From this call on, children are started with fork and exec instead of
// posix_spawn and are killed (SIGKILL) when this process ends, also when it is
// killed outright. For long-running programs (the daemon) whose children must
// not outlive them; what a child starts itself is not covered.
void childrenDieWithThisProcess();

// A program named without "/" that is nowhere on PATH.
inline constexpr std::string_view kExecutableNotFound = "executable_not_found";

// Runs argv[0] (looked up on PATH when it holds no "/") to completion.
// Fails only when the program cannot be started ("exec: \"name\": ...";
// kExecutableNotFound when it is not on PATH).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The full path of `name` on PATH, or empty when it is not found.
std::string lookPath(const std::string& name);

// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace core
