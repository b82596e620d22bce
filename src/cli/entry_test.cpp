/*
 * Checks the two scanners that pull options out of a command line. Table rows go through
 * parseGlobalFlags and are compared on project, format, quiet and the leftover words, and a second
 * call covers the remaining string and boolean flags. The other test gives
 * extractProjectFormatFlags a context with a project already set, to see what it returns and what
 * it writes into that context.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>

#include "cli/project_args.h"

namespace {

TEST(GlobalFlags, ScanTable) {
    struct Case {
        cli::Args args;
        std::string project, format;
        bool quiet;
        cli::Args rest;
    };
    // A value flag takes the next word even if that looks like a flag, so "--project --format
    // json" leaves only "json". With no next word it stays in the rest.
    const Case cases[] = {
        {{"--format=json", "--quiet", "word", "--full"}, "", "json", true, {"word", "--full"}},
        {{"--project"}, "", "text", false, {"--project"}},
        {{"--project", "--format", "json"}, "--format", "text", false, {"json"}},
        {{"--project=", "x"}, "", "text", false, {"x"}},
        {{"--project=a", "--project", "b"}, "b", "text", false, {}},
        {{"--quiet=true", "-quiet", ""}, "", "text", false, {"--quiet=true", "-quiet", ""}},
        {{"--timeout", "5s", "--cache-dir=/c", "--log-level", "debug", "--no-color", "--verbose"}, "", "text", false, {}},
    };
    for (const auto& c : cases) {
        auto g = cli::parseGlobalFlags(c.args);
        EXPECT_EQ(g.project, c.project);
        EXPECT_EQ(g.format, c.format);
        EXPECT_EQ(g.quiet, c.quiet);
        EXPECT_EQ(g.remainingArgs, c.rest);
    }
    auto g = cli::parseGlobalFlags({"--timeout", "5s", "--cache-dir=/c", "--log-level", "debug", "--no-color", "--verbose",
                                    "--log-format", "json"});
    EXPECT_EQ(g.timeout, "5s");
    EXPECT_EQ(g.cacheDir, "/c");
    EXPECT_EQ(g.logLevel, "debug");
    EXPECT_EQ(g.logFormat, "json");
    EXPECT_TRUE(g.noColor);
    EXPECT_TRUE(g.verbose);
}

TEST(ProjectFormatFlags, ExtractsBothSpellings) {
    cli::Invocation ctx;
    ctx.project = "/from/ctx";
    auto [p, rest] = cli::extractProjectFormatFlags(ctx, {"list", "--project=/a", "--format", "yaml", "-x", "--project"});
    EXPECT_EQ(p, "/a");
    EXPECT_EQ(ctx.format, "yaml");
    EXPECT_EQ(rest, (cli::Args{"list", "-x", "--project"}));
    // An explicit empty value wins over the project held in ctx.
    auto [p2, rest2] = cli::extractProjectFormatFlags(ctx, {"--project="});
    EXPECT_EQ(p2, "");
    EXPECT_TRUE(rest2.empty());
}

}  // namespace
