// `signal <action> <signalId> [--note <text>] [--until <time>]`: appends one
// lifecycle record for a signal to the signals log. A stored feedback index
// is then behind its log, and readers fold the log again until it is rebuilt.
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "signals/lifecycle.h"

namespace cli {

// The action and the id are taken by position before flags are parsed, so both must come first.
// `signal --note x ack s1` reads `--note` as the action and ends as an unknown subcommand with
// exit 2.
int HandleSignal(Invocation& ctx, const Args& args) {
    if (args.size() < 2) {
        err(ctx, "Error: signal command requires subcommand and signalId\n"
                 "Usage: zarno-oru signal <ack|defer|resolve|ignore|archive> <signalId> [--note \"<text>\"]\n");
        return 2;
    }
    const std::string& action = args[0];
    const std::string& signalId = args[1];
    // The lookup turns the typed word into the event type the log stores. It runs before the
    // project is loaded, so a mistyped action is reported even outside a project.
    const signals::LifecycleAction* act = signals::FindLifecycleAction(action);
    if (!act) {
        err(ctx, fmt::format("Error: unknown subcommand '{}'\nValid subcommands: ack, defer, resolve, ignore, archive\n",
                             action));
        return 2;
    }

    std::string note, until;
    core::FlagSet fs("signal", "Mutate signal lifecycle");
    fs.stringFlag("note", &note, "", "Optional note for the lifecycle event");
    fs.stringFlag("until", &until, "", "Defer until date-time (for defer subcommand)");
    Args rest;
    if (!parseFlagsOrReport(ctx, fs, Args(args.begin() + 2, args.end()), rest)) return 2;

    auto loaderOr = resolveAndLoadProject(ctx, ctx.project);
    if (!loaderOr) return loaderOr.error();

    // Exit codes follow the kind of failure: an unknown signal is a user mistake and gives 2,
    // while a failed existence check or a failed write gives 3.
    auto change = signals::ApplyLifecycle(loaderOr->paths().signalsLog(), signalId, act->eventType, note, until);
    if (!change) {
        const core::Error& e = change.error();
        if (e.is(signals::kSignalNotFound)) {
            err(ctx, fmt::format("Error: {}\n", e.message()));
            return 2;
        }
        const char* what = e.is(signals::kLifecycleCheckFailed) ? "failed to check signal existence"
                                                                : "failed to write signal event";
        err(ctx, fmt::format("Error: {}: {}\n", what, e.message()));
        return 3;
    }

    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "signal", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            // The output takes the event type, note and id from the returned change, not from the
            // arguments. Only `subcommand` echoes the word that was typed.
            w.member("eventType", change->eventType);
            w.member("note", change->note);
            w.member("signalId", change->signalId);
            w.member("subcommand", action);
            w.endObject();
        });
    }
    std::string text = fmt::format("Signal {}: {}\n", change->signalId, change->eventType);
    if (!change->note.empty()) text += fmt::format("Note: {}\n", change->note);
    out(ctx, text);
    return 0;
}

}  // namespace cli
