/*
 * Checks project lookup and the signals log cache against real files in a temporary directory.
 * Each lookup case builds its own tree, writes the script and compares the project found with the
 * expected one. The log test writes records through the signals library, refreshes, changes one
 * finding's state and refreshes again, keeping the first table to show that a refresh leaves it
 * alone.
 */
#include "lsp/project.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "signals/lifecycle.h"
#include "signals/log.h"

namespace lsp {
namespace {

namespace fs = std::filesystem;

class TempTree {
public:
    TempTree() {
        // The process id separates test processes running at the same time, and the counter
        // separates the trees made within one process.
        root_ = fs::temp_directory_path() / ("lsp-project-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(root_);
    }
    ~TempTree() { fs::remove_all(root_); }
    std::string path(const std::string& rel) const { return (root_ / rel).string(); }
    void file(const std::string& rel, const std::string& text) const {
        fs::create_directories(fs::path(path(rel)).parent_path());
        std::ofstream(path(rel)) << text;
    }
    // A project at `rel` whose source record names `script` (none when empty).
    void project(const std::string& rel, const std::string& script = "") const {
        // An empty object is enough, because the lookup only asks whether story.json is a regular
        // file.
        file(rel + "/story/story.json", "{}");
        // The script is recorded by its full path inside the tree, so the comparison does not
        // depend on the working directory.
        if (!script.empty()) file(rel + "/story/source.json", "{\"version\":1,\"script\":\"" + path(script) + "\"}");
    }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(ScriptProject, FindsTheProjectThatRecordedTheScriptElseTheEnclosingOne) {
    struct Case {
        const char* name;
        std::function<void(const TempTree&)> make;
        std::string want;  // relative; empty: none
    } cases[] = {
        {"a project beside the script that records it", [](const TempTree& t) { t.project("w/heist", "w/heist.fountain"); },
         "w/heist"},
        {"that project wins over an enclosing one",
         [](const TempTree& t) {
             t.project("w");
             t.project("w/heist", "w/heist.fountain");
         },
         "w/heist"},
        {"an enclosing project that records it wins over a nearer one",
         [](const TempTree& t) {
             // The outer project records the script and the nearer one has no record, so a match
             // by record has to beat nearness.
             t.project(".", "w/heist.fountain");
             t.project("w");
         },
         "."},
        {"a project beside that records another script",
         [](const TempTree& t) {
             t.project(".");
             t.project("w/heist", "w/other.fountain");
         },
         "."},
        {"the nearest enclosing project",
         [](const TempTree& t) {
             t.project(".");
             t.project("w");
         },
         "w"},
        {"none", [](const TempTree& t) { t.project("w/heist", "w/other.fountain"); }, ""},
    };
    for (const auto& c : cases) {
        TempTree t;
        c.make(t);
        // The script must exist before the lookup: comparing a recorded path with a missing file
        // fails and would count as no match.
        t.file("w/heist.fountain", "INT. BANK - DAY\n");
        auto found = FindProject(t.path("w/heist.fountain"));
        if (c.want.empty()) {
            EXPECT_FALSE(found) << c.name << ": " << found.value_or("");
            continue;
        }
        ASSERT_TRUE(found) << c.name;
        // Compared as directories and not as text, since the expected path for "." ends in "/."
        // while the one found does not.
        EXPECT_TRUE(fs::equivalent(*found, t.path(c.want))) << c.name << ": " << *found;
    }
    // The name comes from the path alone, so nothing needs to exist at "/w".
    EXPECT_EQ(NewProjectDir("/w/heist.fountain"), "/w/heist");
}

TEST(ScriptProject, LogStateFollowsTheLatestRecordOfEachFinding) {
    TempTree t;
    const std::string log = t.path(".zarno/signals.jsonl");
    fs::create_directories(t.path(".zarno"));
    signals::Signal a{"", "low", "pacing", {"scene", {"scene-a"}, true}, "Scene is short", {}};
    signals::Signal b{"", "high", "structure", {"scene", {"scene-b"}, true}, "Scene is missing title", {}};
    const signals::SignalGenerator gen;
    ASSERT_TRUE(gen.WriteSignalDetectedEvent(log, a));
    ASSERT_TRUE(gen.WriteSignalDetectedEvent(log, b));
    const std::string hashA = *gen.ComputeSignalStateHash(a), hashB = *gen.ComputeSignalStateHash(b);

    LogState state;
    state.refresh(log);
    // Held across the second refresh so that the last check can read the old table.
    auto table = state.table();
    ASSERT_TRUE(table->contains(hashA));
    const std::string idA = table->at(hashA).signalId;
    EXPECT_EQ(table->at(hashA).state, "detected");
    EXPECT_EQ(table->at(hashB).state, "detected");

    // Appends a record for the first finding only. The changed log makes the next refresh read it
    // again, and the text "Friday" is expected back as the note "until: Friday".
    ASSERT_TRUE(signals::ApplyLifecycle(log, idA, "deferred", "", "Friday"));
    state.refresh(log);
    auto later = state.table();
    EXPECT_EQ(later->at(hashA).state, "deferred");
    EXPECT_EQ(later->at(hashA).note, "until: Friday");
    EXPECT_EQ(later->at(hashA).signalId, idA);
    EXPECT_EQ(later->at(hashB).state, "detected");
    // The table read before stays as it was.
    EXPECT_EQ(table->at(hashA).state, "detected");
}

}  // namespace
}  // namespace lsp
