/*
 * Settles which project a command works on and loads it. extractProjectFormatFlags comes first and
 * returns the path with the arguments it did not take; resolveAndLoadProject then loads that path,
 * or discovers one from the current directory when it is empty. The format travels through
 * ctx.format instead, while ctx.project serves only as the default path.
 */
#include "cli/project_args.h"

#include <fmt/format.h>

#include "cli/output.h"

namespace cli {

std::pair<std::string, Args> extractProjectFormatFlags(Invocation& ctx, const Args& args) {
    std::string projectPath = ctx.project;
    std::string format = ctx.format;
    Args rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--project" && i + 1 < args.size()) {
            projectPath = args[++i];
        } else if (a.starts_with("--project=")) {
            // 10 is the length of "--project=". With nothing after it the path becomes empty,
            // overriding ctx.project, and resolveAndLoadProject falls back to discovery.
            projectPath = a.substr(10);
        } else if (a == "--format" && i + 1 < args.size()) {
            format = args[++i];
        } else if (a.starts_with("--format=")) {
            format = a.substr(9);
        } else {
            rest.push_back(a);
        }
    }
    if (!format.empty()) ctx.format = format;
    return {projectPath, rest};
}

void printDiscoveryError(Invocation& ctx, const core::Error& e) {
    err(ctx, fmt::format("Error: {}\nHint: Use --project <path> to specify project location\n", e.message()));
}

Exit<project::Loader> resolveAndLoadProject(Invocation& ctx, const std::string& projectPath) {
    project::Loader loader;
    std::string root = projectPath;
    if (root.empty()) {
        auto found = project::DiscoverProjectFromCWD();
        if (!found) {
            printDiscoveryError(ctx, found.error());
            return std::unexpected(2);
        }
        root = *found;
    }
    if (auto st = loader.Load(root); !st) {
        err(ctx, fmt::format("Error: failed to load project: {}\n", st.error().message()));
        return std::unexpected(2);
    }
    return loader;
}

}  // namespace cli
