// The program's entry: usage, dispatch, update switches and version output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inspect_fixture.h"
#include "support/test_support.h"

namespace {

using testsupport::run;

// The usage tests compare this text byte for byte with standard error, both alone and after the
// "unknown command" line, so a change to a command, a flag or the spacing in the program's help
// must be made here too.
const std::string kUsage =
    "zarno-oru - Oru\n"
    "\n"
    "Usage: zarno-oru <command> [flags] [arguments]\n"
    "\n"
    "Commands:\n"
    "  doctor      Preflight checks for environment and project validity\n"
    "  version     Print build metadata\n"
    "  analyze     Run analyzers and emit results\n"
    "  daemon      Run background incremental mode\n"
    "  signals     Inspect and query signals\n"
    "  signal      Mutate signal lifecycle\n"
    "  events      Inspect semantic events\n"
    "  validate    Schema validation utilities\n"
    "  snapshot    Manage story-state snapshots\n"
    "  export      Produce external consumables\n"
    "  check       Report findings as linter output\n"
    "  lsp         Serve a language server for Fountain scripts\n"
    "  read        Voice a table read of the story\n"
    "\n"
    "Global flags:\n"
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
    "\n"
    "Run 'zarno-oru <command> --help' for command-specific help.\n";

// Only the first argument picks the command, and its case counts: "Version" is unknown, and so is
// "--project" placed before "analyze". A bare call prints the same usage as "help" but exits with
// 1 instead of 0.
TEST(Entry, UsageAndUnknownCommands) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Each row holds the arguments without the program path, the exit code and the complete
    // standard error. The --update-install rows expect the error alone, without the usage after
    // it, whether or not a command comes first.
    const Case cases[] = {
        {{}, 1, kUsage},
        {{"help"}, 0, kUsage},
        {{"-h"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"bogus"}, 1, "Error: unknown command 'bogus'\n" + kUsage},
        {{"--project", "/tmp", "analyze"}, 1, "Error: unknown command '--project'\n" + kUsage},
        {{"Version"}, 1, "Error: unknown command 'Version'\n" + kUsage},
        {{"--update-install"}, 1, "Error: --update-install requires --update-check\n"},
        {{"version", "--update-install"}, 1, "Error: --update-install requires --update-check\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testsupport::programPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        // The first row has no arguments, so the failure label must not read args[0] there.
        EXPECT_EQ(r.exitCode, c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Entry, VersionTextAndJson) {
    for (const char* cmd : {"version", "-version", "--version"}) {
        // Version has no YAML form of its own: "yaml" gives the same five text lines as "text".
        // The trailing "ignored" and "-x" show that surplus arguments do not make it fail.
        for (const char* fmt : {"--format=text", "--format=yaml"}) {
            auto r = run({testsupport::programPath(), cmd, fmt, "ignored", "-x"});
            EXPECT_EQ(r.exitCode, 0);
            EXPECT_EQ(r.err, "");
            std::vector<std::string> lines;
            std::size_t pos = 0;
            // Cuts the output at each newline, so the newline after the last line adds no empty
            // entry and the count below is exactly the number of printed lines.
            while (pos < r.out.size()) {
                auto nl = r.out.find('\n', pos);
                lines.push_back(r.out.substr(pos, nl - pos));
                pos = nl + 1;
            }
            ASSERT_EQ(lines.size(), 5u) << r.out;
            EXPECT_EQ(lines[0], "zarno-oru version 0.0.90");
            // Commit, build date and compiler version differ between builds, so only their labels
            // are compared, each anchored at the start of its line.
            EXPECT_EQ(lines[1].rfind("Commit: ", 0), 0u);
            EXPECT_EQ(lines[2].rfind("Build date: ", 0), 0u);
            EXPECT_EQ(lines[3].rfind("Compiler: g++ ", 0), 0u);
            EXPECT_EQ(lines[4], "Schema set version: 1.0");
        }
    }
    auto r = run({testsupport::programPath(), "version", "--format", "json"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.back(), '\n');
    // The ordered variant keeps the keys as the program wrote them. The default json type would
    // sort them, putting "buildDate" before "version", and the check on the order of dataKeys
    // would fail.
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys, dataKeys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    for (auto& [k, v] : j["data"].items()) dataKeys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "data", "ok"}));
    EXPECT_EQ(dataKeys, (std::vector<std::string>{"version", "commit", "buildDate", "compiler", "schemaSetVersion"}));
    EXPECT_EQ(j["data"]["version"], "0.0.90");
    // The first 26 characters cover the brace, the newline and the whole "command" line with its
    // two-space indent, which pins the indented layout that parsing cannot see.
    EXPECT_EQ(r.out.substr(0, 26), "{\n  \"command\": \"version\",\n");
}

// Although "analyze" is named, the error comes from the update check and nothing is printed, so
// the switch takes over before dispatch. The test expects the check to fail; its cause can vary,
// so only the prefix is compared.
TEST(Entry, UpdateCheckRunsInsteadOfTheCommand) {
    auto r = run({testsupport::programPath(), "analyze", "--update-check"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("Error: update check failed: ", 0), 0u);
    EXPECT_EQ(r.out, "");
}

// Every command checks that its report reached standard output: with output
// to a full device the command fails as `export` does, never with exit 0.
TEST(Entry, OutputThatCannotBeWrittenFails) {
    const inspectfixture::Project p;
    ASSERT_EQ(p.run({"analyze"}).exitCode, 0);  // records a story state for `validate story-state`
    const std::vector<std::vector<std::string>> commands = {
        {"version"},        {"version", "--format", "json"}, {"signals", "list"},
        {"signals", "list", "--format", "json"}, {"events", "list"}, {"snapshot", "list"},
        {"validate", "story-state"}, {"doctor"},        {"analyze"},
    };
    for (const auto& c : commands) {
        // The shell only redirects; the program and its arguments pass as they are.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", testsupport::programPath()};
        // With `sh -c`, the first word after the script becomes $0 and the rest become "$@", so
        // the program path must come directly before the command's own arguments.
        argv.insert(argv.end(), c.begin(), c.end());
        // The project flag goes last because the first argument must be the command.
        argv.insert(argv.end(), {"--project", p.root});
        const auto r = run(argv);
        const std::string name = testing::PrintToString(c);
        EXPECT_EQ(r.exitCode, 3) << name << "\n" << r.err;
        // Searched for rather than compared whole, so a command may write other lines to standard
        // error too. The message names /dev/stdout even though the shell has pointed it at
        // /dev/full.
        EXPECT_NE(r.err.find("Error: failed to write output: write /dev/stdout: no space left on device\n"), std::string::npos)
            << name << "\n" << r.err;
    }
    // Help writes its usage to standard error: there is where it must arrive.
    for (const char* help : {"help", "--help", "-h"}) {
        // Standard error is the full device here, so no message can be read back and the exit code
        // is the only evidence.
        const auto r = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full", testsupport::programPath(), help});
        EXPECT_EQ(r.exitCode, 3) << help;
    }
}

}  // namespace
