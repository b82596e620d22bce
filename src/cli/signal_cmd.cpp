// `signal <action> <signalId> [--note <text>] [--until <time>]`: appends one
// lifecycle record for a signal to the signals log. The feedback index shows
// the new state after its next rebuild.
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "signals/log.h"

namespace cli {

namespace {

struct Action {
    std::string_view name;
    std::string_view eventType;
};
constexpr Action kActions[] = {{"ack", "acknowledged"},
                               {"defer", "deferred"},
                               {"resolve", "resolved"},
                               {"ignore", "ignored"},
                               {"archive", "archived"}};

}  // namespace

int HandleSignal(Context& ctx, const Args& args) {
    if (args.size() < 2) {
        err(ctx, "Error: signal command requires subcommand and signalId\n"
                 "Usage: zarno-oru signal <ack|defer|resolve|ignore|archive> <signalId> [--note \"<text>\"]\n");
        return 2;
    }
    const std::string& action = args[0];
    const std::string& signalId = args[1];
    const Action* act = nullptr;
    for (const auto& a : kActions)
        if (a.name == action) act = &a;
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
    auto& loader = *loaderOr;
    const std::string signalsPath = loader.ZarnoDir() + "/signals.jsonl";

    signals::SignalGenerator gen;
    auto exists = gen.SignalExists(signalsPath, signalId);
    if (!exists) {
        err(ctx, fmt::format("Error: failed to check signal existence: {}\n", exists.error().message()));
        return 3;
    }
    if (!*exists) {
        err(ctx, fmt::format("Error: signal '{}' not found\n", signalId));
        return 2;
    }

    if (act->name == "defer" && !until.empty()) note = note.empty() ? "until: " + until : note + " (until: " + until + ")";
    const std::string eventType(act->eventType);
    if (auto st = gen.WriteSignalEvent(signalsPath, signalId, eventType, note); !st) {
        err(ctx, fmt::format("Error: failed to write signal event: {}\n", st.error().message()));
        return 3;
    }

    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "signal", 0, [&](core::JsonWriter& w) {
            w.beginObject();
            w.member("eventType", eventType);
            w.member("note", note);
            w.member("signalId", signalId);
            w.member("subcommand", action);
            w.endObject();
        });
    }
    std::string text = fmt::format("Signal {}: {}\n", signalId, eventType);
    if (!note.empty()) text += fmt::format("Note: {}\n", note);
    out(ctx, text);
    return 0;
}

}  // namespace cli
