/*
 * Turns the command line into analysis options, runs one analysis pass over the loaded project and
 * prints the outcome as JSON or text. Arguments are read twice, because the rule options may be
 * repeated while the ordinary flag parser keeps one value for each flag. HandleAnalyze then goes
 * through loading, the pass, the warnings and the report in that order, and its return value is
 * the exit code.
 */
#include "cli/analyze.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "core/fs.h"

namespace cli {

namespace {

// Keeps empty items: "a, b," gives "a", "b" and "", and an empty text gives one empty item, which
// is why the parsed flag values are tested for empty before they come here. After a final comma
// pos equals s.size(), which substr still accepts.
std::vector<std::string> splitTrimmed(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        auto comma = s.find(',', pos);
        out.emplace_back(core::trimSpace(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

AnalyzeFlags parseAnalyzeArgs(const Args& args, std::FILE* err) {
    AnalyzeFlags f;
    std::vector<std::string> excluded, included;
    bool full = false;
    Args kept;
    // Consumes the rule options whose value is the next argument and leaves the rest for the flag
    // parser. For example, --exclude-rule R1 --exclude-rules "R2, R3" --scope story puts R1, R2
    // and R3 in excluded and keeps --scope story. A spelling that does not match exactly, such as
    // --rules=a,b, is kept, and so is a rule option that stands last without a value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--full" || a == "-full") {
            full = true;
            continue;
        }
        const bool hasValue = i + 1 < args.size();
        if (hasValue && (a == "--exclude-rule" || a == "-exclude-rule")) {
            excluded.push_back(args[++i]);
        } else if (hasValue && (a == "--exclude-rules" || a == "-exclude-rules")) {
            append(excluded, splitTrimmed(args[++i]));
        } else if (hasValue && (a == "--include-rule" || a == "-include-rule")) {
            included.push_back(args[++i]);
        } else if (hasValue && (a == "--rules" || a == "-rules")) {
            append(included, splitTrimmed(args[++i]));
        } else {
            kept.push_back(a);
        }
    }

    std::string rules, excludeRules, includeRule, excludeRule;
    core::FlagSet fs("analyze", "Run analyzers and emit results");
    fs.stringFlag("scope", &f.scope, "story", "Analysis scope");
    fs.boolFlag("full", &f.full, false, "Force full analysis regardless of state hash");
    fs.stringFlag("run-id", &f.runId, "", "Analysis run ID (ULID)");
    fs.stringFlag("trigger", &f.trigger, "manual", "Analysis trigger");
    fs.stringFlag("engine", &f.engine, "deterministic", "Analysis engine");
    fs.stringFlag("ruleset", &f.ruleset, "default", "Ruleset name");
    fs.stringFlag("rules", &rules, "", "Comma-separated rule IDs to include");
    fs.stringFlag("exclude-rules", &excludeRules, "", "Comma-separated rule IDs to exclude");
    fs.stringFlag("include-rule", &includeRule, "", "Single rule ID to include");
    fs.stringFlag("exclude-rule", &excludeRule, "", "Single rule ID to exclude");
    fs.setOutput(err);
    (void)fs.parse(kept);  // errors were reported with the usage; the values parsed so far stand
    // The first pass removed a bare --full from the arguments, so the parser has not seen it; the
    // two results must be combined after the parse.
    f.full = f.full || full;

    // Rules collected in the first pass come first, then the parser's comma list, then its single
    // rule. Duplicates are kept.
    f.rulesetConfig.ruleset = f.ruleset;
    f.rulesetConfig.excluded = excluded;
    if (!excludeRules.empty()) append(f.rulesetConfig.excluded, splitTrimmed(excludeRules));
    if (fs.wasSet("exclude-rule")) f.rulesetConfig.excluded.emplace_back(core::trimSpace(excludeRule));
    f.rulesetConfig.included = included;
    if (!rules.empty()) append(f.rulesetConfig.included, splitTrimmed(rules));
    if (fs.wasSet("include-rule")) f.rulesetConfig.included.emplace_back(core::trimSpace(includeRule));
    return f;
}

// The ruleset name has no line of its own here, because parseAnalyzeArgs already stored it in
// rulesetConfig.
analysis::Options analysisOptions(const AnalyzeFlags& flags) {
    analysis::Options o;
    o.scope = flags.scope;
    o.full = flags.full;
    o.runId = flags.runId;
    o.trigger = flags.trigger;
    o.engine = flags.engine;
    o.rulesetConfig = flags.rulesetConfig;
    return o;
}

int HandleAnalyze(Invocation& ctx, const Args& args) {
    const AnalyzeFlags flags = parseAnalyzeArgs(args, ctx.err);
    auto loaderOr = resolveAndLoadProject(ctx, ctx.project);
    // The error value is itself the exit code and is returned without a message from this
    // function.
    if (!loaderOr) return loaderOr.error();
    auto& loader = *loaderOr;

    auto outcome = analysis::run(loader, analysisOptions(flags), *core::Context::background());
    if (!outcome) {
        err(ctx, fmt::format("Error: {}\n", outcome.error().message()));
        return 2;
    }
    const AnalysisOutput& o = *outcome;
    const auto& warnings = o.warnings;
    for (const auto& w : warnings) err(ctx, "Warning: " + w + "\n");
    // A failed run record is reported but does not affect the exit code, which depends on
    // o.warnings alone.
    if (o.runRecordError)
        err(ctx, fmt::format("Warning: failed to write analysis run record: {}\n", o.runRecordError->message()));

    if (ctx.format == "json") analyzeJsonReport(o, [&ctx](std::string_view chunk) { outJson(ctx, chunk); });
    else out(ctx, analyzeTextReport(o));
    if (warnings.empty()) return 0;
    // With JSON the closing note is left out and exit code 4 is the signal; the report has been
    // written in full either way.
    if (ctx.format != "json")
        err(ctx, "\n\xE2\x9A\xA0\xEF\xB8\x8F  Analysis completed with warnings (partial failure). Exit code: 4\n");
    return 4;
}

}  // namespace cli
