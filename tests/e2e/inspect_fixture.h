// A small project for the inspection and export commands: a story holding
// every scene and character its signals name, a signals log with three signals
// (and one broken line), and helpers to run the program on it with the project
// root shown as "<root>".
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace inspectfixture {

// Signal identifiers of the fixture log (26 characters, like ULIDs).
inline std::string sigId(char c) { return "01HQ" + std::string(21, '0') + c; }

inline const char* kStory = R"({"schemaVersion":"1.0.0","story":{"id":"tiny","title":"Tiny",
  "scenes":[{"id":"s1","index":1,"slugline":"INT. KITCHEN - DAY","type":"scene","title":"Breakfast",
             "elements":[{"id":"e1","type":"dialogue","text":"Eggs?","characterId":"c1","order":1}]},
            {"id":"s2","index":2,"slugline":"EXT. YARD - DAY","type":"scene","title":"Chores"}],
  "characters":[{"id":"c1","name":"Ann"}],"locations":[{"id":"l1","name":"Kitchen"}]}})";

// A detected at 10:00 (high/dialogue, scenes s1 and s2) and acknowledged the next
// day; B detected at 09:00 (low/pacing, character c1, with provenance); C
// detected at 11:00 (medium/structure, story scope without targets).
inline std::string signalsLog() {
    const std::string empty =
        R"({"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}})";
    return R"({"signalEventId":"01HQE00000000000000000000A","signalId":")" + sigId('A') +
           R"(","eventType":"detected","timestamp":"2024-03-01T10:00:00Z","signal":{"signalId":")" + sigId('A') +
           R"(","severity":"high","domain":"dialogue","scope":{"kind":"scene","targets":["s1","s2"]},"message":"Too much talk","provenance":{}}})"
           "\n"
           R"({"signalEventId":"01HQE00000000000000000000B","signalId":")" + sigId('B') +
           R"(","eventType":"detected","timestamp":"2024-03-01T09:00:00Z","signal":{"signalId":")" + sigId('B') +
           R"(","severity":"low","domain":"pacing","scope":{"kind":"character","targets":["c1"]},"message":"Slow start","provenance":{"engine":"llm","version":"2"}}})"
           "\n{broken\n"
           R"({"signalEventId":"01HQE00000000000000000000C","signalId":")" + sigId('A') +
           R"(","eventType":"acknowledged","timestamp":"2024-03-02T08:30:00.5Z","signal":)" + empty +
           R"(,"note":"seen"})"
           "\n"
           R"({"signalEventId":"01HQE00000000000000000000D","signalId":")" + sigId('C') +
           R"(","eventType":"detected","timestamp":"2024-03-01T11:00:00Z","signal":{"signalId":")" + sigId('C') +
           R"(","severity":"medium","domain":"structure","scope":{"kind":"story","targets":[]},"message":"No act break","provenance":{}}})"
           "\n";
}

struct Project {
    testsupport::TempDir dir;
    std::string root;

    explicit Project(bool withSignals = true) {
        root = dir / "proj";
        testsupport::writeFile(root + "/story/story.json", kStory);
        if (withSignals) testsupport::writeFile(root + "/.zarno/signals.jsonl", signalsLog());
    }
    std::string path(const std::string& rel) const { return root + "/" + rel; }

    // Runs zarno-oru <command> <args...> --project <root>, with the root shown as "<root>".
    testsupport::RunResult run(std::vector<std::string> args) const { return runIn(std::move(args), true); }
    // The same without --project, from `cwd`.
    testsupport::RunResult runFrom(const std::string& cwd, std::vector<std::string> args) const {
        args.insert(args.begin(), testsupport::programPath());
        return masked(testsupport::run(args, cwd));
    }

private:
    testsupport::RunResult runIn(std::vector<std::string> args, bool withProject) const {
        args.insert(args.begin(), testsupport::programPath());
        if (withProject) {
            args.push_back("--project");
            args.push_back(root);
        }
        return masked(testsupport::run(args));
    }
    testsupport::RunResult masked(testsupport::RunResult r) const {
        for (std::string* s : {&r.out, &r.err})
            for (auto pos = s->find(root); pos != std::string::npos; pos = s->find(root, pos)) s->replace(pos, root.size(), "<root>");
        return r;
    }
};

// The message printed when no project can be found from a directory outside any project.
inline const std::string kNoProject =
    "Error: no VELD project found (looking for story/story.json)\nHint: Use --project <path> to specify project location\n";

// One row of a command's failure table: the arguments, the exit code and the
// exact standard error, or its beginning when the text ends in "...".
struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
};

// Runs every row from `cwd` (outside any project) and checks code, empty output and message.
template <std::size_t N>
void expectFailures(const Project& p, const std::string& cwd, const FailureCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto r = p.runFrom(cwd, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        if (c.err.ends_with("...")) EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << c.name << ": " << r.err;
        else EXPECT_EQ(r.err, c.err) << c.name;
    }
}

}  // namespace inspectfixture
