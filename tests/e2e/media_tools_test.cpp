// zarno-tools' table-read preparation on the bundled screenplay: the
// composition it writes, and casting characters and the narrator.
#include <cmath>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media_fakes.h"

namespace {

using namespace mediatest;
using json = nlohmann::json;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Runs the tools program on a sample screenplay and checks the files it leaves behind as well as
// its output and exit codes. Ferry gives a test its own temporary project, parsed on construction,
// together with an isolated environment that its later tool runs share. The tests then build
// compositions or cast voices and read the project's JSON files back. Refused commands are checked
// twice, by their message and by what is still on disk, because a refusal must leave the project
// as it was.
struct Ferry {
    // Has to stay the first member: project and env are built from its path, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    std::string project = dir / "ferry";
    std::map<std::string, std::string> env = isolatedEnv(dir / "config");
    Ferry() { parseFerry(project, env); }
    testsupport::RunResult tools(const std::vector<std::string>& args) const { return mediatest::tools(args, env); }
    // An empty string means that the character has no casting file or that the file names no
    // voice, so tests can compare against it without looking for the file first.
    std::string casting(const std::string& id) const {
        const std::string p = project + "/assets/characters/" + id + "/casting.json";
        return fs::exists(p) ? readJson(p).value("voiceProfileId", "") : "";
    }
};

// One segment per scene in story order, one event per element in element
// order; spoken lines last by their words, never under a second, the rest a
// short pause; a re-build gives the same file.
TEST(MediaTools, CompositionFollowsTheStory) {
    Ferry f;
    // No build has been run here, so this is the composition that parsing left. The text is kept
    // to be compared with a rebuild at the end.
    const std::string text = readFile(f.project + "/composition.json");
    const json c = json::parse(text);
    const json story = readJson(f.project + "/story/story.json")["story"];
    ASSERT_EQ(c["segments"].size(), story["scenes"].size());
    long long total = 0;
    for (std::size_t i = 0; i < story["scenes"].size(); ++i) {
        const json& scene = story["scenes"][i];
        const json& seg = c["segments"][i];
        EXPECT_EQ(seg["sceneId"], scene["id"]);
        // An assertion and not an expectation, since the loop below indexes both lists with the
        // same number.
        ASSERT_EQ(seg["events"].size(), scene["elements"].size());
        for (std::size_t j = 0; j < scene["elements"].size(); ++j) {
            const json& el = scene["elements"][j];
            const json& ev = seg["events"][j];
            SCOPED_TRACE(el.dump());
            EXPECT_EQ(ev["elementId"], el["id"]);
            EXPECT_EQ(ev["elementType"], el["type"]);
            const long long ms = ev["duration"];
            total += ms;
            if (el["type"] == "dialogue" || el["type"] == "action") {
                // Words are counted as runs separated by white space, so a dash standing alone
                // counts as one.
                std::istringstream words(el["text"].get<std::string>());
                long long n = std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
                // 60000 ms divided by 150 words is 400 ms a word. Two words would give 800 and are
                // raised to 1000, while five give 2000.
                EXPECT_EQ(ms, std::max(1000LL, std::llround(n * 400.0)));  // 150 words a minute
            } else {
                EXPECT_EQ(ms, 400);
            }
        }
    }
    EXPECT_EQ(c["totalDuration"], total);
    // The speed is given here but was not given to the first build, so an equal file also shows
    // that 150 is the default.
    auto r = f.tools({"composition", "build", "--json", "--wpm", "150", f.project});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["totalDuration"], total);
    EXPECT_EQ(readFile(f.project + "/composition.json"), text);
}

TEST(MediaTools, CompositionRefusals) {
    TempDir d;
    fs::create_directories(d / "empty");
    // The JSON breaks off after the key, so the story exists but cannot be parsed. The composition
    // beside it holds a marker that a refused build must not overwrite.
    writeFile(d / "broken/story/story.json", "{\"story\":");
    writeFile(d / "broken/composition.json", "kept");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"composition", "build", d / "empty"}, "no story at"},
        {{"composition", "build", d / "broken"}, "story"},
        {{"composition", "build", "--wpm", "0", d / "broken"}, "--wpm must be"},
        {{"composition", "make", d / "broken"}, "unknown composition command"},
    };
    // The bad speed and the unknown command are tried on the broken project, yet their own message
    // is expected, so the arguments must be judged without the story's error taking over.
    for (const auto& c : cases) {
        auto r = tools(c.args, isolatedEnv(d / "config"));
        EXPECT_EQ(r.exitCode, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(d / "empty/composition.json"));
    EXPECT_EQ(readFile(d / "broken/composition.json"), "kept");
}

// Casting by id, name or alias; refusals leave nothing behind; other keys of
// the files survive.
TEST(MediaTools, CastSetAndNarrator) {
    Ferry f;
    // This voice needs a key from an environment variable that is not set, so casting it has to
    // fail with the variable's name in the message.
    writeVoices(f.dir / "config", {{"hosted", {{"provider", "elevenlabs"}, {"apiKeyEnv", "ZT_TEST_UNSET_KEY"}}}});
    // Holds keys that have nothing to do with casting, so the comparison below shows whether
    // setting the narrator drops them.
    writeFile(f.project + "/info.json", R"({"title":"The Night Ferry","hasStorage":false})");

    auto r = f.tools({"cast", "set", "--json", f.project, "IRIS", "offline-alto"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["characterId"], "char-iris");
    EXPECT_EQ(f.casting("char-iris"), "offline-alto");
    ASSERT_EQ(f.tools({"cast", "narrator", f.project, "offline-elder"}).exitCode, 0);
    EXPECT_EQ(readJson(f.project + "/info.json"),
              json({{"title", "The Night Ferry"}, {"hasStorage", false}, {"narratorVoiceProfileId", "offline-elder"}}));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"cast", "set", f.project, "../char-iris", "offline-alto"}, "no character \"../char-iris\""},
        {{"cast", "set", f.project, "char-tomas", "no-such-voice"}, "unknown voice profile \"no-such-voice\""},
        {{"cast", "set", f.project, "char-tomas", "hosted"}, "ZT_TEST_UNSET_KEY"},
        {{"cast", "set", f.project, "char-tomas", "../narrator"}, "invalid voice profile id"},
        {{"cast", "narrator", f.project, "no-such-voice"}, "unknown voice profile"},
        {{"cast", "set", f.project, "char-tomas"}, "Usage: zarno-tools cast"},
    };
    for (const auto& c : cases) {
        // In each case the fourth argument is the character or, for the narrator, the voice, which
        // is enough to tell them apart.
        SCOPED_TRACE(c.args[3]);
        auto res = f.tools(c.args);
        EXPECT_EQ(res.exitCode, 2);
        EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
    }
    EXPECT_EQ(f.casting("char-tomas"), "");
    // The directory must be missing too, so a refusal has to come before anything is created for
    // the character.
    EXPECT_FALSE(fs::exists(f.project + "/assets/characters/char-tomas"));
    EXPECT_EQ(readJson(f.project + "/info.json")["narratorVoiceProfileId"], "offline-elder");

    // Without a story, the id itself must be one path component.
    TempDir bare;
    // With no story there is no list of characters to check against, and the id becomes part of a
    // path: ".." or "a/b" would lead out of the character's own directory.
    for (const std::string id : {".", "..", "a/b"}) {
        auto res = mediatest::tools({"cast", "set", bare.path(), id, "offline-alto"}, f.env);
        EXPECT_EQ(res.exitCode, 2) << id;
    }
    EXPECT_FALSE(fs::exists(bare / "assets"));

    // A file that is not a JSON object is never overwritten.
    writeFile(f.project + "/info.json", "not json");
    // Exit code 3 sets a file that cannot be updated apart from the refused arguments above, which
    // end with 2.
    EXPECT_EQ(f.tools({"cast", "narrator", f.project, "narrator"}).exitCode, 3);
    EXPECT_EQ(readFile(f.project + "/info.json"), "not json");
}

// The automatic cast: every character a distinct built-in voice, the narrator
// "narrator"; a second run keeps what is cast; --force recasts.
TEST(MediaTools, CastAuto) {
    Ferry f;
    // One character is cast by hand first, so the automatic run meets both a voice to keep and
    // characters still without one.
    ASSERT_EQ(f.tools({"cast", "set", f.project, "char-nell", "offline-alto"}).exitCode, 0);
    auto r = f.tools({"cast", "auto", "--json", f.project});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json cast = json::parse(r.out);
    ASSERT_EQ(cast["cast"].size(), 5u);
    std::set<std::string> voices;
    for (const auto& c : cast["cast"]) {
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c["voiceProfileId"], f.casting(c["characterId"]));
        // Only the character cast by hand may be reported as kept in this first run.
        EXPECT_EQ(c["kept"], c["characterId"] == "char-nell");
        voices.insert(c["voiceProfileId"].get<std::string>());
        auto resolved = f.tools({"voice", "resolve", c["voiceProfileId"]});
        EXPECT_EQ(json::parse(resolved.out)["provider"], "espeak-ng");
    }
    // A set drops duplicates, so equal sizes mean that no two characters share a voice, the one
    // cast by hand included.
    EXPECT_EQ(voices.size(), cast["cast"].size());
    EXPECT_EQ(f.casting("char-nell"), "offline-alto");
    EXPECT_EQ(readJson(f.project + "/info.json")["narratorVoiceProfileId"], "narrator");

    // Remembered to show that the second run left the file alone and did not merely report the
    // voice as kept.
    const std::string iris = f.casting("char-iris");
    r = f.tools({"cast", "auto", "--json", f.project});
    const json again = json::parse(r.out);
    ASSERT_EQ(again["cast"].size(), 5u);
    for (const auto& c : again["cast"]) EXPECT_TRUE(c["kept"].get<bool>()) << c.dump();
    EXPECT_EQ(f.casting("char-iris"), iris);

    r = f.tools({"cast", "auto", "--force", "--json", f.project});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const json forced = json::parse(r.out);
    ASSERT_EQ(forced["cast"].size(), 5u);
    for (const auto& c : forced["cast"]) EXPECT_FALSE(c["kept"].get<bool>()) << c.dump();
    // The voice chosen by hand is replaced as well, so --force does not spare it.
    EXPECT_NE(f.casting("char-nell"), "offline-alto");

    r = f.tools({"cast", "show", f.project});
    EXPECT_NE(r.out.find("narrator: narrator\n"), std::string::npos) << r.out;
}

}  // namespace
