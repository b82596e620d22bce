// Per-invocation settings shared by every command handler, from the global flags.
#pragma once

#include <cstdio>
#include <expected>

#include "core/error.h"
#include <string>

namespace cli {

// One invocation of a command: the global flags and where output goes. (Not
// core::Context, which carries cancellation and deadlines.)
struct Invocation {
    std::string project;            // --project: root given by the user; empty = discover from cwd
    std::string format = "text";    // --format: "json" (some commands "yaml"); anything else is text
    bool quiet = false;             // --quiet
    bool verbose = false;           // --verbose
    std::string logFormat = "text"; // --log-format
    std::string logLevel = "info";  // --log-level
    bool noColor = false;           // --no-color
    std::string timeout;            // --timeout: the text given
    std::string cacheDir;           // --cache-dir
    void* logger = nullptr;         // the daemon's log while the daemon runs

    // Where reports and diagnostics go (standard output and error by default).
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // The first error number of a failed write to `out` (0: none so far).
    int outErrno = 0;
};


// A value, or the exit code of a command that has already said why it failed.
template <typename T>
using Exit = core::Expected<T, int>;

}  // namespace cli
