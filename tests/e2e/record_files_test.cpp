// The record files under damage a user can cause: a log whose last line lost
// its newline, a FIFO or a device link in place of a log, a read-only log.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inspect_fixture.h"

namespace {

namespace fs = std::filesystem;
using inspectfixture::Project;
using inspectfixture::sigId;

std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A lifecycle record appended after a last line without its newline stands on
// its own line: the signal's new state shows, and no signal is lost.
TEST(RecordFiles, AppendAfterALastLineWithoutNewline) {
    Project p;
    const std::string log = p.path(".zarno/signals.jsonl");
    std::string text = testsupport::readFile(log);
    text.pop_back();
    testsupport::writeFile(log, text);
    auto resolved = p.run({"signal", "resolve", sigId('C')});
    ASSERT_EQ(resolved.exitCode, 0) << resolved.err;
    const std::string after = testsupport::readFile(log);
    EXPECT_TRUE(after.starts_with(text + "\n{\"signalEventId\"")) << after;
    EXPECT_EQ(countLines(after), countLines(text) + 2);
    auto shown = p.run({"signals", "show", sigId('C')});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("  State: resolved\n"), std::string::npos) << shown.out;
    auto listed = p.run({"signals", "list"});
    EXPECT_NE(listed.out.find("Found 3 signal(s):"), std::string::npos) << listed.out;
    auto valid = p.run({"validate", "signals"});
    EXPECT_EQ(valid.out, "✗ Validation failed\n  ✗ Line 3: Invalid JSON: byte 2: expected a string (an object key), found 'b'\n");
}

// A FIFO or a link to /dev/zero in place of a log does not hang any command:
// readers report it, the analysis widens its scope or warns per signal.
TEST(RecordFiles, NonRegularLogsAreRefused) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "/dev/zero");
        for (const char* name : {"signals.jsonl", "story-state.jsonl"}) {
            SCOPED_TRACE(name);
            Project p(false);
            const std::string path = p.path(std::string(".zarno/") + name);
            fs::create_directories(p.path(".zarno"));
            if (fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            else fs::create_symlink("/dev/zero", path);
            const std::string subcommand = std::string(name) == "signals.jsonl" ? "signals" : "story-state";
            auto v = p.run({"validate", subcommand});
            EXPECT_EQ(v.exitCode, 2);
            EXPECT_EQ(v.out, "✗ Validation failed\n  ✗ Failed to open file: open <root>/.zarno/" + std::string(name) +
                                 ": not a regular file\n");
            auto a = p.run({"analyze"});
            if (subcommand == "signals") {
                // A link inside the project is refused before what it leads to is looked at.
                const std::string why = fifo ? "not a regular file" : "<root>/.zarno/signals.jsonl is a symbolic link";
                EXPECT_EQ(a.exitCode, 4) << a.err;
                EXPECT_NE(a.err.find("Warning: Failed to write signal event: failed to check for existing signal: "
                                     "failed to open signals.jsonl: open <root>/.zarno/signals.jsonl: " + why + "\n"),
                          std::string::npos)
                    << a.err;
            } else {
                EXPECT_EQ(a.exitCode, 0) << a.err;
                EXPECT_NE(a.out.find("Detected signals:"), std::string::npos);
            }
            if (subcommand == "story-state") {
                auto s = p.run({"snapshot", "list"});
                EXPECT_EQ(s.exitCode, 3);
                EXPECT_EQ(s.err, "Error: failed to parse story states: failed to open story-state.jsonl: open "
                                 "<root>/.zarno/story-state.jsonl: " +
                                     std::string(fifo ? "not a regular file" : "leads outside the project <root>") + "\n");
            }
        }
    }
}

// A read-only signals log that already holds every signal: nothing to write
// is success. Run as an unprivileged user, so that the file's mode binds.
TEST(RecordFiles, ReadOnlyLogHoldingEverySignal) {
    if (::geteuid() != 0 && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    Project p(false);
    auto first = p.run({"analyze", "--full"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string log = p.path(".zarno/signals.jsonl");
    const std::string before = testsupport::readFile(log);
    for (auto& e : fs::recursive_directory_iterator(p.dir.path()))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(p.dir.path(), fs::perms(0755));
    fs::permissions(log, fs::perms(0444));
    std::vector<std::string> argv = {testsupport::programPath(), "analyze", "--full", "--project", p.root};
    if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto again = testsupport::run(argv);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(testsupport::readFile(log), before);
    EXPECT_EQ(countLines(before), countLines(testsupport::readFile(log)));
}

}  // namespace
