// `signals list|show|stats|rebuild-index`: reads the feedback index of a
// project (the stored file, or one built in memory from the signals log when
// there is none) and rebuilds it on request. Never changes the signals log.
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "cli/signals_cmd.h"
#include "core/flags.h"
#include "core/fs.h"
#include "feedback/current.h"
#include "feedback/index.h"

namespace cli {

namespace {

// The subcommand's flag set with the `project` flag every subcommand has.
struct SubFlags {
    // The flag set is given the address of `project`, and of the locals that handlers add later,
    // and fills them during parse(). The object must therefore stay where it was built: a copy or
    // a move would leave the flag pointing at the old `project`.
    core::FlagSet fs;
    std::string project;
    SubFlags(std::string name, std::string description) : fs(std::move(name), std::move(description)) {
        fs.stringFlag("project", &project, "", "Path to VELDP project root");
    }
    // Parses the flags. A flag error has been reported by the parser (message
    // and usage); the subcommand stops there with exit 1 rather than carrying on
    // with half its flags, which would print an unfiltered answer as a success.
    // A help request prints the usage and ends with 0.
    bool parse(Invocation& ctx, const Args& args, Args& rest, int& code) {
        fs.setOutput(ctx.err);
        auto parsed = fs.parse(args);
        if (!parsed) {
            // `code` is set only on failure, so callers start it at 0 and read it only when
            // parse() returns false.
            code = parsed.error().is(core::kFlagHelpRequested) ? 0 : 1;
            return false;
        }
        // What is left after the flags goes to the caller. `show` takes its signal id from here.
        rest = std::move(*parsed);
        return true;
    }
};

// An empty flag counts as not given, so `--project ""` falls back to the invocation's own project.
std::string rootFor(Invocation& ctx, const std::string& flagProject) {
    return flagProject.empty() ? ctx.project : flagProject;
}

}  // namespace

// Common first step of list, show and stats. The error value is already an exit code and its
// message has been printed, so handlers return it as it is and print nothing more.
Exit<feedback::FeedbackState> loadSignalIndex(Invocation& ctx, const std::string& projectFlag,
                                              feedback::Present* present) {
    auto loaderOr = resolveAndLoadProject(ctx, rootFor(ctx, projectFlag));
    if (!loaderOr) return std::unexpected(loaderOr.error());
    const project::Paths paths = loaderOr->paths();
    auto index = feedback::Builder{}.LoadIndex(paths.feedbackIndex(), paths.signalsLog());
    if (!index) {
        err(ctx, fmt::format("Error: failed to load index: {}\n", index.error().message()));
        return std::unexpected(3);
    }
    // Filled only after the index has loaded. On an error return `*present` is left as the caller
    // passed it.
    if (present) *present = feedback::LoadPresent(loaderOr->ResolveStoryJSON(), paths.zarnoDir());
    // The index sits in a result with a different error type, so it is moved out explicitly to
    // avoid copying all the signals.
    return std::move(*index);
}

namespace {

// Filters run first and the split into current and gone findings second, so both text sections and
// the JSON count cover only signals that pass the filters.
int handleSignalsList(Invocation& ctx, const Args& args) {
    SubFlags f("signals list", "List signals with optional filtering");
    std::string state, severity, domain, scope;
    f.fs.stringFlag("state", &state, "", "Filter by state (detected, acknowledged, resolved, etc.)");
    f.fs.stringFlag("severity", &severity, "", "Filter by severity (low, medium, high)");
    f.fs.stringFlag("domain", &domain, "", "Filter by domain (structure, dialogue, character, etc.)");
    f.fs.stringFlag("scope", &scope, "", "Filter by scope (e.g., scene:scene-001)");
    Args rest;
    int code = 0;
    if (!f.parse(ctx, args, rest, code)) return code;

    feedback::Present present;
    auto indexOr = loadSignalIndex(ctx, f.project, &present);
    if (!indexOr) return indexOr.error();
    auto& index = *indexOr;
    // These are pointers into `index.signals`, and the split hands them on. `indexOr` must stay
    // alive and unchanged until the last entry is printed.
    std::vector<const feedback::SignalEntry*> matching;
    for (const auto& [id, e] : index.signals)
        if (matchesSignalFilter(state, severity, domain, scope, e)) matching.push_back(&e);
    // Findings no longer detected are listed apart in text and left out of
    // the JSON listing, whose form is fixed.
    const auto split = feedback::SplitByCurrency(matching, present);
    const auto& kept = split.current;

    if (ctx.format == "json") {
        // Streamed: the list can hold every signal of a large log.
        core::JsonWriter w(0);
        w.setSink([&](std::string_view chunk) { outJson(ctx, chunk); });
        writeEnvelope(w, "signals list", [&](core::JsonWriter& d) {
            d.beginObject();
            // The count is written ahead of the array, which works while streaming because `kept`
            // is complete before the first byte goes out.
            d.key("count");
            d.integer(static_cast<std::int64_t>(kept.size()));
            d.key("signals");
            d.beginArray();
            for (const auto* e : kept) feedback::writeSignalEntry(d, *e);
            d.endArray();
            d.endObject();
        });
        // Must come after the envelope is closed, so that whatever the writer still holds reaches
        // the sink.
        w.flush();
        return 0;
    }
    std::string text;
    // Keeps the text buffer near 64 KiB (1 << 16 = 65536 bytes). The check runs after a whole
    // entry, so the buffer can pass the limit by about one entry, and an entry is not cut in the
    // middle by this check.
    auto flushIfLarge = [&] {
        if (text.size() >= (1 << 16)) {
            out(ctx, text);
            text.clear();
        }
    };
    // `i` counts from 0 and is shown from 1. The blank line goes before each entry but the first,
    // not after it, so the caller can still add a `Why:` line to the entry just written. Both
    // headings already end in a blank line, which is why entry 0 adds none.
    auto entry = [&](std::size_t i, const feedback::SignalEntry& e) {
        if (i) text += "\n";
        fmt::format_to(std::back_inserter(text), "[{}] {}\n     State: {} | Severity: {} | Domain: {}\n", i + 1,
                       e.signalId, e.state, e.severity, e.domain);
        if (!e.scope.targets.empty())
            fmt::format_to(std::back_inserter(text), "     Scope: {}: {}\n", e.scope.kind, joinTargets(e.scope.targets));
        fmt::format_to(std::back_inserter(text), "     Message: {}\n", e.message);
    };
    // Only when both groups are empty is there nothing to say. With 0 current and 2 gone findings
    // the code goes on, prints "No current signals found." and then the section "No longer
    // detected (2)".
    if (kept.empty() && split.gone.empty()) {
        out(ctx, "No signals found.\n");
        return 0;
    }
    if (kept.empty()) text = "No current signals found.\n";
    else text = fmt::format("Found {} signal(s):\n\n", kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        entry(i, *kept[i]);
        flushIfLarge();
    }
    if (!split.gone.empty()) {
        fmt::format_to(std::back_inserter(text), "\nNo longer detected ({}), kept until resolved or archived:\n\n",
                       split.gone.size());
        // Numbering starts again at [1] here. Each element pairs the entry with the finding that
        // explains why it is gone.
        for (std::size_t i = 0; i < split.gone.size(); ++i) {
            entry(i, *split.gone[i].first);
            fmt::format_to(std::back_inserter(text), "     Why: {}\n", split.gone[i].second.reason());
            flushIfLarge();
        }
    }
    // Sends what was added since the last flush, which may be nothing if the last entry caused
    // one.
    out(ctx, text);
    return 0;
}

// Looks the id up in the whole index, so a finding that is no longer detected can still be shown.
// The id is the first word left after flag parsing, and it must match exactly.
int handleSignalsShow(Invocation& ctx, const Args& args) {
    SubFlags f("signals show", "Show details of a specific signal");
    Args rest;
    int code = 0;
    if (!f.parse(ctx, args, rest, code)) return code;
    if (rest.empty()) {
        err(ctx, "Error: signal ID required\nUsage: zarno-oru signals show <signalId> [flags]\n");
        return 2;
    }
    const std::string& id = rest[0];
    feedback::Present present;
    auto indexOr = loadSignalIndex(ctx, f.project, &present);
    if (!indexOr) return indexOr.error();
    auto& index = *indexOr;
    auto it = index.signals.find(id);
    if (it == index.signals.end()) {
        err(ctx, fmt::format("Error: signal '{}' not found\n", id));
        return 2;
    }
    const auto& e = it->second;
    // The JSON form holds the stored entry only. That a finding is no longer detected, and why, is
    // told in the text form alone.
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "signals show", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.key("signal");
            feedback::writeSignalEntry(w, e);
            w.endObject();
        });
    }
    std::string text = fmt::format("Signal: {}\n  State: {}\n  Severity: {}\n  Domain: {}\n", e.signalId, e.state,
                                   e.severity, e.domain);
    if (!e.scope.targets.empty()) text += fmt::format("  Scope: {}: {}\n", e.scope.kind, joinTargets(e.scope.targets));
    text += fmt::format("  Message: {}\n  First seen: {}\n  Last event: {}\n  Event count: {}\n", e.message,
                        core::formatRfc3339(e.firstSeen), core::formatRfc3339(e.lastEvent), e.eventCount);
    // Provenance is optional: without an engine the line is dropped altogether, even if a version
    // is set.
    if (!e.provenance.engine.empty()) {
        text += "  Provenance: " + e.provenance.engine;
        if (!e.provenance.version.empty()) text += " (version: " + e.provenance.version + ")";
        text += "\n";
    }
    if (auto gone = feedback::NoLongerDetected(e, present)) text += "  No longer detected: " + gone->reason() + "\n";
    out(ctx, text);
    return 0;
}

// Counts are computed afresh from the current findings instead of taken from the statistics kept
// in the index, which know nothing of the split. With 10 signals of which 3 are gone, text shows a
// total of 7 and "No longer detected: 3", and JSON shows 7.
int handleSignalsStats(Invocation& ctx, const Args& args) {
    SubFlags f("signals stats", "Display signal statistics");
    Args rest;
    int code = 0;
    if (!f.parse(ctx, args, rest, code)) return code;
    feedback::Present present;
    auto indexOr = loadSignalIndex(ctx, f.project, &present);
    if (!indexOr) return indexOr.error();
    auto& index = *indexOr;
    // The counts are of current findings; those no longer detected are
    // counted apart in text and left out of the JSON, whose form is fixed.
    std::vector<const feedback::SignalEntry*> all;
    all.reserve(index.signals.size());
    for (const auto& [id, e] : index.signals) all.push_back(&e);
    const auto split = feedback::SplitByCurrency(all, present);
    const feedback::Statistics st = feedback::StatisticsOf(split.current);
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "signals stats", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.key("statistics");
            feedback::writeStatistics(w, st);
            w.endObject();
        });
    }
    std::string text = fmt::format("Signal Statistics:\n  Total signals: {}\n", st.total);
    if (!split.gone.empty()) text += fmt::format("  No longer detected: {}\n", split.gone.size());
    // Pairs each heading with a pointer to its map, so nothing is copied; `st` must outlive the
    // loop. A group without counts prints no heading.
    const std::pair<const char*, const std::map<std::string, std::int64_t>*> sections[] = {
        {"  By state:", &st.byState}, {"  By severity:", &st.bySeverity}, {"  By domain:", &st.byDomain}};
    for (const auto& [heading, counts] : sections) {
        if (counts->empty()) continue;
        text += fmt::format("\n{}\n", heading);
        for (const auto& [k, v] : *counts) text += fmt::format("    {}: {}\n", k, v);
    }
    out(ctx, text);
    return 0;
}

// Does not go through loadSignalIndex, since that would return the stored file when there is one.
// The log is folded directly and the result replaces the stored index.
int handleSignalsRebuildIndex(Invocation& ctx, const Args& args) {
    SubFlags f("signals rebuild-index", "Rebuild feedback state index from signals.jsonl");
    Args rest;
    int code = 0;
    if (!f.parse(ctx, args, rest, code)) return code;
    auto loaderOr = resolveAndLoadProject(ctx, rootFor(ctx, f.project));
    if (!loaderOr) return loaderOr.error();
    const project::Paths paths = loaderOr->paths();
    // Done before the log is read, so the directory is there for the write below, and it stays
    // even if the build then fails.
    if (auto st = core::makeDirs(paths.zarnoDir()); !st) {
        err(ctx, fmt::format("Error: failed to create .zarno directory: {}\n", st.error().message()));
        return 3;
    }
    feedback::Builder builder;
    // The build finishes in memory before anything is written, so an unreadable log ends with exit
    // 3 and leaves the stored index as it was.
    auto index = builder.BuildIndex(paths.signalsLog());
    if (!index) {
        err(ctx, fmt::format("Error: failed to build index: {}\n", index.error().message()));
        return 3;
    }
    const std::string indexPath = paths.feedbackIndex();
    if (auto st = builder.WriteIndex(indexPath, *index); !st) {
        err(ctx, fmt::format("Error: failed to write index: {}\n", st.error().message()));
        return 3;
    }
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "signals rebuild-index", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.member("indexPath", indexPath);
            w.member("rebuilt", true);
            w.key("signalCount");
            // This total comes from the index itself, with no split into current and gone, so it
            // can be higher than the one `signals stats` reports.
            w.integer(index->statistics.total);
            w.endObject();
        });
    }
    out(ctx, fmt::format("Index rebuilt successfully\n  Signals: {}\n  Index: {}\n", index->statistics.total, indexPath));
    return 0;
}

}  // namespace

// Handlers share one signature and return the process exit code. The usage text repeats the names
// in the table by hand, so a new subcommand has to be added in both places.
int HandleSignals(Invocation& ctx, const Args& args) {
    static constexpr Subcommand kSubcommands[] = {
        {"list", handleSignalsList},
        {"show", handleSignalsShow},
        {"stats", handleSignalsStats},
        {"rebuild-index", handleSignalsRebuildIndex},
    };
    return dispatchSubcommand(ctx, args, kSubcommands,
                              "Error: signals command requires subcommand\n"
                              "Usage: zarno-oru signals <list|show|stats|rebuild-index> [flags] [arguments]\n",
                              2);
}

}  // namespace cli
