// "stats": the writer statistics of a project's story (stats/stats.h): page
// count and running time from the standard screenplay layout, characters,
// scenes, locations, interior/exterior and day/night shares, who speaks with
// whom.
#include "companion/cli.h"
#include "core/fs.h"
#include "core/json_write.h"
#include "stats/stats.h"
#include "story/model.h"

namespace companion {

// Reads the parsed story, has stats::Compute count it, and prints the result as text or JSON. It
// works from the project alone and not from the script, so an edited screenplay shows up only
// after another parser parse.
int RunStats(const std::vector<std::string>& raw) {
    constexpr std::string_view kUsage =
        "Usage: zarno-tools stats [--format text|json] <project>\n\n"
        "Writer statistics of the project's story/story.json, counted from the standard\n"
        "screenplay layout (Courier 12, 55 lines a page, a page about a minute): pages and\n"
        "running time, pages and speaking time per character, dialogue and action lines\n"
        "per scene, scene lengths in story order with day/night, interior/exterior shares,\n"
        "locations by scenes and pages, and which characters share scenes.\n";
    auto a = parseArgs(raw, {{"format"}, {"json"}});
    if (!a || a->positional.size() != 1) {
        // A failed parse of the options has a message to show; a wrong number of projects gets the
        // usage text alone.
        if (!a) err("Error: " + a.error().message() + "\n");
        err(kUsage);
        return kExitUsage;
    }
    // --json only changes the default here, so an explicit --format wins, the other way round from
    // parser query. With neither option the answer is text.
    std::string format = a->get("format", a->has("json") ? "json" : "text");
    if (format != "text" && format != "json") return fail(kExitUsage, "--format must be text or json");
    const std::string project = projectRoot(a->positional[0]);
    const std::string storyPath = project + "/story/story.json";
    if (!core::isRegularFile(storyPath))
        return fail(kExitUsage, "no story at " + storyPath + " (parse a screenplay first: zarno-tools parser parse)");
    auto g = story::Parse(storyPath);
    if (!g) return fail(kExitUsage, g.error().message());
    // The forced page breaks are fetched through the project, apart from the story, and they
    // change the page count: two short scenes that share a page count as two pages with a break
    // between them.
    const stats::StoryStats st = stats::Compute(g->story, stats::forcedBreaksOf(project));
    if (format == "json") {
        core::JsonWriter w(2);
        stats::WriteJSON(w, st);
        outJson(w.take() + "\n");
    } else {
        out(stats::Text(st));
    }
    return kExitOk;
}

}  // namespace companion
