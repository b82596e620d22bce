/*
 * Settles on a project root, runs the project checks against it and reports the outcome as JSON or
 * text. Exit code 0 means the project is valid; 2 means that it is not or that no project was
 * found.
 */
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "project/doctor.h"

namespace cli {

int HandleDoctor(Invocation& ctx, const Args& args) {
    core::FlagSet flags("doctor", "Preflight checks for environment and project validity");
    bool json = false;
    flags.boolFlag("json", &json, false, "Output results as JSON");
    flags.setOutput(ctx.err);
    (void)flags.parse(args);  // a flag error is reported by the parser; the checks still run

    // An explicit --project root is used as given; discovery from the working directory runs only
    // when it is empty.
    std::string root = ctx.project;
    if (root.empty()) {
        auto found = project::DiscoverProjectFromCWD();
        if (!found) {
            printDiscoveryError(ctx, found.error());
            return 2;
        }
        root = *found;
    }
    project::Loader loader;
    const auto result = project::Validate(loader, root);

    // Either the command's own --json or the global --format json selects the envelope, which
    // carries result.valid as well as the details.
    if (json || ctx.format == "json") {
        writeJsonEnvelope(
            ctx, "doctor", 0, [&](core::JsonWriter& w) { project::writeDoctorResult(w, result); }, result.valid);
    } else if (result.valid) {
        std::string text = "\xE2\x9C\x93 Project is valid\n";
        for (const auto& i : result.info) text += "  \xE2\x84\xB9 " + i + "\n";
        out(ctx, text);
    } else {
        std::string text = "\xE2\x9C\x97 Project validation failed\n";
        for (const auto& e : result.errors) text += "  \xE2\x9C\x97 " + e + "\n";
        for (const auto& w : result.warnings) text += "  \xE2\x9A\xA0 " + w + "\n";
        out(ctx, text);
    }
    return result.valid ? 0 : 2;
}

}  // namespace cli
