// The analyze command end to end on small temporary projects.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

// Two scenes, three characters: every rule group but character consistency has
// something to say about it.
const char* kTinyStory = R"({"schemaVersion":"1.0.0","story":{"id":"tiny","title":"Tiny <Tale>",
  "scenes":[
    {"id":"s1","index":1,"slugline":"INT. KITCHEN - DAY","type":"scene","title":"Breakfast","lineCount":3,
     "elements":[{"id":"e1","type":"dialogue","text":"Eggs?","characterId":"c1","order":1},
                 {"id":"e2","type":"action","text":"Bob shrugs.","order":2}]},
    {"id":"s2","index":2,"slugline":"EXT. GARDEN - NIGHT","type":"act","title":"Night",
     "elements":[{"id":"e3","type":"dialogue","text":"Stars.","characterId":"c2","order":1},
                 {"id":"e4","type":"dialogue","text":"Yes.","characterId":"c1","order":2}]}],
  "characters":[{"id":"c1","name":"Ann","dialogueLines":3},{"id":"c2","name":"Bob","dialogueLines":1},
                {"id":"c3","name":"Cy"}],
  "locations":[{"id":"l1","name":"Kitchen"}]}})";

// Gives each test its own project holding kTinyStory and runs the real program on it. What a run
// leaves in the project stays for the next run of the same test, so the order of the analyze()
// calls matters: a second call on an unchanged story behaves differently from the first.
struct Analyze : ::testing::Test {
    TempDir dir;
    std::string root;
    void SetUp() override {
        root = dir / "proj";
        writeFile(root + "/story/story.json", kTinyStory);
    }
    // Runs analyze on the project with `extra` after the common arguments, and replaces the
    // project path in both outputs so that they can be compared with fixed text.
    testsupport::RunResult analyze(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{testsupport::programPath(), "analyze", "--project", root};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = testsupport::run(argv);
        // Paths differ per run; hashes and ids are checked separately.
        for (std::string* s : {&r.out, &r.err}) {
            // The search goes on from the same position after each replacement. It ends because
            // "<root>" does not contain the project path.
            for (auto pos = s->find(root); pos != std::string::npos; pos = s->find(root, pos)) s->replace(pos, root.size(), "<root>");
        }
        return r;
    }
    std::size_t logLines(const std::string& name) {
        std::string text = testsupport::readFile(root + "/.zarno/" + name);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // A directory iterator gives no fixed order, so the records are sorted by runId. The tests
    // then index them by run, 0 being the first, which relies on later runs having greater ids.
    std::vector<nlohmann::json> runRecords() {
        std::vector<nlohmann::json> out;
        for (auto& e : fs::directory_iterator(root + "/analysis")) out.push_back(nlohmann::json::parse(testsupport::readFile(e.path())));
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a["runId"] < b["runId"]; });
        return out;
    }
};

// The report kTinyStory must give, in this order. The 75.0% comes from the characters'
// dialogueLines, 3 for Ann and 1 for Bob, so 3/4; Cy has none. Scene s1 counts as 3 lines through
// its lineCount, although it lists only two elements, while s2 has two elements, both dialogue,
// which makes 100.0%.
const std::string kSignalsText =
    "\nDetected signals:\n"
    "  [1] Character 'Cy' has no dialogue lines - consider giving this character a voice (low/dialogue)\n"
    "       Scope: character: c3\n"
    "  [2] Character 'ANN' dominates dialogue with 75.0% of all dialogue lines (3/4) - consider balancing dialogue across characters (medium/dialogue)\n"
    "       Scope: character: c1\n"
    "  [3] Scene 'INT. KITCHEN - DAY' has unclear purpose - consider clarifying whether this scene serves action, exposition, or character development (dialogue: 1 lines, action: 1 lines) (low/scene-purpose)\n"
    "       Scope: scene: s1\n"
    "  [4] Scene 'EXT. GARDEN - NIGHT' has unclear purpose - consider clarifying whether this scene serves action, exposition, or character development (dialogue: 2 lines, action: 0 lines) (low/scene-purpose)\n"
    "       Scope: scene: s2\n"
    "  [5] Scene 'INT. KITCHEN - DAY' is very short (3 total lines) - consider expanding to provide more context or combining with adjacent scenes (low/pacing)\n"
    "       Scope: scene: s1\n"
    "  [6] Scene 'EXT. GARDEN - NIGHT' has high dialogue density (100.0% dialogue, 2 dialogue lines / 2 total content lines) - consider adding more action or visual elements to balance pacing (medium/pacing)\n"
    "       Scope: scene: s2\n"
    "\nTotal signals detected: 6\n";

// The label is 11 characters long, so the 64 characters after it are the hash. Without the label
// the result is empty, which the size check in the caller catches.
std::string hashOf(const std::string& out) {
    auto pos = out.find("  Current: ");
    return pos == std::string::npos ? "" : out.substr(pos + 11, 64);
}

// Three runs on the same story: the first computes and records everything, the second finds the
// hash unchanged, the third is forced. Each relies on the files left by the one before.
TEST_F(Analyze, FirstPassThenUnchangedThenFull) {
    auto r = analyze();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The hash is taken from the output and put back into the expected text, so the test pins its
    // length and place but not its value.
    const std::string hash = hashOf(r.out);
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_EQ(r.out,
              "Resolved project paths:\n"
              "  story.json: <root>/story/story.json (cached)\n"
              "  text.fountain: not found\n"
              "  metadata directory: not found\n"
              "  Optional metadata files:\n"
              "    events.jsonl: not found\n"
              "    signals.jsonl: not found\n"
              "    story-state.jsonl: not found\n"
              "\nAnalysis scope:\n"
              "  Kind: story\n"
              "  Targets: (full story)\n"
              "\nStory state hash:\n"
              "  Current: " + hash + "\n"
              "  Status: first run (no previous hash)\n"
              "\nStory graph:\n"
              "  Story ID: tiny\n"
              "  Title: Tiny <Tale>\n"
              "  Scenes: 2\n"
              "    - s1: Breakfast (type: scene)\n"
              "    - s2: Night (type: act)\n"
              "  Characters: 3\n"
              "    - c1: Ann\n"
              "    - c2: Bob\n"
              "    - c3: Cy\n"
              "  Locations: 1\n"
              "    - l1: Kitchen\n" +
                  kSignalsText);
    // One line for each of the six signals, and one for the story state.
    EXPECT_EQ(logLines("signals.jsonl"), 6u);
    EXPECT_EQ(logLines("story-state.jsonl"), 1u);
    EXPECT_TRUE(fs::exists(root + "/.zarno/graph-cache.json"));

    // Unchanged: the rules are skipped, nothing is appended.
    r = analyze({"--format=json"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              R"J({"command":"analyze","data":{"cache":{"metadataDirCached":false,"storyJSONCached":true,"textFountainCached":false},)J"
              R"J("optionalMetadata":{"events.jsonl":{"path":"","exists":false,"readable":false},"signals.jsonl":{"path":"","exists":false,"readable":false},)J"
              R"J("story-state.jsonl":{"path":"","exists":false,"readable":false}},"paths":{"metadataDir":"","optionalFiles":{},)J"
              R"J("storyJSON":"<root>/story/story.json","textFountain":""},"scope":{"kind":"story","targets":[]},"signals":{"count":0,"items":[]},)J"
              R"J("stateHash":{"current":")J" + hash + R"J(","matches":true,"previous":")J" + hash +
              R"J(","recomputationSkipped":true},"storyGraph":{"nodes":{"characters":{"count":3,"items":[{"id":"c1","name":"Ann","dialogueLines":3},)J"
              R"J({"id":"c2","name":"Bob","dialogueLines":1},{"id":"c3","name":"Cy"}]},"locations":{"count":1,"items":[{"id":"l1","name":"Kitchen"}]},)J"
              R"J("scenes":{"count":2,"items":[{"id":"s1","index":1,"slugline":"INT. KITCHEN - DAY","type":"scene","lineCount":3,"elements":[)J"
              R"J({"id":"e1","type":"dialogue","text":"Eggs?","characterId":"c1","order":1},{"id":"e2","type":"action","text":"Bob shrugs.","order":2}],)J"
              R"J("title":"Breakfast"},{"id":"s2","index":2,"slugline":"EXT. GARDEN - NIGHT","type":"act","elements":[{"id":"e3","type":"dialogue",)J"
              R"J("text":"Stars.","characterId":"c2","order":1},{"id":"e4","type":"dialogue","text":"Yes.","characterId":"c1","order":2}],)J"
              R"J("title":"Night"}]}},"story":{"id":"tiny","title":"Tiny \u003cTale\u003e"}}},"ok":true})J"
              "\n");
    // The second run matched the recorded hash, so it adds no second state record.
    EXPECT_EQ(logLines("story-state.jsonl"), 1u);

    // Forced: the rules run again, but the log already knows every signal.
    r = analyze({"--full"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("  Full analysis: forced (--full flag)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  Status: full analysis forced (--full flag)\n"), std::string::npos);
    EXPECT_NE(r.out.find(kSignalsText), std::string::npos);
    EXPECT_EQ(logLines("signals.jsonl"), 6u);

    // Every run leaves its own record, including the one that skipped the rules.
    auto records = runRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["result"]["signalsEmitted"], 0);
    EXPECT_EQ(records[1]["result"]["hashMatches"], true);
    // The skipped run still names all five rules as executed, so this list alone does not tell
    // whether they ran; the count of signals and hashMatches do.
    EXPECT_EQ(records[1]["rules"]["executed"].size(), 5u);
    EXPECT_EQ(records[2]["scope"]["fullAnalysisForced"], true);
    EXPECT_EQ(records[2]["result"]["scopesEvaluated"], nlohmann::json::parse(R"(["story"])"));
}

// Checks the form of one signal in the JSON report. Its id differs from run to run, so only the
// length is fixed, 26 characters as in any ULID.
TEST_F(Analyze, SignalIdsInJsonAreFreshUlids) {
    auto r = analyze({"--format", "json"});
    ASSERT_EQ(r.exitCode, 0);
    auto j = nlohmann::json::parse(r.out);
    auto& items = j["data"]["signals"]["items"];
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0]["signalId"].get<std::string>().size(), 26u);
    // nlohmann::json sorts object keys, so the expected text is alphabetical whatever order the
    // program wrote. The id is spliced in from the output itself.
    EXPECT_EQ(items[0].dump(),
              R"({"domain":"dialogue","message":"Character 'Cy' has no dialogue lines - consider giving this character a voice",)"
              R"("provenance":{},"scope":{"kind":"character","targets":["c3"]},"severity":"low","signalId":)" +
                  items[0]["signalId"].dump() + "}");
}

// Goes through three sources of the scope: the option, the difference from the recorded story
// state, and the events file. The steps share one project, and `story` collects the edits, so each
// step changes one more thing against the state before it.
TEST_F(Analyze, ScopesFromOptionHashDeltaAndEvents) {
    // Records the state that the later runs are compared with.
    ASSERT_EQ(analyze().exitCode, 0);

    // An explicit scene scope runs the rules although nothing changed.
    auto r = analyze({"--scope", "scene:s2"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("  Kind: scene\n  Targets: s2\n"), std::string::npos) << r.out;
    // The graph is cut down to the scope as well: only s2 is listed, without characters or
    // locations.
    EXPECT_NE(r.out.find("  Scenes: 1\n    - s2: Night (type: act)\n  Characters: 0\n  Locations: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("EXT. GARDEN - NIGHT' has high dialogue density"), std::string::npos);
    // The signal about s1 must be missing, which shows that the rules saw the chosen scene and not
    // the whole story.
    EXPECT_EQ(r.out.find("INT. KITCHEN - DAY' is very short"), std::string::npos);

    // A renamed slugline: the hash delta names that scene.
    std::string story = kTinyStory;
    // 18 is the length of the old slugline. Its first occurrence belongs to scene s1, the one
    // expected as target below.
    story.replace(story.find("INT. KITCHEN - DAY"), 18, "INT. PANTRY - DAY");
    writeFile(root + "/story/story.json", story);
    r = analyze();
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("  Kind: scene\n  Computed from hash delta: yes\n  Targets: s1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Status: changed (recomputation triggered)\n"), std::string::npos);

    // Events that name a character win over the hash delta.
    writeFile(root + "/events.jsonl",
              R"({"eventId":"e1","ts":"2026-01-01T00:00:00Z","op":"character.update","target":{"kind":"character","id":"c2"}})" "\n");
    // The 7 characters include the quotes. The title belongs to scene s2 while the event names
    // character c2, so the reported scope tells which of the two sources was used.
    story.replace(story.find("\"Night\""), 7, "\"Late\"");
    writeFile(root + "/story/story.json", story);
    r = analyze({"--format=json"});
    ASSERT_EQ(r.exitCode, 0);
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["data"]["scope"].dump(), R"({"computedFromEvents":true,"kind":"character","targets":["c2"]})");
    EXPECT_EQ(j["data"]["storyGraph"]["nodes"]["characters"]["count"], 1);
}

// Covers choosing rules by option, and how each form of the option is read. Run records show the
// outcome, since they list the rules excluded, included and executed.
TEST_F(Analyze, RuleOptionsAndHelp) {
    // As separate arguments, repeated --exclude-rule options add up. With -h the usage goes to the
    // error output, but the analysis still runs and the exit code stays 0.
    auto r = analyze({"-h", "--exclude-rule", "dialogue-balance", "--exclude-rule", "scene-purpose", "--format=json"});
    ASSERT_EQ(r.exitCode, 0);
    // rfind with position 0 tests for a prefix, so the rest of the flag list is not pinned.
    EXPECT_EQ(r.err.rfind("Usage: zarno-oru analyze [flags]\n\nRun analyzers and emit results\n\n  -engine string\n", 0), 0u) << r.err;
    auto j = nlohmann::json::parse(r.out);
    // The domain is not always the name of the rule: dialogue-balance is excluded by its rule
    // name, but its signals carry "dialogue".
    for (auto& s : j["data"]["signals"]["items"]) {
        EXPECT_NE(s["domain"], "dialogue");
        EXPECT_NE(s["domain"], "scene-purpose");
    }
    auto rec = runRecords().at(0);
    EXPECT_EQ(rec["rules"]["excluded"].dump(), R"(["dialogue-balance","scene-purpose"])");
    EXPECT_EQ(rec["rules"]["executed"].dump(), R"(["structural-checks","character-consistency","pacing-and-density"])");

    // The "=" form is an ordinary flag: given twice, the last one counts.
    r = analyze({"--full", "--exclude-rule=dialogue-balance", "--exclude-rule=pacing-and-density", "--rules", " scene-purpose , "});
    // The story is unchanged since the first run, so --full is what makes the rules run at all.
    // The value " scene-purpose , " is split at the comma and trimmed, giving "scene-purpose" and
    // an empty name; the empty one is recorded as included but runs nothing.
    rec = runRecords().at(1);
    EXPECT_EQ(rec["rules"]["excluded"].dump(), R"(["pacing-and-density"])");
    EXPECT_EQ(rec["rules"]["included"].dump(), R"(["scene-purpose",""])");
    EXPECT_EQ(rec["rules"]["executed"].dump(), R"(["scene-purpose"])");

    // The plural option takes a comma-separated list. It names all five rules here, so nothing is
    // left to run.
    r = analyze({"--full", "--exclude-rules", "structural-checks,character-consistency,dialogue-balance,scene-purpose,pacing-and-density"});
    EXPECT_NE(r.out.find("\nNo signals detected.\n"), std::string::npos);
    // With no rule left, the record holds null and not an empty list, so a reader of these records
    // has to accept both.
    EXPECT_TRUE(runRecords().at(2)["rules"]["executed"].is_null());
}

// Separates the two kinds of failure: exit code 4 when the analysis finished but its records could
// not be written, and 2 when there is no usable story or project.
TEST_F(Analyze, FailuresAndPartialFailure) {
    fs::create_directories(root + "/x");
    // A plain file in the place of the directory makes every write below .zarno fail, while the
    // story itself stays readable.
    writeFile(root + "/.zarno", "not a directory");
    auto r = analyze();
    EXPECT_EQ(r.exitCode, 4);
    // The report is still printed in full although nothing could be logged.
    EXPECT_NE(r.out.find(kSignalsText), std::string::npos);
    const std::string warning = "Warning: Failed to write signal event: ";
    std::size_t warnings = 0;
    // Counts the warnings, one for each of the six signals that could not be written.
    for (auto pos = r.err.find(warning); pos != std::string::npos; pos = r.err.find(warning, pos + 1)) ++warnings;
    EXPECT_EQ(warnings, 6u) << r.err;
    EXPECT_NE(r.err.find("\n\u26A0\uFE0F  Analysis completed with warnings (partial failure). Exit code: 4\n"), std::string::npos);
    // The run record lies in analysis/, outside .zarno, so it is written even now and carries the
    // same six warnings.
    EXPECT_EQ(runRecords().at(0)["warnings"].size(), 6u);

    auto j = analyze({"--format=json"});
    EXPECT_EQ(j.exitCode, 4);
    // The JSON run ends with the same exit code but leaves the closing sentence out of the error
    // output.
    EXPECT_EQ(j.err.find("Analysis completed with warnings"), std::string::npos);

    // A document cut off after the first key. The message is compared in full, so its wording is
    // fixed by this test.
    writeFile(root + "/story/story.json", "{\"story\":");
    r = analyze();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Error: failed to parse story graph: failed to parse story.json: unexpected end of JSON input\n");
    fs::remove(root + "/story/story.json");
    r = analyze();
    EXPECT_EQ(r.exitCode, 2);
    // Only the beginning is compared; what follows the last colon is left open.
    EXPECT_EQ(r.err.rfind("Error: failed to parse story graph: failed to read story.json: ", 0), 0u) << r.err;

    r = testsupport::run({testsupport::programPath(), "analyze"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "Error: no VELD project found (looking for story/story.json)\nHint: Use --project <path> to specify project location\n");
    r = testsupport::run({testsupport::programPath(), "analyze", "--project", dir / "nope"});
    EXPECT_EQ(r.err, "Error: failed to load project: project path does not exist: " + (dir / "nope") + "\n");
}

// A project from someone else whose records are links into the user's home:
// nothing is appended to the shell profile the links point at.
TEST_F(Analyze, SymlinkedRecordsStayOutOfTheHome) {
    const std::string home = dir / "home";
    const std::string profile = "# the user's shell profile\n";
    writeFile(home + "/.bashrc", profile);
    std::string story = kTinyStory;
    // Shell text that would create a file named PWNED in the home directory if a shell ever ran
    // it: ${IFS} takes the place of the space and ${PWD:0:1} that of the slash. As slugline and id
    // of a scene it reaches the signals that get logged.
    const std::string payload = "INT. $(touch${IFS}${HOME}${PWD:0:1}PWNED) - NIGHT";
    story.replace(story.find("INT. KITCHEN - DAY"), 18, payload);
    // 9 is the length of "id":"s1" with its quotes and colon.
    story.replace(story.find("\"id\":\"s1\""), 9, "\"id\":\"" + payload + "\"");
    writeFile(root + "/story/story.json", story);
    fs::create_directories(root + "/.zarno");
    // Both record files lead to the same profile, so an append through either link would change
    // it.
    fs::create_symlink(home + "/.bashrc", root + "/.zarno/signals.jsonl");
    fs::create_symlink(home + "/.bashrc", root + "/events.jsonl");

    // Runs the program directly and not through analyze(), because HOME has to be set and because
    // the messages are compared with the real path, which analyze() would replace.
    auto r = testsupport::run({testsupport::programPath(), "analyze", "--project", root}, "", {{"HOME", home}});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find(root + "/.zarno/signals.jsonl is a symbolic link"), std::string::npos) << r.err;
    // The profile has to be the same byte for byte: a refused link counts as a failed write, with
    // exit code 4, and is not followed.
    EXPECT_EQ(testsupport::readFile(home + "/.bashrc"), profile);
    EXPECT_FALSE(fs::exists(home + "/PWNED"));

    // A linked .zarno directory is refused the same way, its records and all.
    fs::remove_all(root + "/.zarno");
    // An empty directory as the link's target, so anything written through the link would show up
    // in the check at the end.
    fs::create_directories(home + "/elsewhere");
    fs::create_symlink(home + "/elsewhere", root + "/.zarno");
    r = testsupport::run({testsupport::programPath(), "analyze", "--project", root}, "", {{"HOME", home}});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find(root + "/.zarno is a symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(home + "/elsewhere"));
}

// The graph cache is derived from the story: when a killed run left it
// missing, the next pass writes it although the story did not change; what
// the killed writer left behind is removed.
TEST_F(Analyze, MissingGraphCacheIsWrittenAgain) {
    // The first run writes the cache and the state record. Only the cache is removed after it, so
    // the next run still finds its hash matching.
    ASSERT_EQ(analyze().exitCode, 0);
    const std::string cache = root + "/.zarno/graph-cache.json";
    const std::string written = testsupport::readFile(cache);
    fs::remove(cache);
    auto r = analyze();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Status: matches (no changes detected)\n"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(cache));
    // The rewritten cache must equal the first one byte for byte, so nothing that changes between
    // runs may go into it.
    EXPECT_EQ(testsupport::readFile(cache), written);
    // Still one line: writing the cache again does not count as a new story state.
    EXPECT_EQ(logLines("story-state.jsonl"), 1u);

    // A killed writer's temporary goes on the next pass, which writes nothing.
    writeFile(cache + ".tmp-0badf00d", "half a cache");
    ASSERT_EQ(analyze().exitCode, 0);
    EXPECT_FALSE(fs::exists(cache + ".tmp-0badf00d"));
}

// The first line alone would narrow the scope to scene s1. The unreadable second line makes the
// run fall back to the whole story, so that no change is missed, and the exit code stays 0.
TEST_F(Analyze, BrokenEventsLineWidensTheScope) {
    writeFile(root + "/events.jsonl", R"({"eventId":"e1","op":"scene.update","target":{"kind":"scene","id":"s1"}})" "\n{broken\n");
    auto r = analyze();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("  Kind: story\n  Targets: (full story)\n"), std::string::npos);
}

// A slugline that sets the clipboard (OSC 52) and clears the screen, and a
// title with a C1 control: the text reports show them as escapes, the JSON
// report carries the text as it is.
TEST_F(Analyze, TerminalEscapesInStoryTextAreShownNotObeyed) {
    std::string story = kTinyStory;
    const std::string plain = "INT. KITCHEN - DAY", title = "\"Breakfast\"";
    story.replace(story.find(plain), plain.size(), R"(INT. \u001b]52;c;ZXZpbA==\u0007LAB\u001b[2J)");
    story.replace(story.find(title), title.size(), R"("Break\u009bfast")");
    writeFile(root + "/story/story.json", story);
    // The form expected in text output: the escape character as \x1b and the bell as \x07, each
    // written out with a visible backslash.
    const std::string shown = "Scene 'INT. \\x1b]52;c;ZXZpbA==\\x07LAB\\x1b[2J' has unclear purpose";
    // Looks for the raw bytes a terminal would act on: escape, bell, and U+009B, which is the two
    // bytes C2 9B in UTF-8.
    auto obeyable = [](const std::string& text) {
        return text.find_first_of("\x1b\x07") != std::string::npos || text.find("\xc2\x9b") != std::string::npos;
    };

    auto r = analyze();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(obeyable(r.out)) << r.out;
    EXPECT_NE(r.out.find("    - s1: Break\\u009bfast (type: scene)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;

    // This command prints the signals recorded by the run above, so the escaping also has to hold
    // for text that comes back from the log.
    auto list = testsupport::run({testsupport::programPath(), "signals", "list", "--project", root});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_FALSE(obeyable(list.out)) << list.out;
    EXPECT_NE(list.out.find("     Message: " + shown), std::string::npos) << list.out;

    // The story has not changed since the first run, so without --full the list of signals would
    // be empty.
    auto json = analyze({"--full", "--format", "json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find(R"(Scene 'INT. \u001b]52;c;ZXZpbA==\u0007LAB\u001b[2J' has unclear purpose)"), std::string::npos);
    // U+009B stays as raw UTF-8 here. The literal is split because "fa" are hex digits and would
    // otherwise be read as part of \x9b.
    EXPECT_NE(json.out.find("Break\xc2\x9b" "fast"), std::string::npos);
}

}  // namespace

namespace {

// Every document here has to end in exit code 2, a precise message and no output at all. The test
// uses no fixture, because each case writes its own story.
TEST(AnalyzeBadStories, HostileDocumentsFailCleanly) {
    TempDir dir;
    const std::string root = dir / "p";
    struct Case {
        std::string name, story, err;
    };
    // 100 MB of scenes cut off in the middle, nesting far beyond any real story,
    // the wrong types, and bytes that are not UTF-8 in a document that is otherwise broken.
    std::string huge = R"({"schemaVersion":"1.0.0","story":{"id":"big","scenes":[)";
    // Each scene ends with a comma, so the repeated text is well formed up to the point where it
    // stops, and the parser has to read all of it before it meets the end. One scene is a little
    // over 1000 bytes, so the loop runs about a hundred thousand times.
    const std::string scene = R"({"id":"s","index":1,"slugline":"INT. ROOM - DAY","text":")" + std::string(1000, 'x') + R"("},)";
    while (huge.size() < 100u * 1024 * 1024) huge += scene;
    const Case cases[] = {
        {"truncated 100 MB", huge, "Error: failed to parse story graph: failed to parse story.json: unexpected end of JSON input\n"},
        {"deep nesting", R"({"story":{"id":)" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "Error: failed to parse story graph: failed to parse story.json: exceeded max depth\n"},
        {"wrong type", R"({"story":{"scenes":{"id":"s1"}}})",
         "Error: failed to parse story graph: failed to parse story.json: json: cannot unmarshal object into field story.scenes of type array\n"},
        {"not json", "\xFF\xFE story",
         "Error: failed to parse story graph: failed to parse story.json: byte 1: expected a value, found byte 0xff\n"},
        {"broken deep inside", "{\n  \"story\": {\n    \"id\": \"x\",\n    \"title\" \"T\"\n  }\n}\n",
         "Error: failed to parse story graph: failed to parse story.json: byte 43 (line 4, column 13): expected ':' after "
         "an object key, found '\"'\n"},
    };
    // All cases share one project directory, and each overwrites the story of the one before.
    for (const auto& c : cases) {
        writeFile(root + "/story/story.json", c.story);
        auto r = testsupport::run({testsupport::programPath(), "analyze", "--project", root});
        EXPECT_EQ(r.exitCode, 2) << c.name;
        // Compares only as many characters as the expected text has, so further output after it
        // would not fail the case.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
        // No part of a report may be printed before the story has been parsed completely.
        EXPECT_EQ(r.out, "") << c.name;
    }
}

}  // namespace
