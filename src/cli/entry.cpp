/*
 * Turns the raw argument list into one command call and its exit code. Update requests are picked
 * out first and end the run; otherwise the first argument names the command, and the rest is split
 * into global flags, which fill an Invocation, and leftovers, which go to the handler found in the
 * command table. That table also feeds the help text, so dispatch and help stay in step. Handler
 * results pass through finishOutput before they become the exit code.
 */
#include "cli/entry.h"

#include <cerrno>
#include <malloc.h>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/update.h"

namespace cli {

// Built once, on the first call, and shared afterwards by reference. The order of the rows is the
// order in which the help lists them; adding a row makes a command both callable and documented.
const std::vector<Command>& commands() {
    static const std::vector<Command> kCommands = {
        {"doctor", "Preflight checks for environment and project validity", HandleDoctor},
        {"version", "Print build metadata", HandleVersion},
        {"analyze", "Run analyzers and emit results", HandleAnalyze},
        {"daemon", "Run background incremental mode", HandleDaemon},
        {"signals", "Inspect and query signals", HandleSignals},
        {"signal", "Mutate signal lifecycle", HandleSignal},
        {"events", "Inspect semantic events", HandleEvents},
        {"validate", "Schema validation utilities", HandleValidate},
        {"snapshot", "Manage story-state snapshots", HandleSnapshot},
        {"export", "Produce external consumables", HandleExport},
        {"check", "Report findings as linter output", HandleCheck},
        {"lsp", "Serve a language server for Fountain scripts", HandleLsp},
        {"read", "Voice a table read of the story", HandleRead},
    };
    return kCommands;
}

std::string usageText() {
    std::string out = "zarno-oru - Oru\n\nUsage: zarno-oru <command> [flags] [arguments]\n\nCommands:\n";
    // Names are padded to twelve columns, so "doctor" is followed by six spaces. A name of twelve
    // or more characters would touch its description.
    for (const auto& c : commands()) out += fmt::format("  {:<12}{}\n", c.name, c.description);
    // The flag column is aligned by hand; some rows are deliberately wider.
    out +=
        "\nGlobal flags:\n"
        "  --update-check         Check latest GitHub release and compare with current version\n"
        "  --update-install       Install latest release binary (requires --update-check)\n"
        "  --project <path>        Path to VELDP project root (default: cwd)\n"
        "  --format <text|json|yaml>  Output format (default: text)\n"
        "  --quiet                Suppress non-essential output\n"
        "  --verbose              More detail in stderr logs\n"
        "  --log-format <text|json>   Logger format (default: text)\n"
        "  --log-level <error|warn|info|debug> (default: info)\n"
        "  --no-color             Disable ANSI coloring\n"
        "  --timeout <duration>   Max runtime for command\n"
        "  --cache-dir <path>     Override cache directory\n"
        "\nRun 'zarno-oru <command> --help' for command-specific help.\n";
    return out;
}

// Accepts both "--format=json" and "--format json". In the second form index moves onto the value,
// so the caller's loop steps past it. A flag given last with no value returns false and leaves
// dest alone, whereas "--format=" succeeds and sets an empty string.
bool consumeGlobalStringFlag(const std::string& arg, std::string_view name, std::string& dest, const Args& args,
                             std::size_t& index) {
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
        dest = arg.substr(name.size() + 1);
        return true;
    }
    if (arg == name && index + 1 < args.size()) {
        dest = args[++index];
        return true;
    }
    return false;
}

// Global flags may stand anywhere after the command, and a repeated one takes its last value.
// Whatever is not recognised keeps its order for the command's own parser: "--min-severity high
// --quiet" sets quiet and leaves "--min-severity high".
GlobalFlags parseGlobalFlags(const Args& args) {
    GlobalFlags g;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') {
            g.remainingArgs.push_back(arg);
            continue;
        }
        if (consumeGlobalStringFlag(arg, "--project", g.project, args, i) ||
            consumeGlobalStringFlag(arg, "--format", g.format, args, i) ||
            consumeGlobalStringFlag(arg, "--log-format", g.logFormat, args, i) ||
            consumeGlobalStringFlag(arg, "--log-level", g.logLevel, args, i) ||
            consumeGlobalStringFlag(arg, "--timeout", g.timeout, args, i) ||
            consumeGlobalStringFlag(arg, "--cache-dir", g.cacheDir, args, i))
            continue;
        if (arg == "--quiet") g.quiet = true;
        else if (arg == "--verbose") g.verbose = true;
        else if (arg == "--no-color") g.noColor = true;
        else g.remainingArgs.push_back(arg);
    }
    return g;
}

namespace {

// Help is the one command whose output goes to standard error; like every
// other command's output it must arrive, or the command fails with 3.
int printHelp(Invocation& ctx) {
    // Cleared so that an error number left by an earlier call is not blamed on this write; if the
    // write fails without setting one, EIO stands in.
    errno = 0;
    const std::string text = usageText();
    // The flush is part of the test because fwrite may merely fill a buffer, with the failure
    // showing up when it is emptied.
    const bool written = std::fwrite(text.data(), 1, text.size(), ctx.err) == text.size() && std::fflush(ctx.err) == 0 &&
                         !std::ferror(ctx.err);
    if (!written) {
        const int code = errno != 0 ? errno : EIO;
        err(ctx, "Error: failed to write output: " + core::errnoError("write", "/dev/stderr", code).message() + "\n");
        return 3;
    }
    return finishOutput(ctx, 0);
}

}  // namespace

// The command must come first: "--quiet check" is taken as an unknown command named "--quiet" and
// returns 1. The update flags are the exception, since they are removed from any position before
// the command is read.
int run(const Args& argsIn) {
    bool updateCheck = false, updateInstall = false;
    Args args;
    args.reserve(argsIn.size());
    for (const auto& a : argsIn) {
        if (a == "--update-check") updateCheck = true;
        else if (a == "--update-install") updateInstall = true;
        else args.push_back(a);
    }
    if (updateInstall && !updateCheck) {
        std::fputs("Error: --update-install requires --update-check\n", stderr);
        return 1;
    }
    // An update check replaces the command, so "analyze --update-check" does not analyze anything.
    if (updateCheck) {
        if (auto st = checkForUpdate(updateInstall); !st) {
            std::fputs(fmt::format("Error: update check failed: {}\n", st.error().message()).c_str(), stderr);
            return 1;
        }
        Invocation ctx;
        return finishOutput(ctx, 0);
    }
    if (args.empty()) {
        std::fputs(usageText().c_str(), stderr);
        return 1;
    }
    const std::string& command = args[0];
    GlobalFlags g = parseGlobalFlags(Args(args.begin() + 1, args.end()));
    Invocation ctx;
    ctx.project = g.project;
    ctx.format = g.format;
    ctx.quiet = g.quiet;
    ctx.verbose = g.verbose;
    ctx.logFormat = g.logFormat;
    ctx.logLevel = g.logLevel;
    ctx.noColor = g.noColor;
    ctx.timeout = g.timeout;
    ctx.cacheDir = g.cacheDir;

    // Help has no row in the table, so it must be caught before the lookup, which would report it
    // as unknown.
    if (command == "-h" || command == "help" || command == "--help") return printHelp(ctx);
    std::string_view name = command;
    if (name == "-version" || name == "--version") name = "version";
    // A one-shot command reads the story, builds its model and encodes it
    // several times (cache, hash, report) before it exits. Its large buffers
    // (file text, parser buffers, growing strings and lists) are taken from the
    // heap and reused there instead of being mapped afresh each time: most of
    // the page faults of `analyze` on a large story were such mappings. The
    // daemon keeps the allocator's defaults, so that memory goes back.
    if (name != "daemon" && name != "lsp") mallopt(M_MMAP_THRESHOLD, 256 << 20);
    // Names match exactly. The handler runs while the arguments of finishOutput are evaluated, so
    // finishOutput receives its exit code and the same ctx after the command has done its work.
    for (const auto& c : commands())
        if (name == c.name) return finishOutput(ctx, c.handler(ctx, g.remainingArgs));
    std::fputs(fmt::format("Error: unknown command '{}'\n", command).c_str(), stderr);
    std::fputs(usageText().c_str(), stderr);
    return 1;
}

}  // namespace cli
