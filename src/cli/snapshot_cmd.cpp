// `snapshot create|list|show`: named story-state snapshots in the project's
// story-state log (.zarno/story-state.jsonl).
#include <fmt/format.h>

#include "cli/entry.h"
#include "cli/inspect_output.h"
#include "cli/output.h"
#include "cli/project_args.h"
#include "core/flags.h"
#include "story/snapshot.h"

namespace cli {

namespace {

// Shared by list and show so that both give a snapshot the same form. `create` writes its own
// object, with the hash under `storyStateHash` and without a timestamp.
void writeSnapshot(core::JsonWriter& w, const story::StoryState& s) {
    w.beginObject();
    w.member("note", s.note);
    w.member("snapshotId", s.snapshotId);
    w.member("stateHash", s.stateHash);
    w.member("timestamp", s.timestamp);
    w.endObject();
}

int handleSnapshotCreate(Invocation& ctx, const Args& args) {
    // The project and format flags are taken out first, because the flag set below declares only
    // `--note` and would meet them as flags it does not know.
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, args);
    std::string note;
    core::FlagSet fs("snapshot create", "Create a story state snapshot");
    fs.stringFlag("note", &note, "", "Optional note for the snapshot");
    Args positional;
    if (!parseFlagsOrReport(ctx, fs, rest, positional)) return 1;

    auto loaderOr = resolveAndLoadProject(ctx, projectPath);
    if (!loaderOr) return loaderOr.error();
    auto& loader = *loaderOr;
    const project::Paths paths = loader.paths();
    std::string storyPath = loader.ResolveStoryJSON();
    // An empty result means no story file was resolved. The project's default path is used then,
    // so CreateSnapshot is given a path to try and can report a failure on it.
    if (storyPath.empty()) storyPath = paths.storyJSON();
    auto snap = story::CreateSnapshot(storyPath, paths.storyStateLog(), note);
    if (!snap) {
        const core::Error& e = snap.error();
        // A story that cannot be read is a problem with the input and gives exit 2. Failing to
        // hash the state or to save the snapshot gives 3.
        const bool unreadable = e.is(story::kSnapshotStoryUnreadable);
        const char* what = unreadable                            ? "failed to parse story"
                           : e.is(story::kSnapshotHashFailed) ? "failed to compute state hash"
                                                                 : "failed to save snapshot";
        err(ctx, fmt::format("Error: {}: {}\n", what, e.message()));
        return unreadable ? 2 : 3;
    }
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "snapshot create", 2, [&](core::JsonWriter& w) {
            w.beginObject();
            w.member("note", snap->note);
            w.member("snapshotId", snap->snapshotId);
            w.member("storyStateHash", snap->stateHash);
            w.endObject();
        });
    }
    std::string text = fmt::format("Snapshot created: {}\nState hash: {}\n", snap->snapshotId, snap->stateHash);
    // The note is optional, and an empty one prints no line in text. The JSON form has the `note`
    // key either way.
    if (!snap->note.empty()) text += fmt::format("Note: {}\n", snap->note);
    out(ctx, text);
    return 0;
}

// Loads the project and the snapshots of its log (the oldest `limit` when
// positive); the error is the exit code.
Exit<std::vector<story::StoryState>> loadSnapshots(Invocation& ctx, const std::string& projectPath, std::int64_t limit = 0) {
    auto loaderOr = resolveAndLoadProject(ctx, projectPath);
    if (!loaderOr) return std::unexpected(loaderOr.error());
    // Nothing is printed on success, so list and show can each choose their own output. An empty
    // list is a success here, and the callers decide what it means.
    auto states = story::ListSnapshots(loaderOr->paths().storyStateLog(), limit);
    if (!states) {
        err(ctx, fmt::format("Error: failed to parse story states: {}\n", states.error().message()));
        return std::unexpected(3);
    }
    return std::move(*states);
}

// The limit is applied while loading, so the count and the heading give the number shown, not the
// number stored. With 5 snapshots in the log and `--limit 2`, the heading reads "Snapshots (2):".
int handleSnapshotList(Invocation& ctx, const Args& args) {
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, args);
    std::int64_t limit = 0;
    core::FlagSet fs("snapshot list", "List story state snapshots");
    fs.intFlag("limit", &limit, 0, "Limit number of snapshots to display (0 = all)");
    Args positional;
    if (!parseFlagsOrReport(ctx, fs, rest, positional)) return 1;

    auto snapsOr = loadSnapshots(ctx, projectPath, limit);
    if (!snapsOr) return snapsOr.error();
    auto& snaps = *snapsOr;

    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "snapshot list", 2, [&](core::JsonWriter& w) {
            w.beginObject();
            w.key("count");
            w.integer(static_cast<std::int64_t>(snaps.size()));
            w.key("snapshots");
            w.beginArray();
            for (const auto& s : snaps) writeSnapshot(w, s);
            w.endArray();
            w.endObject();
        });
    }
    // Checked after the JSON branch, so a JSON caller gets a count of 0 and an empty array instead
    // of this sentence.
    if (snaps.empty()) {
        out(ctx, "No snapshots found\n");
        return 0;
    }
    std::string text = fmt::format("Snapshots ({}):\n", snaps.size());
    for (const auto& s : snaps) {
        // An entry can lack an id. The placeholder keeps its line readable, while the JSON form
        // writes the empty id unchanged.
        text += fmt::format("  {} - {}\n", s.snapshotId.empty() ? "<no-id>" : s.snapshotId, s.timestamp);
        if (!s.note.empty()) text += fmt::format("    Note: {}\n", s.note);
        text += fmt::format("    Hash: {}\n", s.stateHash);
    }
    out(ctx, text);
    return 0;
}

// The id is the first argument and is taken before flags are looked at, so `snapshot show
// --project p s1` would search for a snapshot named `--project`.
int handleSnapshotShow(Invocation& ctx, const Args& args) {
    if (args.empty()) {
        err(ctx, "Error: snapshot show requires a snapshot ID\nUsage: zarno-oru snapshot show <snapshotId>\n");
        return 1;
    }
    const std::string& id = args[0];
    auto [projectPath, rest] = extractProjectFormatFlags(ctx, Args(args.begin() + 1, args.end()));
    // Loads without a limit. A limited list could leave out the very snapshot asked for and report
    // it as not found.
    auto snapsOr = loadSnapshots(ctx, projectPath);
    if (!snapsOr) return snapsOr.error();
    auto& snaps = *snapsOr;
    // `found` points into `snaps`, so the list has to stay alive and unchanged until the output is
    // written. A null result means that no snapshot matched, which gives exit 2.
    const story::StoryState* found = story::FindSnapshot(snaps, id);
    if (!found) {
        err(ctx, fmt::format("Error: snapshot not found: {}\n", id));
        return 2;
    }
    if (ctx.format == "json") {
        return writeJsonEnvelope(ctx, "snapshot show", 2, [&](core::JsonWriter& w) { writeSnapshot(w, *found); });
    }
    std::string text =
        fmt::format("Snapshot: {}\nTimestamp: {}\nState hash: {}\n", found->snapshotId, found->timestamp, found->stateHash);
    if (!found->note.empty()) text += fmt::format("Note: {}\n", found->note);
    out(ctx, text);
    return 0;
}

}  // namespace

// Maps the first word to its handler. The names also appear in the usage text, which must be
// changed together with the table.
int HandleSnapshot(Invocation& ctx, const Args& args) {
    static constexpr Subcommand kSubcommands[] = {
        {"create", handleSnapshotCreate},
        {"list", handleSnapshotList},
        {"show", handleSnapshotShow},
    };
    return dispatchSubcommand(ctx, args, kSubcommands,
                              "Error: snapshot command requires a subcommand\nUsage: zarno-oru snapshot <create|list|show> [flags]\n",
                              1);
}

}  // namespace cli
