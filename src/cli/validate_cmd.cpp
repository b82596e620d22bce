// `validate <events|signals|story-state|analysis|feedback-index>`: checks one
// record file of a project and prints the outcome; the exit code tells scripts
// whether the file is valid (0) or not (2).
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "validate/validate.h"

namespace cli {

namespace {

// These names are spelled out by hand, so a new row in kChecks needs its word added here too.
constexpr std::string_view kValidateUsage =
    "Usage: zarno-oru validate <events|signals|story-state|analysis|feedback-index>\n";

// Ties a subcommand word to the Paths member that yields its file and to the validator run on that
// path. HandleValidate needs no branch per subcommand.
struct Check {
    std::string_view name;
    std::string (project::Paths::*path)() const;  // the file it checks
    validate::ValidationResult (*run)(const std::string&);
};
constexpr Check kChecks[] = {
    {"events", &project::Paths::eventsLog, validate::ValidateEvents},
    {"signals", &project::Paths::signalsLog, validate::ValidateSignals},
    {"story-state", &project::Paths::storyStateLog, validate::ValidateStoryState},
    {"analysis", &project::Paths::runsDir, validate::ValidateAnalysis},
    {"feedback-index", &project::Paths::feedbackIndex, validate::ValidateFeedbackIndex},
};

}  // namespace

int HandleValidate(Invocation& ctx, const Args& args) {
    // "--project <path>" may stand anywhere; a trailing lone "--project" is an ordinary argument.
    std::string projectPath = ctx.project;
    Args rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The flag needs a following argument, which ++i consumes so that it does not land in
        // rest. The last one wins over earlier ones and over ctx.project: "events --project a
        // --project b" checks b.
        if (args[i] == "--project" && i + 1 < args.size()) projectPath = args[++i];
        else rest.push_back(args[i]);
    }
    // Usage errors return 1; a project that cannot be resolved returns 2, the same code as an
    // invalid file.
    if (rest.empty()) {
        err(ctx, "Error: validate command requires a subcommand\n" + std::string(kValidateUsage));
        return 1;
    }

    // The project is resolved before the subcommand is looked up, so an unknown subcommand outside
    // a project reports the project error.
    std::string root;
    if (!projectPath.empty()) {
        auto abs = project::absPath(projectPath);
        if (!abs) {
            err(ctx, fmt::format("Error: invalid project path: {}\n", abs.error().message()));
            return 2;
        }
        root = *abs;
    } else {
        auto found = project::DiscoverProjectFromCWD();
        if (!found) {
            printDiscoveryError(ctx, found.error());
            return 2;
        }
        root = *found;
    }

    const std::string& sub = rest[0];
    const Check* check = nullptr;
    for (const auto& c : kChecks)
        if (c.name == sub) check = &c;
    if (!check) {
        err(ctx, fmt::format("Error: unknown subcommand '{}'\n{}", sub, kValidateUsage));
        return 1;
    }

    // The validator runs once, and both output forms are built from this one result.
    const validate::ValidationResult r = check->run((project::Paths(root).*check->path)());
    if (ctx.format == "json") {
        int rc = writeJsonEnvelope(ctx, "validate", 2,
                                 [&](core::JsonWriter& w) { validate::writeValidationResult(w, r); }, r.valid);
        // A nonzero code from the envelope writer takes precedence over the validity code.
        if (rc != 0) return rc;
    } else {
        std::string text;
        if (r.valid) {
            text = "✓ Validation passed";
            if (r.lineCount > 0) text += fmt::format(" ({} lines)", r.lineCount);
            text += "\n";
        } else {
            text = "✗ Validation failed\n";
            for (const auto& e : r.errors) text += "  ✗ " + e + "\n";
        }
        // Warnings are listed for valid and invalid files alike and do not affect the exit code.
        for (const auto& w : r.warnings) text += "  ⚠ " + w + "\n";
        out(ctx, text);
    }
    return r.valid ? 0 : 2;
}

}  // namespace cli
