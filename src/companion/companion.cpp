/*
 * Picks the command named by the first argument and passes the remaining arguments to it,
 * returning its exit code unchanged. Main looks for the version and help words before it searches
 * kCommands, and usage prints the same table, so a new row is both callable and listed.
 */
#include "companion/companion.h"

#include <string_view>

#include "companion/cli.h"

namespace companion {
namespace {

struct Command {
    std::string_view name;
    int (*run)(const std::vector<std::string>&);
    std::string_view help;
};

constexpr Command kCommands[] = {
    {"parser", RunParser, "parse a screenplay into a project; query the parsed story"},
    {"graph", RunGraph, "ingest the story into the story graph; query, write, update, delete entities"},
    {"voice", RunVoice, "resolve a voice profile; list the profiles"},
    {"bot", RunBot, "analyse scenes, characters and locations"},
    {"composition", RunComposition, "build the reading plan of a table read (composition.json) from the story"},
    {"cast", RunCast, "cast the characters and the narrator with voice profiles; show the cast"},
    {"stats", RunStats, "writer statistics: pages, running time, characters, scenes, locations"},
};

void usage() {
    std::string s = "Usage: zarno-tools <command> [options] ...\n\nCommands:\n";
    // Help texts start in one column: name and padding fill 13 places, so composition (11) gets
    // two spaces. A name longer than 13 would make the unsigned difference wrap to a huge count.
    for (const auto& c : kCommands) s += "  " + std::string(c.name) + std::string(13 - c.name.size(), ' ') + std::string(c.help) + "\n";
    s += "\n  --version  print the version\n";
    err(s);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
    if (args.empty()) {
        usage();
        return kExitUsage;
    }
    const std::string& cmd = args[0];
    if (cmd == "--version" || cmd == "-version" || cmd == "version") {
        out("zarno-tools " + toolVersion() + "\n");
        return kExitOk;
    }
    // Help that was asked for goes to standard error too; exit code 0 sets it apart from a call
    // without arguments.
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage();
        return kExitOk;
    }
    for (const auto& c : kCommands)
        if (c.name == cmd) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    err("Error: unknown command \"" + cmd + "\"\n");
    usage();
    return kExitUsage;
}

}  // namespace companion
