// The six media workflows end to end: the bundled screenplay parsed, composed
// and cast by the real zarno-tools, the real daemon on its socket running
// "oru.workflow.run", local fake speech and image services answering real audio
// and real pictures, and every file checked by decoding it with ffmpeg.
#include <algorithm>
#include <filesystem>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_methods_fixture.h"
#include "support/image_fakes.h"
#include "support/media_fakes.h"

namespace {

using namespace methods_test;
using namespace mediatest;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kRunTimeout = 600s;
const std::string kFailingLine = "Tell that to the twelve cars.";       // the speech service refuses it for good
const std::string kBusyLine = "Then I've got four hours of being commissioned.";  // answered 429: busy

// The bundled screenplay as a project, cast with voices of a fake speech
// service, and the daemon serving it. The speech fake refuses kFailingLine
// (400) and is busy for kBusyLine (429); a second fake stands in for the
// kittentts service, the first substitute a busy line falls back to.
struct MediaFixture {
    DaemonProject p;
    std::string config = p.tmp() + "/config";
    std::map<std::string, std::string> env = isolatedEnv(config);
    FakeService speech, kitten;
    std::unique_ptr<SocketDaemon> d;
    int nextId = 0;

    explicit MediaFixture(const std::map<std::string, std::string>& extraEnv = {},
                          std::function<std::string(const std::string& text)> replyFor = nullptr) {
        serveVoicebox(
            speech, speechtest::clips().wav,
            [](const std::string& text) {
                if (text == kFailingLine) return 400;
                if (text == kBusyLine) return 429;
                return 200;
            },
            std::move(replyFor));
        speech.start();
        serveVoicebox(kitten, speechtest::clips().mp3Plain);
        kitten.start();
        env["ZARNO_TTS_KITTENTTS_ENDPOINT"] = kitten.base();
        for (const auto& [k, v] : extraEnv) env[k] = v;
        auto profile = [&](const std::string& voice, const std::string& name) {
            return json{{"provider", "voicebox"}, {"providerVoiceId", voice}, {"endpoint", speech.base()},
                        {"voiceName", name},      {"language", "en"}};
        };
        writeVoices(config, {{"fake-alto", profile("alto", "Alto")},
                             {"fake-bass", profile("bass", "Bass")},
                             {"fake-narrator", profile("narrator", "Narrator")}});
        parseFerry(p.root(), env);
        const auto chars = characterIds(p.root());
        EXPECT_EQ(chars.size(), 5u);  // the five speaking parts of the screenplay
        for (std::size_t i = 0; i < chars.size(); ++i) {
            auto r = tools({"cast", "set", p.root(), chars[i], i % 2 ? "fake-bass" : "fake-alto"}, env);
            EXPECT_EQ(r.exitCode, 0) << r.err;

        }
        auto r = tools({"cast", "narrator", p.root(), "fake-narrator"}, env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    void start() { d = std::make_unique<SocketDaemon>(p, toolsPath(), env); }

    // A waited run: the response's result.
    json run(json params) {
        if (!d) start();
        if (!d->client) {
            ADD_FAILURE() << "the daemon's socket did not accept a client";
            return json::object();
        }
        params["wait"] = true;
        const int id = ++nextId;
        d->client->send(request(id, "oru.workflow.run", params.dump()));
        auto line = d->client->in().nextContaining("\"id\":" + std::to_string(id) + ",", kRunTimeout);
        if (!line) return json{{"timeout", true}};
        return json::parse(*line).value("result", json::object());
    }

    std::string path(const std::string& rel) const { return p.path(rel); }
    json composition() const { return readJson(p.path("composition.json")); }
    json registry() const { return fs::exists(p.path("media.json")) ? readJson(p.path("media.json")) : json(); }
    std::string elementIdOf(const std::string& text) const {
        const json story = readJson(p.path("story/story.json"));
        for (const auto& s : story["story"]["scenes"])
            for (const auto& e : s["elements"])
                if (e["text"] == text) return e["id"];
        return "";
    }
    // Whether the daemon's log or its standard error ever showed `text`.
    bool logged(const std::string& text) {
        const std::string log = p.home() + "/.zarno/logs/zarno-oru.log";
        return (fs::exists(log) && readFile(log).find(text) != std::string::npos) ||
               d->process.err().all().find(text) != std::string::npos;
    }
    bool leaked(const std::string& secret) { return logged(secret); }
};

// The asset types the registry lists, for the files under `prefix`.
std::vector<std::string> registeredTypes(const json& registry, const std::string& prefix) {
    std::vector<std::string> out;
    const json& assets = registry.is_object() && registry.contains("assets") ? registry["assets"] : registry;
    if (!assets.is_array()) return out;
    for (const auto& a : assets)
        if (a.value("path", "").starts_with(prefix)) out.push_back(a.value("type", ""));
    return out;
}

// A table read of the whole screenplay: one line refused for good (partial,
// silence in its place), one busy line voiced by the substitute service, every
// file decoding, and the full mix as long as its clips and silences together.
TEST(MediaWorkflows, TableReadOfTheBundledScreenplay) {
    MediaFixture f;
    const json r = f.run({{"workflowId", "generate-table-read"}});
    ASSERT_EQ(r.value("status", ""), "completed") << r.dump();
    const json& bb = r["blackboard"];
    const std::string failedId = f.elementIdOf(kFailingLine), busyId = f.elementIdOf(kBusyLine);
    ASSERT_FALSE(failedId.empty());
    ASSERT_FALSE(busyId.empty());
    EXPECT_EQ(bb["fallback_providers"], json({{busyId, "kittentts"}}));

    const std::string manifestPath = bb.value("manifest_path", "");
    const std::string dir = fs::path(manifestPath).parent_path().string();
    ASSERT_TRUE(fs::exists(manifestPath)) << bb.dump();
    const json manifest = readJson(manifestPath);
    EXPECT_EQ(manifest["timestamp"], fs::path(dir).filename().string());
    EXPECT_EQ(manifest["partial"], true);
    EXPECT_EQ(manifest["skipped"], json::array({failedId}));
    EXPECT_EQ(manifest["hasNarrator"], true);
    EXPECT_EQ(manifest["tracks"].back(), json({{"characterId", "narrator"}, {"filename", "narrator.mp3"}}));
    EXPECT_EQ(bb.value("full_mix_path", ""), dir + "/full-mix.mp3");

    // The sequence follows the reading plan: each scene's heading, then the
    // composition's events, with running offsets.
    std::vector<json> events;
    const json composition = f.composition();
    for (const auto& seg : composition["segments"]) {
        events.push_back({{"elementId", seg["sceneId"]}, {"elementType", "heading"}});
        for (const auto& e : seg["events"]) events.push_back(e);
    }
    const json sequence = readJson(dir + "/sequence.json");
    ASSERT_EQ(sequence.size(), events.size());
    EXPECT_EQ(manifest["totalEntries"], events.size());
    double offset = 0;
    int voiced = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& s = sequence[i];
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s["elementId"], events[i]["elementId"]);
        EXPECT_NEAR(s["offset"].get<double>(), offset, 1e-6);
        offset += s["duration"].get<double>();
        const std::string type = s["elementType"];
        if (type == "lyrics") {  // sung when a cast character sings them
            voiced += s["hasAudio"].get<bool>();
            continue;
        }
        const bool spoken = type != "parenthetical" && s["elementId"] != failedId;
        EXPECT_EQ(s["hasAudio"].get<bool>(), spoken);
        voiced += spoken;
    }
    EXPECT_EQ(manifest["audioEntries"], voiced);
    EXPECT_EQ(manifest["silenceFilledCount"], events.size() - voiced);
    // The busy line is the substitute's answer, brought to the read's format.
    TempDir scratch;
    writeFile(scratch / "busy.mp3", speechtest::clips().mp3Plain);
    EXPECT_NEAR(decodedSeconds(dir + "/clips/" + busyId + ".mp3"), decodedSeconds(scratch / "busy.mp3"), 0.06);

    // The full mix decodes to exactly what the sequence adds up to: lengths
    // are measured from the audio.
    const double mix = decodedSeconds(dir + "/full-mix.mp3");
    EXPECT_NEAR(mix * 1000, offset, 10);
    EXPECT_GT(probeSeconds(dir + "/full-mix.mp3"), 0);
    for (const auto& t : manifest["tracks"]) {
        SCOPED_TRACE(t.dump());
        EXPECT_GT(decodedSeconds(dir + "/tracks/" + t["filename"].get<std::string>()), 0.5);
    }
    EXPECT_FALSE(registeredTypes(f.registry(), "audio/table-reads/").empty());
}

// A voice audition and one line of dialogue: the character's casting picks
// the voice; the saved WAVs decode and are registered.
TEST(MediaWorkflows, AuditionAndDialogueLine) {
    MediaFixture f;
    const std::string line = "You never could, Des. You just thought you did.";
    const std::string elementId = f.elementIdOf(line);
    struct Case {
        json params;
        std::string dir, type;
    } cases[] = {
        {{{"workflowId", "generate-audition"}, {"entityId", "char-iris"}},
         "assets/characters/char-iris/auditions/", "audition"},
        {{{"workflowId", "generate-dialogue-audio"}, {"entityId", "char-iris"}, {"elementId", elementId},
          {"sceneId", "scene-1"}, {"dialogueText", line}},
         "assets/characters/char-iris/dialogue/", "dialogue-audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const json r = f.run(c.params);
        ASSERT_EQ(r.value("status", ""), "completed") << r.dump();
        const std::string saved = r["blackboard"].value("saved_audio_path", "");
        EXPECT_TRUE(saved.starts_with(f.path(c.dir))) << saved;
        EXPECT_EQ(speechtest::probeStream(readFile(saved)).substr(0, 9), "pcm_s16le");
        EXPECT_GT(decodedSeconds(saved), 0.5);
        EXPECT_EQ(registeredTypes(f.registry(), c.dir), std::vector<std::string>{c.type});
    }
    const std::string dialogueFile = fs::path(filesIn(f.path("assets/characters/char-iris/dialogue"))[0]).filename();
    EXPECT_TRUE(dialogueFile.starts_with(elementId + "_")) << dialogueFile;
    // The audition spoke its own text; the dialogue line its line.
    const auto calls = f.speech.calls();
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.target == "/generate"; }), 2);
    EXPECT_NE(calls.back().body.find("You never could"), std::string::npos);
}

// One scene recorded (its dialogue only) and the narrator's lines of the
// story read, each saved file decoding.
TEST(MediaWorkflows, SceneAndActionAudio) {
    MediaFixture f;
    const json scene = f.run({{"workflowId", "generate-scene-audio"}, {"sceneId", "scene-1"}});
    ASSERT_EQ(scene.value("status", ""), "completed") << scene.dump();
    const std::string mixPath = scene["blackboard"].value("scene_mix_path", "");
    EXPECT_TRUE(mixPath.starts_with(f.path("audio/scenes/scene-1/"))) << mixPath;
    EXPECT_GT(decodedSeconds(mixPath), 1.0);
    const json sceneManifest = readJson(scene["blackboard"].value("manifest_path", ""));
    EXPECT_EQ(sceneManifest["sceneId"], "scene-1");
    EXPECT_EQ(sceneManifest["tracks"].size(), 2u);  // Desmond and Iris speak in the first scene

    const json action = f.run({{"workflowId", "generate-action-audio"}});
    ASSERT_EQ(action.value("status", ""), "completed") << action.dump();
    // Everything the narrator reads: each scene's heading, action,
    // transitions and centered text.
    int actions = 0;
    const json composition = f.composition();
    for (const auto& seg : composition["segments"]) {
        ++actions;
        for (const auto& e : seg["events"])
            actions += e["elementType"] == "action" || e["elementType"] == "transition" || e["elementType"] == "centered";
    }
    const auto files = filesIn(f.path("audio/actions"));
    EXPECT_EQ(action["blackboard"]["action_audio_saved"], actions);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(actions));
    for (const auto& file : {files.front(), files.back()}) EXPECT_GT(decodedSeconds(file), 0.5) << file;
}

// A speech service answering one line with an HLS playlist that names a
// private recording on this machine: the reply is refused as no audio, the
// line counts as a failed segment, and nothing of the recording reaches the
// scene's files.
TEST(MediaWorkflows, PlaylistReplyNeverReadsLocalFiles) {
    TempDir privateDir;
    const std::string recording = privateDir / "private.mp3";
    auto made = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=300:duration=300", "-ar", "22050", "-ac", "1", "-f", "mp3", recording});
    ASSERT_TRUE(made && made->exitCode == 0);
    const std::string line = "You never could, Des. You just thought you did.";
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:300\n#EXTINF:300,\n" + recording + "\n#EXT-X-ENDLIST\n";
    MediaFixture f({}, [&](const std::string& text) { return text == line ? playlist : std::string(); });
    const std::string elementId = f.elementIdOf(line);
    ASSERT_FALSE(elementId.empty());

    const json scene = f.run({{"workflowId", "generate-scene-audio"}, {"sceneId", "scene-1"}});
    ASSERT_EQ(scene.value("status", ""), "completed") << scene.dump();
    const json& bb = scene["blackboard"];
    EXPECT_EQ(bb["failed_segments"], json::array({f.elementIdOf(kFailingLine), elementId}));
    const std::string mixPath = bb.value("scene_mix_path", "");
    const double mix = decodedSeconds(mixPath);
    EXPECT_GT(mix, 1.0);
    EXPECT_LT(mix, 100.0) << "the private recording is in the scene mix";
    for (const auto& file : filesIn(fs::path(mixPath).parent_path() / "tracks"))
        EXPECT_LT(decodedSeconds(file), 100.0) << file;
    EXPECT_TRUE(f.logged("the audio is not WAV, MP3, Ogg or FLAC data"));
}

// A character portrait from the images API (PNG) and from the predict API
// (JPEG): the saved picture is the one the fake served, and the key never
// shows in the daemon's log or output.
TEST(MediaWorkflows, ArtworkFromTwoImageServices) {
    using imagetest::pictures;
    FakeService images;
    images.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(json{{"data", {{{"b64_json", imagetest::base64(pictures().png)}}}}}.dump(), "application/json");
    });
    images.post(R"(/v1beta/models/(.+))", [](const httplib::Request&, httplib::Response& w) {
        w.set_content(json{{"predictions", {{{"bytesBase64Encoded", imagetest::base64(pictures().jpeg)}, {"mimeType", "image/jpeg"}}}}}.dump(),
                      "application/json");
    });
    images.start();
    MediaFixture f({{"ZARNO_IMAGE_OPENAI_ENDPOINT", images.base()},
                    {"ZARNO_IMAGE_GEMINI_ENDPOINT", images.base()},
                    {"OPENAI_API_KEY", "sk-openai-test-secret"},
                    {"GEMINI_API_KEY", "gm-test-secret"}});
    struct Case {
        std::string provider, picture, probe;
    } cases[] = {{"openai", pictures().png, "png,8,6"}, {"gemini", pictures().jpeg, "mjpeg,10,4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        const json r = f.run({{"workflowId", "generate-artwork"}, {"entityId", "char-iris"}, {"provider", c.provider}});
        ASSERT_EQ(r.value("status", ""), "completed") << r.dump();
        const std::string saved = r["blackboard"].value("saved_image_path", "");
        ASSERT_TRUE(saved.starts_with(f.path("assets/characters/char-iris/"))) << saved;
        EXPECT_EQ(readFile(saved), c.picture);
        EXPECT_EQ(imagetest::probeImage(readFile(saved)), c.probe);
    }
    EXPECT_EQ(registeredTypes(f.registry(), "assets/characters/char-iris/").size(), 2u);
    EXPECT_FALSE(f.leaked("sk-openai-test-secret"));
    EXPECT_FALSE(f.leaked("gm-test-secret"));
}

// The run method takes every media workflow (waited or not) and refuses a
// name that is not in its list, before anything runs.
TEST(MediaWorkflows, RunMethodAcceptsTheMediaWorkflows) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools(), isolatedEnv(p.tmp() + "/config"));
    ASSERT_TRUE(d.client);
    std::vector<Row> rows;
    for (const char* id : {"generate-audition", "generate-dialogue-audio", "generate-table-read",
                           "generate-scene-audio", "generate-action-audio", "generate-artwork"})
        rows.push_back({R"({"workflowId":")" + std::string(id) + R"(","trigger":"test"})",
                        "{\"id\":" + std::to_string(rows.size() + 1) +
                            R"(,"ok":true,"result":{"started":true,"trigger":"test","workflowId":")" + id +
                            R"("},"type":"res","v":1})"});
    rows.push_back({R"({"workflowId":"generate-audio"})",
                    R"({"error":{"code":"INVALID_PARAMS","message":"unsupported workflowId: generate-audio"},"id":7,"ok":false,"type":"res","v":1})"});
    expectTranscript(*d.client, "oru.workflow.run", rows, p.root());
}

}  // namespace
