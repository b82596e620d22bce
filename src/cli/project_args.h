// Project and format options shared by the subcommands that take them.
#pragma once

#include <string>
#include <utility>

#include "cli/context.h"
#include "cli/entry.h"
#include "project/loader.h"

namespace cli {

// Takes "--project <path>", "--project=<path>", "--format <f>", "--format=<f>"
// out of `args` (later ones win; a lone trailing "--project" stays an ordinary
// argument). A non-empty format is written back into ctx.format.
std::pair<std::string, Args> extractProjectFormatFlags(Invocation& ctx, const Args& args);

// Discovers (when `projectPath` is empty) and loads the project. On failure
// prints the error (and the hint when discovery failed) and returns exit code 2.
Exit<project::Loader> resolveAndLoadProject(Invocation& ctx, const std::string& projectPath);

// The discovery lines printed when no project can be found.
void printDiscoveryError(Invocation& ctx, const core::Error& e);

}  // namespace cli
