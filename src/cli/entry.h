// The process entry: update switches, global flags and command dispatch.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"

namespace cli {

using Args = std::vector<std::string>;
using Handler = int (*)(Invocation&, const Args&);

struct Command {
    const char* name;
    const char* description;
    Handler handler;
};

// The commands in the order the usage lists them.
const std::vector<Command>& commands();
// The program's usage text.
std::string usageText();

struct GlobalFlags {
    std::string project;
    std::string format = "text";
    bool quiet = false;
    bool verbose = false;
    std::string logFormat = "text";
    std::string logLevel = "info";
    bool noColor = false;
    std::string timeout;
    std::string cacheDir;
    Args remainingArgs;
};

GlobalFlags parseGlobalFlags(const Args& args);
bool consumeGlobalStringFlag(const std::string& arg, std::string_view name, std::string& dest, const Args& args,
                             std::size_t& index);

// The whole entry; returns the exit code. `args` excludes the program name.
int run(const Args& args);

// Command handlers.
int HandleVersion(Invocation& ctx, const Args& args);
int HandleDoctor(Invocation& ctx, const Args& args);
int HandleAnalyze(Invocation& ctx, const Args& args);
int HandleDaemon(Invocation& ctx, const Args& args);
int HandleSignals(Invocation& ctx, const Args& args);
int HandleSignal(Invocation& ctx, const Args& args);
int HandleEvents(Invocation& ctx, const Args& args);
int HandleValidate(Invocation& ctx, const Args& args);
int HandleSnapshot(Invocation& ctx, const Args& args);
int HandleExport(Invocation& ctx, const Args& args);
int HandleCheck(Invocation& ctx, const Args& args);
int HandleLsp(Invocation& ctx, const Args& args);
int HandleRead(Invocation& ctx, const Args& args);

}  // namespace cli
