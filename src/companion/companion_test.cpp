// Runs the built zarno-tools program on temporary projects.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace {

using testsupport::run;
using testsupport::TempDir;
using nlohmann::json;

std::string example() { return testsupport::sourcePath("examples/harbour-lights/text.fountain"); }

testsupport::RunResult zt(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), testsupport::toolsProgramPath());
    return run(args, "", env);
}

// Reads a file of one JSON value per line and skips blank lines. A line that is not JSON makes
// json::parse throw, which fails the test.
std::vector<json> lines(const std::string& path) {
    std::vector<json> out;
    std::istringstream in(testsupport::readFile(path));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(json::parse(l));
    return out;
}

TEST(Parser, ParsesIntoANewProjectAndReparsesIdentically) {
    TempDir d;
    // Neither new nor project exists yet, so the parse has to create both directories.
    const std::string proj = d / "new/project";
    auto r = zt({"parser", "parse", "--json", "--format", "fountain", example(), proj});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto answer = json::parse(r.out);
    EXPECT_EQ(answer["storyId"], "story-harbour-lights");
    EXPECT_EQ(answer["title"], "Harbour Lights");
    EXPECT_EQ(answer["sceneCount"], 8);
    for (auto key : {"characterCount", "locationCount", "segmentCount"}) EXPECT_GT(answer[key].get<int>(), 0) << key;
    EXPECT_EQ(testsupport::readFile(proj + "/text.fountain"), testsupport::readFile(example()));
    const std::string first = testsupport::readFile(proj + "/story/story.json");
    EXPECT_EQ(json::parse(first)["schemaVersion"], "1.0.0");

    // The second parse goes into a project that already has a story and leaves out --format.
    // Comparing the files byte for byte means ids and order must not vary between runs and no time
    // of writing may appear in story.json.
    ASSERT_EQ(zt({"parser", "parse", "--json", example(), proj}).exitCode, 0);
    EXPECT_EQ(testsupport::readFile(proj + "/story/story.json"), first);

    // Bad input fails clearly and leaves the story as it was.
    testsupport::writeFile(d / "bin.fountain", std::string("INT. A - DAY\n\0\x02\x03", 16));
    testsupport::writeFile(d / "prose.fountain", "No headings here.\n\nJust prose.\n");
    // \xE9 is a single Latin-1 byte and not valid UTF-8 when a space follows, so this file has a
    // proper heading but a wrong encoding.
    testsupport::writeFile(d / "latin1.fountain", "INT. CAF\xE9 - DAY\n");
    // missing.fountain is never written; it stands for an input that does not exist. Standard
    // output must stay empty in each case, so a caller reading JSON there sees no half answer.
    for (auto bad : {"bin.fountain", "prose.fountain", "latin1.fountain", "missing.fountain"}) {
        auto b = zt({"parser", "parse", "--json", d / bad, proj});
        EXPECT_EQ(b.exitCode, 2) << bad;
        EXPECT_TRUE(b.out.empty()) << bad;
        EXPECT_TRUE(b.err.starts_with("Error: ")) << b.err;
    }
    EXPECT_EQ(testsupport::readFile(proj + "/story/story.json"), first);
    EXPECT_EQ(zt({"parser", "parse", "--format", "pdf", example(), proj}).exitCode, 2);
}

TEST(Parser, QueryAnswersUnderTheKindsName) {
    TempDir d;
    ASSERT_EQ(zt({"parser", "parse", example(), d.path()}).exitCode, 0);
    // The node executor's command line.
    auto r = zt({"parser", "query", "--format", "json", "--type", "scenes", d.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto scenes = json::parse(r.out)["scenes"];
    ASSERT_EQ(scenes.size(), 8u);
    EXPECT_FALSE(scenes[0]["id"].get<std::string>().empty());
    // A list of scenes comes without their elements; asking for one scene by --scene-id brings
    // them, as checked below.
    EXPECT_FALSE(scenes[0].contains("elements"));

    const std::string sid = scenes[1]["id"];
    auto one = json::parse(zt({"parser", "query", "--json", "--type", "scenes", "--scene-id", sid, d.path()}).out);
    EXPECT_TRUE(one["scenes"][0].contains("elements"));
    // The dash in -dialogueLines sorts from most to fewest, and parseArgs accepts it as the value
    // of --sort although it looks like an option. total counts the four characters before --limit
    // cuts the list to one.
    auto chars = json::parse(zt({"parser", "query", "--json", "--type", "characters", "--sort", "-dialogueLines", "--limit", "1", d.path()}).out);
    EXPECT_EQ(chars["characters"].size(), 1u);
    EXPECT_EQ(chars["characters"][0]["name"], "Maren Holt");
    EXPECT_EQ(chars["total"], 4);
    auto dialogue = json::parse(zt({"parser", "query", "--json", "--type", "dialogue", "--scene-id", sid, d.path()}).out);
    for (const auto& e : dialogue["dialogue"]) EXPECT_EQ(e["sceneId"], sid);

    for (std::vector<std::string> bad : {std::vector<std::string>{"--type", "plots"}, {"--type", "scenes", "--scene-id", "nope"},
                                         {"--type", "scenes", "--sort", "colour"}, {"--type", "scenes", "--limit", "x"}}) {
        bad.insert(bad.begin(), {"parser", "query", "--json"});
        bad.push_back(d.path());
        // After the three words put in front, index 4 holds the value of --type, so a failure is
        // labelled plots or scenes.
        EXPECT_EQ(zt(bad).exitCode, 2) << bad[4];
    }
    EXPECT_EQ(zt({"parser", "query", "--json", "--type", "scenes", d / "empty"}).exitCode, 2);
}

TEST(GraphCommands, IngestQueryAndEntityCommands) {
    TempDir d;
    ASSERT_EQ(zt({"parser", "parse", example(), d.path()}).exitCode, 0);
    auto first = zt({"graph", "ingest", "--json", d.path()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    auto a = json::parse(first.out);
    EXPECT_GT(a["nodesCreated"].get<int>(), 0);
    EXPECT_GT(a["edgesCreated"].get<int>(), 0);
    EXPECT_TRUE(a["durationMs"].is_number_integer());
    // Ingesting an unchanged story again must change nothing. nodesUpdated is checked too, because
    // nodes rewritten with equal data would otherwise go unnoticed.
    auto b = json::parse(zt({"graph", "ingest", "--json", d.path()}).out);
    EXPECT_EQ(b["nodesCreated"], 0);
    EXPECT_EQ(b["edgesCreated"], 0);
    EXPECT_EQ(b["nodesUpdated"], 0);

    auto chars = json::parse(zt({"graph", "query", "--json", "--type", "character", "entities", d.path()}).out);
    EXPECT_EQ(chars["count"], 4);
    // The scene id comes from the parser's answer and is used in the graph, so the two must share
    // ids. The first scene is taken because it surely has a next one in a story of eight.
    const std::string sid = json::parse(zt({"parser", "query", "--json", "--type", "scenes", d.path()}).out)["scenes"][0]["id"];
    auto scene = json::parse(zt({"graph", "query", "--json", "--id", sid, "scene", d.path()}).out);
    EXPECT_EQ(scene["scene"]["id"], sid);
    EXPECT_TRUE(scene["next"].is_string());
    EXPECT_EQ(zt({"graph", "query", "--json", "scene", d.path()}).exitCode, 2);

    // Write, update and delete print nothing on standard output.
    auto w = zt({"graph", "write", "--json", "theme", R"({"id":"theme-sea","name":"The sea"})", d.path()});
    EXPECT_EQ(w.exitCode, 0) << w.err;
    EXPECT_TRUE(w.out.empty());
    EXPECT_EQ(zt({"graph", "update", "--json", "--id", "theme-sea", "theme", R"({"weight":3})", d.path()}).exitCode, 0);
    auto themes = json::parse(zt({"graph", "query", "--json", "--type", "theme", "entities", d.path()}).out);
    EXPECT_EQ(themes["entities"][0]["data"]["weight"], 3);
    EXPECT_EQ(zt({"graph", "delete", "--json", "--id", "theme-sea", "theme", d.path()}).exitCode, 0);
    EXPECT_EQ(zt({"graph", "delete", "--json", "--id", "theme-sea", "theme", d.path()}).exitCode, 2);
    EXPECT_EQ(zt({"graph", "write", "--json", "theme", "not json", d.path()}).exitCode, 2);
    // A mistyped project path is an error, not a new database somewhere.
    EXPECT_EQ(zt({"graph", "query", "--json", "entities", d / "typo"}).exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(d / "typo"));
}

TEST(Voice, ResolvesBuiltInAndUserProfiles) {
    TempDir d;
    // Pointing XDG_CONFIG_HOME at the temporary directory keeps the profiles of whoever runs the
    // tests out of the result. ZT_TEST_KEY is set here and ZT_UNSET_KEY is left out for the two
    // key cases below.
    const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", d.path()}, {"ZT_TEST_KEY", "sk-secret-123"}};
    auto builtIn = zt({"voice", "resolve", "narrator"}, env);
    ASSERT_EQ(builtIn.exitCode, 0) << builtIn.err;
    auto p = json::parse(builtIn.out);
    EXPECT_EQ(p["provider"], "espeak-ng");
    // These seven fields must be strings even where the built-in profile has no value for them, so
    // a reader needs no test for null.
    for (auto key : {"provider", "providerVoiceId", "endpoint", "apiKey", "voiceName", "language", "sourceKey"})
        EXPECT_TRUE(p[key].is_string()) << key;

    testsupport::writeFile(d / "zarno/voices.json", R"({"profiles":{
      "maren":{"provider":"elevenlabs","providerVoiceId":"v1","apiKeyEnv":"ZT_TEST_KEY","voiceName":"Maren"},
      "tobias":{"provider":"openai","providerVoiceId":"onyx","apiKeyEnv":"ZT_UNSET_KEY"},
      "narrator":{"provider":"voicebox","providerVoiceId":"n2","endpoint":"http://127.0.0.1:9"}}})");
    auto maren = json::parse(zt({"voice", "resolve", "maren"}, env).out);
    // The profile names only the variable; resolve looks up its value and prints it, while list
    // must not show it.
    EXPECT_EQ(maren["apiKey"], "sk-secret-123");
    EXPECT_EQ(maren["voiceName"], "Maren");
    // A user profile named narrator takes the place of the built-in one, which gave espeak-ng
    // above.
    EXPECT_EQ(json::parse(zt({"voice", "resolve", "narrator"}, env).out)["provider"], "voicebox");
    auto list = zt({"voice", "list", "--json"}, env);
    EXPECT_EQ(list.out.find("sk-secret-123"), std::string::npos);

    auto missing = zt({"voice", "resolve", "tobias"}, env);
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("ZT_UNSET_KEY"), std::string::npos);
    auto unknown = zt({"voice", "resolve", "nobody"}, env);
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("unknown voice profile \"nobody\""), std::string::npos);

    // Here the key stands in the file itself rather than in a variable. Resolving must fail, and
    // the message must not repeat the key.
    testsupport::writeFile(d / "zarno/voices.json", R"({"x":{"provider":"openai","apiKey":"sk-inline"}})");
    auto inlineKey = zt({"voice", "resolve", "x"}, env);
    EXPECT_NE(inlineKey.exitCode, 0);
    EXPECT_EQ(inlineKey.err.find("sk-inline"), std::string::npos);
}

TEST(Bot, DeterministicAnalysisSavesFilesEventsAndSignals) {
    TempDir d;
    ASSERT_EQ(zt({"parser", "parse", example(), d.path()}).exitCode, 0);
    // No --provider is given, so the analysis runs without a model and gives fixed counts that can
    // be compared exactly. The 18 depends on the example screenplay and changes with it.
    auto r = zt({"bot", "analyze-screenplay", "--json", "--save", d.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto s = json::parse(r.out);
    EXPECT_EQ(s["entitiesAnalyzed"], 18);
    EXPECT_EQ(s["scopeKind"], "story");
    EXPECT_GT(s["signalsEmitted"].get<int>(), 0);
    EXPECT_FALSE(s.contains("stderr"));
    EXPECT_EQ(json::parse(testsupport::readFile(d / "analysis/character/char-maren-holt.json"))["name"], "Maren Holt");
    EXPECT_EQ(lines(d / ".zarno/signals.jsonl").size(), std::size_t(s["signalsEmitted"].get<int>()));

    auto events = lines(d / "events.jsonl");
    // ASSERT stops the test here, because front() and back() below are undefined on an empty
    // vector.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["op"], "bot.analyze");
    EXPECT_EQ(events.front()["status"], "started");
    EXPECT_EQ(events.back()["status"], "completed");
    int scenesCompleted = 0;
    for (const auto& e : events) {
        // Only one bot run has written to the log so far, so its events must share one runId.
        EXPECT_EQ(e["run"]["runId"], events.front()["run"]["runId"]);
        EXPECT_EQ(e["schemaVersion"], "veld.events.v1");
        if (e["op"] == "bot.analyze.scene" && e["status"] == "completed" && e["target"]["kind"] == "scene") ++scenesCompleted;
    }
    EXPECT_EQ(scenesCompleted, 8);

    // Unchanged entities are skipped; the same findings are not appended twice.
    auto again = json::parse(zt({"bot", "analyze-all-scenes", "--json", "--save", d.path()}).out);
    // The story-wide run above already saved the eight scenes, so this narrower operation finds
    // them unchanged and has no new signals to add.
    EXPECT_EQ(again["entitiesSkipped"], 8);
    EXPECT_EQ(again["signalsEmitted"], 0);
    // The node executor's single-entity form: the entity after the project.
    auto one = zt({"bot", "analyze-character", "--json", "--save", "--log-format", "json", "--force", d.path(), "char-tobias-crane"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(json::parse(one.out)["scopeTargets"], json::array({"char-tobias-crane"}));
    // With --log-format json each progress line is an object of its own, so the first line of
    // standard error is cut off and parsed alone.
    EXPECT_EQ(json::parse(one.err.substr(0, one.err.find('\n')))["level"], "info");
    EXPECT_EQ(zt({"bot", "analyze-scene", "--json", d.path(), "nope"}).exitCode, 2);
    EXPECT_EQ(zt({"bot", "summarise", "--json", d.path()}).exitCode, 2);
}

TEST(Bot, IdsThatAreNotPlainFileNamesAreRefused) {
    TempDir d;
    // The story file is written by hand so that a scene can have a path as its id. From
    // analysis/scene, ../../escape.json would land in the project directory itself, which is where
    // the test looks for it.
    testsupport::writeFile(d / "story/story.json", R"({"schemaVersion":"1.0.0","story":{"id":"s","title":"t",
      "scenes":[{"id":"../../escape","index":1,"slugline":"INT. A - DAY"},{"id":"ok","index":2,"slugline":"INT. B - DAY"}],
      "characters":[],"locations":[]}})");
    auto r = zt({"bot", "analyze-all-scenes", "--json", "--save", d.path()});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(json::parse(r.out)["entitiesFailed"], 1);
    EXPECT_FALSE(std::filesystem::exists(d / "escape.json"));
    EXPECT_TRUE(std::filesystem::exists(d / "analysis/scene/ok.json"));
}

// Links in a project that lead into the user's home take no writes: neither
// the events log nor a linked analysis directory reach what they point at.
TEST(Bot, SymlinksInTheProjectAreRefused) {
    TempDir d;
    const std::string proj = d / "p", home = d / "home";
    // The scene is called voices on purpose: its result file would be analysis/scene/voices.json,
    // and through the link made below that is the voices.json in home.
    testsupport::writeFile(proj + "/story/story.json", R"({"schemaVersion":"1.0.0","story":{"id":"s","title":"t",
      "scenes":[{"id":"voices","index":1,"slugline":"INT. A - DAY"}],"characters":[],"locations":[]}})");
    testsupport::writeFile(home + "/.bashrc", "# profile\n");
    testsupport::writeFile(home + "/.config/zarno/voices.json", "{}");
    std::filesystem::create_directories(proj + "/analysis");
    std::filesystem::create_symlink(home + "/.config/zarno", proj + "/analysis/scene");
    std::filesystem::create_symlink(home + "/.bashrc", proj + "/events.jsonl");
    auto r = zt({"bot", "analyze-all-scenes", "--json", "--save", proj});
    // With a single scene, its failure is the failure of the whole run, hence exit code 1 and not
    // the 4 of partial success.
    EXPECT_EQ(r.exitCode, 1) << r.err;  // every entity failed
    EXPECT_EQ(json::parse(r.out)["entitiesFailed"], 1);
    EXPECT_NE(r.out.find(proj + "/analysis/scene is a symbolic link"), std::string::npos) << r.out;
    // events.jsonl links to .bashrc, so an appended event would show up here as extra text.
    EXPECT_EQ(testsupport::readFile(home + "/.bashrc"), "# profile\n");
    EXPECT_EQ(testsupport::readFile(home + "/.config/zarno/voices.json"), "{}");
}

// A local server speaking the chat-completions protocol.
struct FakeModel {
    testsupport::LoopbackServer srv;
    std::atomic<int> calls{0};
    // The server's threads append here and the test reads after the program has ended; mu guards
    // the appends.
    std::vector<json> bodies;
    std::vector<std::string> auths;
    std::mutex mu;
    // Gets the number of the call, counted from 1, and fills in the response. It must be set
    // before the first request, as calling an empty std::function throws, and is replaced only
    // between program runs.
    std::function<void(int, httplib::Response&)> answer;
    FakeModel() {
        srv.post("/v1/chat/completions", [this](const httplib::Request& q, httplib::Response& w) {
            const int n = ++calls;
            {
                std::lock_guard<std::mutex> l(mu);
                bodies.push_back(json::parse(q.body));
                auths.push_back(q.get_header_value("Authorization"));
            }
            answer(n, w);
        });
        srv.start();
    }
    std::string base() const { return srv.url("/v1"); }
};

// Builds a body with just the part AnalyzeWithChat reads, choices[0].message.content, plus the
// role.
std::string reply(const std::string& content) {
    return json{{"choices", json::array({json{{"message", json{{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

TEST(Bot, ChatProviderRequestRetryAndFailures) {
    TempDir d;
    ASSERT_EQ(zt({"parser", "parse", example(), d.path()}).exitCode, 0);
    const std::string sid = json::parse(zt({"parser", "query", "--json", "--type", "scenes", d.path()}).out)["scenes"][0]["id"];
    FakeModel fake;
    fake.answer = [](int n, httplib::Response& w) {
        if (n == 1) {  // rate limited once, then an answer in a fenced block
            w.status = 429;
            // Retry-After 0 replaces the normal first wait of 500 ms, so the test does not sleep.
            w.set_header("Retry-After", "0");
            w.set_content(R"({"error":"slow down"})", "application/json");
            return;
        }
        // The fence checks that the object is cut out of its surroundings, and HIGH in capitals
        // has to come out as high in the saved signal.
        w.set_content(reply("```json\n{\"summary\":\"Tense.\",\"findings\":[{\"severity\":\"HIGH\",\"domain\":\"pacing\","
                            "\"message\":\"The storm arrives too late.\"}]}\n```"),
                      "application/json");
    };
    const std::vector<std::string> base = {"bot", "analyze-scene", "--json", "--save", "--provider", "openai-compatible",
                                           "--endpoint", fake.base(), "--model", "story-7b", "--api-key", "sk-top-secret"};
    auto args = base;
    args.insert(args.end(), {d.path(), sid});
    auto r = zt(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fake.calls.load(), 2);
    EXPECT_EQ(fake.auths[0], "Bearer sk-top-secret");
    EXPECT_EQ(fake.bodies[0]["model"], "story-7b");
    EXPECT_EQ(fake.bodies[0]["messages"][0]["role"], "system");
    EXPECT_NE(fake.bodies[0]["messages"][1]["content"].get<std::string>().find(sid), std::string::npos);
    auto file = json::parse(testsupport::readFile(d / ("analysis/scene/" + sid + ".json")));
    EXPECT_EQ(file["summary"], "Tense.");
    EXPECT_EQ(file["model"], "story-7b");
    auto signal = lines(d / ".zarno/signals.jsonl").at(0)["signal"];
    EXPECT_EQ(signal["severity"], "high");
    EXPECT_EQ(signal["provenance"]["engine"], "zarno-tools/openai-compatible:story-7b");
    EXPECT_EQ(r.out.find("sk-top-secret"), std::string::npos);
    EXPECT_EQ(r.err.find("sk-top-secret"), std::string::npos);

    // A malformed answer and a refused key fail the entity; the key never shows.
    fake.answer = [](int, httplib::Response& w) { w.set_content(reply("I cannot do that."), "application/json"); };
    args = base;
    // --force is needed because the first run saved a result for this scene, and an unchanged
    // entity would be skipped without asking the model.
    args.insert(args.end(), {"--force", d.path(), sid});
    auto bad = zt(args);
    EXPECT_EQ(bad.exitCode, 1);
    // The reply has no braces, so parseChatAnswer gives up at once. The reason is reported inside
    // the JSON answer under stderr, a key that the successful run in an earlier test leaves out.
    EXPECT_NE(json::parse(bad.out)["stderr"].get<std::string>().find("malformed model answer"), std::string::npos);
    fake.answer = [](int, httplib::Response& w) {
        w.status = 401;
        // The server repeats the key in its error body; errorSnippet swaps it for [redacted]
        // before the text goes into the error message. 401 is not retried.
        w.set_content(R"({"error":"invalid key sk-top-secret"})", "application/json");
    };
    auto denied = zt(args);
    EXPECT_EQ(denied.exitCode, 1);
    EXPECT_NE(denied.out.find("401 unauthorized"), std::string::npos);
    EXPECT_EQ(denied.out.find("sk-top-secret"), std::string::npos);
    EXPECT_EQ(denied.err.find("sk-top-secret"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(d / "events.jsonl").find("sk-top-secret"), std::string::npos);

    // Two of three entities answered: partial success.
    std::atomic<int> seen{0};
    fake.answer = [&](int, httplib::Response& w) {
        // 400 is not retried, so the second request is one lost character. A 429 or 500 here would
        // be asked again, get the good answer and hide the failure.
        if (++seen == 2) {
            w.status = 400;
            return;
        }
        w.set_content(reply(R"({"summary":"ok","findings":[]})"), "application/json");
    };
    auto partial = zt({"bot", "analyze-all-characters", "--json", "--provider", "openai-compatible", "--endpoint", fake.base(),
                       "--model", "m", d.path()});
    EXPECT_EQ(partial.exitCode, 4) << partial.out;
    EXPECT_EQ(json::parse(partial.out)["entitiesFailed"], 1);
}

}  // namespace
