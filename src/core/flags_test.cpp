/*
 * Checks the flag parser from the outside: which arguments it consumes, what it writes to the
 * destinations, and the exact text it prints. Output is captured in memory by pointing the flag
 * set at a temporary stream. In the second test one flag set serves every failing case, so the
 * expected usage stays the same throughout.
 */
#include "core/flags.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Owns a memory stream and the buffer that open_memstream allocates for it.
struct Captured {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    std::string text() {
        // buf and len are only brought up to date by a flush or close.
        std::fflush(f);
        return std::string(buf, len);
    }
    ~Captured() {
        // The stream must be closed before its buffer is freed.
        std::fclose(f);
        std::free(buf);
    }
};

TEST(FlagSet, ParsesFormsAndStopsAtFirstNonFlag) {
    core::FlagSet fs("demo", "Demo command");
    std::string name;
    bool full = false;
    std::int64_t n = 0;
    fs.stringFlag("name", &name, "x", "The name");
    fs.boolFlag("full", &full, false, "Everything");
    fs.intFlag("n", &n, 0, "Count");
    // "-dash" becomes the value of name despite its dash, full goes to false and then true, and
    // "word" stops parsing, so n stays 3.
    auto rest = fs.parse({"--name", "-dash", "-full=false", "--n=3", "-full", "word", "-n", "9"});
    ASSERT_TRUE(rest);
    EXPECT_EQ(name, "-dash");
    EXPECT_TRUE(full);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(*rest, (std::vector<std::string>{"word", "-n", "9"}));
    auto afterDashes = fs.parse({"--", "-n", "1"});
    ASSERT_TRUE(afterDashes);
    EXPECT_EQ(afterDashes->size(), 2u);
}

TEST(FlagSet, UsageAndErrors) {
    core::FlagSet fs("analyze", "Run analyzers and emit results");
    std::string scope;
    bool full = false;
    core::Duration d{};
    fs.stringFlag("scope", &scope, "story", "Analysis scope");
    fs.boolFlag("full", &full, false, "Force full analysis");
    fs.durationFlag("wait", &d, std::chrono::seconds(5), "How long");
    // Flags come out sorted by name, not in the order registered, and full shows no default
    // because it is false.
    EXPECT_EQ(fs.usage(),
              "Usage: zarno-oru analyze [flags]\n\nRun analyzers and emit results\n\n"
              "  -full\n    \tForce full analysis\n"
              "  -scope string\n    \tAnalysis scope (default \"story\")\n"
              "  -wait duration\n    \tHow long (default 5s)\n");

    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-bogus"}, "flag provided but not defined: -bogus\n"},
        {{"-full=maybe"}, "invalid boolean value \"maybe\" for -full: parse error\n"},
        {{"-scope"}, "flag needs an argument: -scope\n"},
        {{"-wait", "soon"}, "invalid value \"soon\" for flag -wait: time: invalid duration \"soon\"\n"},
    };
    for (const auto& c : cases) {
        Captured cap;
        fs.setOutput(cap.f);
        auto r = fs.parse(c.args);
        ASSERT_FALSE(r);
        // Help cases have an empty first line, so their output must be the usage alone.
        EXPECT_EQ(cap.text(), c.firstLine + fs.usage()) << c.args[0];
        if (c.firstLine.empty()) {
            EXPECT_EQ(r.error().message(), "flag: help requested");
            EXPECT_TRUE(r.error().is(core::kFlagHelpRequested));
        }
    }
}

}  // namespace
