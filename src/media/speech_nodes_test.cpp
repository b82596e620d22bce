// The voice-casting, speech and audio-batch nodes, run through the node
// executor against the zarno-tools stand-in (voice profiles from a file) and
// local speech services that serve real MP3 audio.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.h"
#include "core/json_read.h"
#include "media/batch.h"
#include "media/casting.h"
#include "media/nodes.h"
#include "support/speech_fakes.h"
#include "support/test_support.h"
#include "support/tool_fakes.h"
#include "workflow/node_executor.h"

namespace {

namespace fs = std::filesystem;
using speechtest::FakeService;
using speechtest::ScopedEnv;
using testsupport::fakeTool;
using Writes = std::vector<plexa::BlackboardWrite>;

// Planted in voice profiles and seeds, then searched for in log lines and error messages, where it
// must not turn up.
constexpr const char* kSecret = "sk-secret-key-123";

// When a key was written more than once the last write wins. The result points into `w`, so `w`
// must outlive its use; null means the key is absent.
const core::Value* findWrite(const Writes& w, std::string_view key) {
    const core::Value* v = nullptr;
    for (const auto& e : w)
        if (e.key == key) v = &e.value;
    return v;
}
// A missing key and a value that is not a string both give "<absent>", which keeps them apart from
// a key written with an empty string.
std::string str(const Writes& w, std::string_view key) {
    const core::Value* v = findWrite(w, key);
    return v && v->asString() ? *v->asString() : "<absent>";
}
// Keeps the order of the writes and any repeats, so comparing against it pins both which keys a
// node writes and in what order.
std::vector<std::string> keys(const Writes& w) {
    std::vector<std::string> out;
    for (const auto& e : w) out.push_back(e.key);
    return out;
}
// A missing key gives the same empty list as an empty value, so a test that needs the key to be
// present checks `keys` as well. Each item must be a string, because it is dereferenced unchecked.
std::vector<std::string> list(const Writes& w, std::string_view key) {
    std::vector<std::string> out;
    const core::Value* v = findWrite(w, key);
    if (v && v->asList())
        for (const auto& s : *v->asList()) out.push_back(*s.asString());
    return out;
}

// A project, the speech services, the tool's voice profiles and an executor
// with every speech node installed.
struct Fixture {
    // Members are built in this order and destroyed in reverse. The directory comes first because
    // later members build paths from it, `closed` precedes the variables set from it, and the
    // executor comes last so that it goes before the `logged` list its log callback writes to.
    testsupport::TempDir dir;
    std::string project = dir / "proj";
    std::string toolLog = dir / "tool.log";
    FakeService voicebox, kitten;
    std::string closed = speechtest::closedURL();
    // Hosted and default endpoints point at a closed loopback port: the
    // fallback order finds only what a test starts.
    ScopedEnv vb{"ZARNO_TTS_VOICEBOX_ENDPOINT", closed};
    ScopedEnv oa{"ZARNO_TTS_OPENAI_ENDPOINT", closed};
    ScopedEnv el{"ZARNO_TTS_ELEVENLABS_ENDPOINT", closed};
    ScopedEnv so{"ZARNO_TTS_SONRA_ENDPOINT", closed};
    // This one is a program path rather than an address, so it is disabled by naming a file that
    // does not exist in the temporary directory.
    ScopedEnv edge{"ZARNO_EDGE_TTS_BIN", dir / "no-edge-tts"};
    ScopedEnv offline{"ZARNO_TTS_OFFLINE_FALLBACK", "0"};
    // These two variables direct the tool: one names the profile file written in the constructor,
    // the other the call log that `resolutions` counts from.
    ScopedEnv voices{"FAKE_ZT_VOICES", dir / "voices.json"};
    ScopedEnv log{"FAKE_ZT_LOG", toolLog};
    // Optional because the address to put in the variable is known only once the service has
    // started, which happens in the constructor body.
    std::optional<ScopedEnv> kt;
    std::shared_ptr<core::Context> cancelOnStop;  // cancelled when a line holds "STOP"
    std::vector<std::string> logged;
    workflow::NodeExecutor ex{fakeTool()};

    // The order matters: handlers are registered, then each service starts, and only then are its
    // address and the profile file that contains it written. The nodes are installed last, with
    // the finished environment.
    Fixture() {
        const auto& clips = speechtest::clips();
        voicebox.get("/health", [](const httplib::Request&, httplib::Response& w) {
            w.set_content(R"({"model_loaded":true})", "application/json");
        });
        // "FAIL" in a line: rate limited (transient); "BAD": refused (permanent).
        voicebox.post("/generate", [this, &clips](const httplib::Request& r, httplib::Response& w) {
            // The cancel comes from inside the request, and the pause holds the answer back for
            // half a second so that the caller sees the cancellation while it is still waiting.
            // Without a context in `cancelOnStop` a "STOP" line is voiced like any other.
            if (r.body.find("STOP") != std::string::npos && cancelOnStop) {
                cancelOnStop->cancel();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            if (r.body.find("FAIL") != std::string::npos) {
                w.status = 429;
            } else if (r.body.find("BAD") != std::string::npos) {
                w.status = 400;
                w.set_content("no such voice", "text/plain");
            } else {
                w.set_content(clips.mp3Plain, "audio/mpeg");
            }
        });
        voicebox.start();
        kitten.get("/health", [](const httplib::Request&, httplib::Response& w) {
            w.set_content(R"({"model_loaded":true,"model_name":"kitten"})", "application/json");
        });
        // This service answers every line, even one holding "FAIL", with a different clip from the
        // first service. The bytes of a clip therefore tell which of the two voiced it.
        kitten.post("/generate", [&clips](const httplib::Request&, httplib::Response& w) {
            w.set_content(clips.mp3WithID3, "audio/mpeg");
        });
        kitten.start();
        kt.emplace("ZARNO_TTS_KITTENTTS_ENDPOINT", kitten.base());
        // Three shapes of profile: "p-shared" has an endpoint and a key but blank language and
        // source key, "p-full" has those two but a blank endpoint and key, and "p-blank" has a key
        // but no provider.
        testsupport::writeFile(dir / "voices.json",
                               R"({"p-shared":{"provider":"voicebox","providerVoiceId":"vb-1","endpoint":")" +
                                   voicebox.base() + R"(","apiKey":")" + kSecret +
                                   R"(","voiceName":"Warm","language":"","sourceKey":""},)"
                                   R"("p-full":{"provider":"voicebox","providerVoiceId":"vb-2","endpoint":"","apiKey":"","voiceName":"Deep","language":"en-GB","sourceKey":"hf:m1"},)"
                                   R"("p-blank":{"provider":"","apiKey":")" + std::string(kSecret) + R"("}})");
        media::NodeEnv env;
        // The seeds in these tests carry no project path, so this fallback is what leads every
        // node to the project directory.
        env.fallbackProject = project;
        env.toolsPath = fakeTool();
        // Flattens a log call to "level message key=value ...", attributes in the order given, so
        // that tests can match a line by its start and search it for the key.
        env.log = [this](std::string_view level, std::string_view msg,
                         const std::vector<std::pair<std::string, std::string>>& attrs) {
            std::string line = std::string(level) + " " + std::string(msg);
            for (const auto& [k, v] : attrs) line += " " + k + "=" + v;
            logged.push_back(line);
        };
        media::installSpeechNodes(ex, env);
    }

    // Runs one node on a blackboard holding just `seed`. Nothing carries over between calls, so a
    // test that chains nodes must pass one node's writes on itself. Seeds keep their order, and a
    // later entry for the same key overrides an earlier one.
    core::Result<Writes> run(std::string_view kind, const Writes& seed = {},
                             std::shared_ptr<core::Context> ctx = core::Context::background()) {
        std::vector<plexa::BlackboardEntry> entries;
        for (const auto& w : seed) entries.push_back({w.key, w.value, {}, 0});
        auto reader = plexa::NewBlackboardReader({entries});
        return ex.RunNode(ctx, kind, *reader);
    }
    // Counts calls since the fixture was made, over all nodes run so far. The whole command must
    // match, so a profile whose name merely begins the same way is not counted.
    int resolutions(const std::string& profile) {
        int n = 0;
        for (const auto& c : testsupport::fakeToolCalls(toolLog))
            if (c == "voice resolve " + profile) ++n;
        return n;
    }
    // Story with dialogue lines (id, character, text) and action lines (id, text).
    void story(const std::vector<std::array<std::string, 3>>& dialogue,
               const std::vector<std::array<std::string, 2>>& actions = {}) {
        // The values are pasted into the JSON without escaping, so they must hold no quotes,
        // backslashes or line breaks. Dialogue comes before action whatever the reading order,
        // which is set by the composition instead. "hero" is the only character given a name.
        std::string els, events;
        for (const auto& [id, ch, text] : dialogue) {
            els += std::string(els.empty() ? "" : ",") + R"({"id":")" + id + R"(","type":"dialogue","characterId":")" +
                   ch + R"(","text":")" + text + "\"}";
        }
        for (const auto& [id, text] : actions)
            els += std::string(els.empty() ? "" : ",") + R"({"id":")" + id + R"(","type":"action","text":")" + text + "\"}";
        testsupport::writeFile(project + "/story/story.json",
                               R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T","scenes":[{"id":"s1","index":1,"elements":[)" +
                                   els + R"(]}],"characters":[{"id":"hero","name":"Hero"}]}})");
    }
    // Takes pairs of type and id, in reading order, and puts them all in scene s1. The whole file
    // is replaced on each call.
    void composition(const std::vector<std::pair<std::string, std::string>>& events) {
        std::string evs;
        for (const auto& [type, id] : events)
            evs += std::string(evs.empty() ? "" : ",") + R"({"elementType":")" + type + R"(","elementId":")" + id +
                   R"(","duration":1200.0})";
        testsupport::writeFile(project + "/composition.json", R"({"segments":[{"sceneId":"s1","events":[)" + evs + "]}]}");
    }
    // Casts through the character's own file; the other way is to seed "casting_map" on the
    // blackboard.
    void cast(const std::string& character, const std::string& profile) {
        testsupport::writeFile(project + "/assets/characters/" + character + "/casting.json",
                               R"({"voiceProfileId":")" + profile + "\"}");
    }
    // Checks every line logged so far, plus `extra`, which callers use for an error message.
    void expectNoSecretAnywhere(const std::string& extra = "") {
        for (const auto& l : logged) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
        EXPECT_EQ(extra.find(kSecret), std::string::npos) << extra;
    }
};

// The loaders treat missing or malformed casting as empty and carry on, whereas a missing or
// overlong composition is an error.
TEST(SpeechNodes, CastingLoadersReadWhatIsThereAndNothingElse) {
    Fixture f;
    f.story({{"e1", "hero", "Hi."}});
    testsupport::writeFile(f.project + "/assets/characters/hero/casting.json", "not json {");
    // An id of ".." would name assets/ itself; its casting must never be read.
    testsupport::writeFile(f.project + "/assets/casting.json", R"({"voiceProfileId":"leak"})");
    // Whatever else the files hold (a link to a credentials file, say) stays out of the run.
    testsupport::writeFile(f.project + "/assets/characters/villain/casting.json",
                           R"({"voiceProfileId":"p-full","api_key":"k-secret"})");
    testsupport::writeFile(f.project + "/analysis/character/villain.json", R"({"name":"Vera","api_key":"k-secret"})");
    // An empty profile id and a plain file beside the character directories must both be left out
    // of the casting map checked further down.
    testsupport::writeFile(f.project + "/assets/characters/blank/casting.json", R"({"voiceProfileId":""})");
    testsupport::writeFile(f.project + "/assets/characters/stray.txt", "x");

    struct Case {
        std::string id, casting, analysis, profile, name;
    };
    for (const auto& c : std::vector<Case>{
             {"hero", "{}", "{}", "", "Hero"},  // not JSON; the name from the story file
             {"villain", R"({"voiceProfileId":"p-full"})", R"({"name":"Vera"})", "p-full", "Vera"},
             {"..", "{}", "{}", "", ""},
             {"", "{}", "{}", "", ""},
         }) {
        SCOPED_TRACE(c.id);
        auto w = f.run("load-casting", {{"entity_id", core::Value(c.id)}});
        ASSERT_TRUE(w) << w.error().message();
        // All four keys are written in every case, even for a refused id, so later nodes find
        // empty values rather than absent keys.
        EXPECT_EQ(keys(*w), (std::vector<std::string>{"casting_data", "character_analysis", "voice_profile_id",
                                                      "character_name"}));
        EXPECT_EQ(str(*w, "casting_data"), c.casting);
        EXPECT_EQ(str(*w, "character_analysis"), c.analysis);
        EXPECT_EQ(str(*w, "voice_profile_id"), c.profile);
        EXPECT_EQ(str(*w, "character_name"), c.name);
    }
    // Of the four cases only hero's broken file is worth a log line; refused ids and missing files
    // pass silently.
    EXPECT_EQ(f.logged.size(), 1u);
    EXPECT_TRUE(f.logged.at(0).starts_with("debug voice: failed to parse casting data character=hero error="));

    auto full = f.run("load-full-casting");
    ASSERT_TRUE(full);
    // Four entries under the characters directory yield one pair: hero's file does not parse,
    // blank has no profile id and stray.txt is no directory.
    EXPECT_EQ(str(*full, "casting_map"), R"({"villain":"p-full"})");
    // With the whole directory gone the map is still a valid empty object, not an error.
    fs::remove_all(f.project + "/assets");
    EXPECT_EQ(str(*f.run("load-full-casting"), "casting_map"), "{}");

    auto comp = f.run("load-composition");
    ASSERT_FALSE(comp);
    EXPECT_TRUE(comp.error().message().starts_with("read composition: ")) << comp.error().message();
    f.composition({{"dialogue", "e1"}});
    // The node passes the file's text on unchanged, byte for byte, rather than writing it out
    // again from parsed data.
    EXPECT_EQ(str(*f.run("load-composition"), "composition_data"), core::readFile(f.project + "/composition.json").value());

    // A composition past a read's caps is refused before any line is voiced:
    // 300 transitions of ten minutes each come to 50 hours.
    std::string evs;
    // Durations are in milliseconds: 300 x 600,000 ms is 180,000 seconds, or 50 hours. The limit
    // is on the sum, as no single event comes near six hours.
    for (int i = 0; i < 300; ++i)
        evs += std::string(evs.empty() ? "" : ",") + R"({"elementType":"transition","elementId":"t)" +
               std::to_string(i) + R"(","duration":600000})";
    testsupport::writeFile(f.project + "/composition.json", R"({"segments":[{"sceneId":"s1","events":[)" + evs + "]}]}");
    comp = f.run("load-composition");
    ASSERT_FALSE(comp);
    EXPECT_EQ(comp.error().message(), "table read too long: the composition lasts 50h0m0s, at most 6h0m0s");
}

// The project's files are read as every record is: keys match exactly, else
// without regard to ASCII case, in the flat and the wrapped story alike.
TEST(SpeechNodes, CharacterFilesMatchKeysWithoutRegardToCase) {
    testsupport::TempDir tmp;
    const std::string project = tmp.path();
    media::NodeEnv env;
    // The third story has both a flat and a wrapped list: the flat one lacks "mara", so the search
    // goes on to the wrapped one and steps over its null entry. In the fourth the name is a
    // number, which counts as no name instead of being turned into text.
    const struct {
        const char* story;
        const char* name;
    } cases[] = {
        {R"({"Characters":[{"ID":"mara","NAME":"Mara"}]})", "Mara"},
        {R"({"STORY":{"characters":[{"Id":"mara","Name":"Mara Wren"}]}})", "Mara Wren"},
        {R"({"characters":[{"id":"x","name":"X"}],"story":{"characters":[null,{"id":"mara","name":"M"}]}})", "M"},
        {R"({"characters":[{"id":"mara","name":7}]})", ""},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(project + "/story/story.json", c.story);
        EXPECT_EQ(media::lookupCharacterNameFromStory(project, "mara", env), c.name) << c.story;
    }
    // The three files spell their keys in other cases than the code uses; what comes back is
    // written with the usual spelling, so "VoiceProfileID" returns as "voiceProfileId".
    testsupport::writeFile(project + "/assets/characters/mara/casting.json", R"({"VoiceProfileID":"p1"})");
    testsupport::writeFile(project + "/analysis/character/mara.json", R"({"Name":"Mara"})");
    testsupport::writeFile(project + "/info.json", R"({"NarratorVoiceProfileId":"p-narr"})");
    auto w = media::loadCastingContext(project, "mara", env);
    EXPECT_EQ(str(w, "casting_data"), R"({"voiceProfileId":"p1"})");
    EXPECT_EQ(str(w, "character_analysis"), R"({"name":"Mara"})");
    // The map's key is the directory name, not anything read from the file.
    EXPECT_EQ(media::loadFullCastingMap(project), (std::map<std::string, std::string>{{"mara", "p1"}}));
    // The fallback text makes a failed read show up as a mismatch instead of a crash on an empty
    // result.
    EXPECT_EQ(media::readNarratorFromInfo(project).value_or("<error>"), "p-narr");
}

TEST(SpeechNodes, ResolveProfileAndBuildAuditionText) {
    Fixture f;
    auto w = f.run("resolve-voice-profile", {{"voice_profile_id", core::Value("p-full")}});
    ASSERT_TRUE(w) << w.error().message();
    // "p-full" has a blank endpoint and key, yet both are written: those five keys are
    // unconditional, and only the source key and language depend on having a value.
    EXPECT_EQ(keys(*w), (std::vector<std::string>{"tts_provider", "provider_voice_id", "tts_endpoint", "tts_api_key",
                                                  "voice_name", "tts_source_key", "language"}));
    EXPECT_EQ(str(*w, "tts_source_key"), "hf:m1");
    w = f.run("resolve-voice-profile", {{"voice_profile_id", core::Value("p-shared")}});
    ASSERT_TRUE(w);
    EXPECT_EQ(keys(*w).size(), 5u);  // no source key, no language
    // The key does belong on the blackboard, since the speech node reads it from there; it is logs
    // and error messages that must not show it.
    EXPECT_EQ(str(*w, "tts_api_key"), kSecret);

    struct Err {
        std::string profile, message;
    };
    // The three failures come from different stages: no profile id to look up, a lookup that
    // succeeds without naming a provider, and a lookup the tool itself rejects with a non-zero
    // exit.
    for (const auto& c : std::vector<Err>{
             {"", R"(node "resolve-voice-profile" execution failed: voice_profile_id not set on blackboard)"},
             {"p-blank", R"(voice profile "p-blank" resolved with empty provider)"},
             {"nobody", R"(resolve voice profile "nobody": exit status 1: voice profile not found: nobody)"},
         }) {
        auto e = f.run("resolve-voice-profile", {{"voice_profile_id", core::Value(c.profile)}});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), c.message);
    }

    // Blank names are replaced by "this voice" and "this character", while a blank provider
    // removes the whole "Powered by" sentence.
    struct Text {
        std::string name, voice, provider, want;
    };
    for (const auto& c : std::vector<Text>{
             {"", "", "", "Hi, I'm this voice, auditioning for the role of this character. One, two, three \u2014 sound check complete."},
             {"Hero", "Warm", "voicebox",
              "Hi, I'm Warm, auditioning for the role of Hero. Powered by voicebox. One, two, three \u2014 sound check complete."},
         }) {
        // An audition text is already on the blackboard here, and the node must overwrite it with
        // the one it builds.
        auto t = f.run("build-audition-text", {{"character_name", core::Value(c.name)}, {"voice_name", core::Value(c.voice)},
                                               {"tts_provider", core::Value(c.provider)},
                                               {"audition_text", core::Value("seeded")}});
        ASSERT_TRUE(t);
        EXPECT_EQ(str(*t, "audition_text"), c.want);
    }
}

TEST(SpeechNodes, GenerateSpeechOnTheDefaultProvider) {
    Fixture f;
    auto blank = f.run("generate-speech", {{"tts_endpoint", core::Value(f.voicebox.base())},
                                           {"audition_text", core::Value("   \n")}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(),
              R"(node "generate-speech" execution failed: no dialogue found for character (audition_text is empty))");
    // Text of nothing but white space is refused before the service is contacted at all, even for
    // a health check.
    EXPECT_TRUE(f.voicebox.calls().empty());

    // No provider: Voicebox, with the profile id as the voice and "en".
    auto w = f.run("generate-speech", {{"tts_endpoint", core::Value(f.voicebox.base())},
                                       {"voice_profile_id", core::Value("p-shared")},
                                       {"audition_text", core::Value(" Hello there. ")}});
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_NE(findWrite(*w, "audio_data"), nullptr);
    EXPECT_EQ(*findWrite(*w, "audio_data")->asBytes(), speechtest::clips().mp3Plain);
    EXPECT_EQ(str(*w, "audio_format"), "wav");
    ASSERT_EQ(f.voicebox.calls().size(), 1u);
    // The text goes out with its outer spaces intact: trimming serves only to decide whether there
    // is anything to say.
    EXPECT_EQ(f.voicebox.calls()[0].body, R"({"text":" Hello there. ","profile_id":"p-shared","language":"en"})");

    // "BAD" makes the service answer 400. The key is seeded so that the error built from that
    // answer can be searched for it.
    auto failed = f.run("generate-speech", {{"tts_endpoint", core::Value(f.voicebox.base())},
                                            {"tts_api_key", core::Value(kSecret)},
                                            {"audition_text", core::Value("BAD line")}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with(
        R"(node "generate-speech" execution failed: TTS generation failed: voicebox: )"))
        << failed.error().message();
    f.expectNoSecretAnywhere(failed.error().message());
}

TEST(SpeechNodes, SavesNeverOverwriteAndRefuseIdsThatAreNotOneComponent) {
    Fixture f;
    // 99 ASCII bytes then a two-byte character: the 100-byte sample stops before it.
    const std::string audition = std::string(99, 'a') + "\xC3\xA9 more";
    const Writes audition_seed{{"entity_id", core::Value("hero")},
                               {"voice_profile_id", core::Value("p-shared")},
                               {"audio_data", core::Value::Bytes("AUDIO1")},
                               {"audio_format", core::Value("mp3")},
                               {"tts_provider", core::Value("voicebox")},
                               {"voice_name", core::Value("Warm")},
                               {"audition_text", core::Value(audition)}};
    // Two saves in a row (normally within one millisecond) keep both files.
    auto a = f.run("save-speech-audio", audition_seed);
    auto b = f.run("save-speech-audio", audition_seed);
    ASSERT_TRUE(a && b);
    // Both saves had the same seed, so the difference in names comes from the node alone; the two
    // files in the directory confirm that neither replaced the other.
    EXPECT_NE(str(*a, "saved_audio_filename"), str(*b, "saved_audio_filename"));
    EXPECT_EQ(speechtest::listDir(f.project + "/assets/characters/hero/auditions").size(), 2u);
    EXPECT_TRUE(str(*a, "saved_audio_filename").starts_with("p-shared_"));
    EXPECT_EQ(core::readFile(str(*b, "saved_audio_path")).value(), "AUDIO1");

    // No audio format is given, which is why the saved dialogue name ends in ".wav" below.
    Writes line{{"entity_id", core::Value("hero")}, {"element_id", core::Value("e7")}, {"scene_id", core::Value("s1")},
                {"audio_data", core::Value::Bytes("LINE")}, {"tts_provider", core::Value("voicebox")}};
    auto c = f.run("save-dialogue-audio", line);
    auto d = f.run("save-dialogue-audio", line);
    ASSERT_TRUE(c && d);
    EXPECT_NE(str(*c, "saved_audio_path"), str(*d, "saved_audio_path"));
    EXPECT_TRUE(str(*c, "saved_audio_filename").starts_with("e7_"));
    EXPECT_TRUE(str(*c, "saved_audio_filename").ends_with(".wav"));

    auto registry = core::json::parseValue(core::readFile(f.project + "/media.json").value());
    ASSERT_TRUE(registry);
    // Accepts the registry either as a bare list or as an object with an "assets" list.
    const core::List* assets = registry->asList();
    if (!assets && registry->asMap()) assets = registry->asMap()->at("assets").asList();
    ASSERT_TRUE(assets);
    // Two auditions and two dialogue lines, in the order they were saved: index 0 is the first
    // audition and index 2 the first dialogue line.
    ASSERT_EQ(assets->size(), 4u);
    const core::Map& first = *(*assets)[0].asMap();
    EXPECT_EQ(*first.at("type").asString(), "audition");
    // The registry holds the path relative to the project, unlike "saved_audio_path", which the
    // test opens directly.
    EXPECT_EQ(*first.at("path").asString(), "assets/characters/hero/auditions/" + str(*a, "saved_audio_filename"));
    const core::Map& ctx = *first.at("context").asMap();
    EXPECT_EQ(*ctx.at("dialogueSample").asString(), std::string(99, 'a'));
    EXPECT_EQ(*ctx.at("voiceName").asString(), "Warm");
    // No character name was seeded, so the record leaves the field out rather than storing an
    // empty one.
    EXPECT_EQ(ctx.count("characterName"), 0u);
    const core::Map& dl = *(*assets)[2].asMap();
    EXPECT_EQ(*dl.at("type").asString(), "dialogue-audio");
    EXPECT_EQ(*dl.at("context").asMap()->at("sceneId").asString(), "s1");

    // Ids that are not one plain path component are refused before anything is written.
    fs::remove_all(f.project);
    // Each case spoils one key of an otherwise valid seed, so the expected message can only come
    // from that key.
    struct Bad {
        std::string node, key, value, message;
    };
    // In the last case the value is a single backslash; it appears doubled in the message because
    // the id is quoted with escapes.
    for (const auto& c : std::vector<Bad>{
             {"save-speech-audio", "entity_id", "", "entity_id (character) is required"},
             {"save-speech-audio", "entity_id", "..", R"(invalid character id "..")"},
             {"save-speech-audio", "voice_profile_id", "../../x", R"(invalid voice profile id "../../x")"},
             {"save-speech-audio", "voice_profile_id", "", R"(invalid voice profile id "")"},
             {"save-speech-audio", "audio_format", "mp3/../../y", R"(invalid audio format "mp3/../../y")"},
             {"save-dialogue-audio", "entity_id", "", "entity_id (character) is required"},
             {"save-dialogue-audio", "entity_id", "a/b", R"(invalid character id "a/b")"},
             {"save-dialogue-audio", "element_id", "..", R"(invalid element id "..")"},
             {"save-dialogue-audio", "audio_format", "\\", R"(invalid audio format "\\")"},
         }) {
        SCOPED_TRACE(c.node + " " + c.key + "=" + c.value);
        Writes seed = c.node == "save-speech-audio" ? audition_seed : line;
        // The bad value is appended after the good one for the same key and takes effect because
        // the later entry wins.
        seed.push_back({c.key, core::Value(c.value)});
        auto r = f.run(c.node, seed);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().ends_with(c.message)) << r.error().message();
        // The project directory was removed before the loop, so its mere existence would show that
        // a node created something before checking the ids.
        EXPECT_FALSE(fs::exists(f.project)) << "something was written";
    }
}

TEST(SpeechNodes, DialogueBatchFallsBackPerSegmentAndResolvesEachProfileOnce) {
    Fixture f;
    // Each line takes its own path: e1 and e3 are voiced normally, e2 is rate limited and e5
    // belongs to a character with no voice. The composition adds "missing", an id the story does
    // not have.
    f.story({{"e1", "hero", "Where were you?"},
             {"e2", "hero", "FAIL this one"},
             {"e3", "villain", "Out."},
             {"e5", "nobody", "Not cast."}});
    f.composition({{"dialogue", "e1"}, {"action", "a1"}, {"dialogue", "e2"}, {"dialogue", "e3"},
                   {"dialogue", "missing"}, {"dialogue", "e5"}});
    // Every line is reported as it is done.
    std::vector<std::string> progress;
    // The callback must be set before the run. It flattens each report to one string so the whole
    // sequence can be compared at the end.
    f.ex.progress = [&](core::Map p) {
        progress.push_back(std::to_string(*p.at("current").asInt()) + "/" + std::to_string(*p.at("total").asInt()) +
                           " " + *p.at("scope").asString() + " " + *p.at("entity_id").asString() + " " +
                           *p.at("entity_status").asString());
    };
    // Two characters share one profile.
    auto w = f.run("process-dialogue-batch",
                   {{"casting_map", core::Value(R"({"hero":"p-shared","villain":"p-shared"})")}});
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(keys(*w), (std::vector<std::string>{"dialogue_clips", "story_elements", "generated_event_count",
                                                  "skipped_event_count", "audio_format", "dialogue_skipped_ids",
                                                  "failed_segments", "fallback_providers", "partial_table_read",
                                                  "failed_segment_count"}));
    const core::Map& clips = *findWrite(*w, "dialogue_clips")->asMap();
    // Three clips from five dialogue events: "missing" has no story element and e5 has no casting,
    // so neither is sent to a service.
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(*clips.at("e1").asBytes(), speechtest::clips().mp3Plain);
    // The rate-limited line is voiced by the substitute: its clip is the substitute's audio.
    EXPECT_EQ(*clips.at("e2").asBytes(), speechtest::clips().mp3WithID3);
    EXPECT_EQ(*clips.at("e3").asBytes(), speechtest::clips().mp3Plain);
    const core::Map& fb = *findWrite(*w, "fallback_providers")->asMap();
    // Only a line voiced by another provider is listed, so e1 and e3 do not appear.
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(*fb.at("e2").asString(), "kittentts");
    // Generated and skipped add up to the five dialogue events, 3 + 2; the action a1 is in neither
    // count.
    EXPECT_EQ(findWrite(*w, "generated_event_count")->asInt(), 3);
    EXPECT_EQ(findWrite(*w, "skipped_event_count")->asInt(), 2);
    EXPECT_EQ(str(*w, "audio_format"), "mp3");
    // Skipped lines are not failures, and neither is a line rescued by another provider, so the
    // list is empty and the read does not count as partial.
    EXPECT_EQ(list(*w, "failed_segments"), std::vector<std::string>{});
    EXPECT_EQ(findWrite(*w, "partial_table_read")->asBool(), false);
    auto elements = media::storyElementsFrom(*findWrite(*w, "story_elements"));
    ASSERT_TRUE(elements);
    // The elements go onto the blackboard as a plain value and must survive conversion back,
    // character id included.
    EXPECT_EQ(elements->at("e3").characterId, "villain");
    // One resolution for the preflight, one for the batch: never one per line.
    EXPECT_EQ(f.resolutions("p-shared"), 2);
    // The last call the second service received is e2's line, although e3 was voiced afterwards.
    // The fallback holds for one line, and the next one starts again with the profile's own
    // provider.
    EXPECT_EQ(f.kitten.calls().back().body.find("FAIL") != std::string::npos, true);
    bool usedFallback = false;
    for (const auto& l : f.logged)
        if (l.starts_with("info tts: used fallback provider for dialogue segment element_id=e2")) usedFallback = true;
    EXPECT_TRUE(usedFallback);
    // The total is 5 of the composition's six events because a1 is not dialogue, and skipped lines
    // are reported too, so the count always reaches the total.
    EXPECT_EQ(progress, (std::vector<std::string>{"1/5 dialogue e1 completed", "2/5 dialogue e2 completed",
                                                  "3/5 dialogue e3 completed", "4/5 dialogue missing skipped",
                                                  "5/5 dialogue e5 skipped"}));
    f.expectNoSecretAnywhere();
}

// The outcome depends on whether any line was attempted. Lines that were sent and refused give a
// successful node with a flag, while a batch with nothing to send, or with unusable input, is an
// error.
TEST(SpeechNodes, DialogueBatchOutcomesWithoutAudio) {
    Fixture f;
    f.story({{"e1", "hero", "BAD one"}, {"e2", "hero", "BAD two"}});
    f.composition({{"dialogue", "e1"}, {"dialogue", "e2"}});
    // No casting map is seeded in the first run, so the batch has to read this file itself.
    f.cast("hero", "p-shared");

    // Every line refused for good: reported on the blackboard, not a node failure.
    auto w = f.run("process-dialogue-batch");
    ASSERT_TRUE(w) << w.error().message();
    // A batch that failed as a whole writes just these three keys, without the counts and fallback
    // details of a normal one.
    EXPECT_EQ(keys(*w), (std::vector<std::string>{"dialogue_clips", "dialogue_skipped_ids", "dialogue_all_failed"}));
    EXPECT_TRUE(findWrite(*w, "dialogue_clips")->asMap()->empty());
    EXPECT_EQ(list(*w, "dialogue_skipped_ids"), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(findWrite(*w, "dialogue_all_failed")->asBool(), true);

    struct Case {
        Writes seed;
        std::string message;
    };
    const std::string prefix = R"(node "process-dialogue-batch" execution failed: )";
    // A seeded "composition_data" takes the place of the project's file. In the first case its one
    // event has no story element, so nothing is attempted. In the last the profile names no
    // provider and the whole batch is stopped before any line is voiced.
    for (const auto& c : std::vector<Case>{
             {{{"composition_data", core::Value(R"({"segments":[{"sceneId":"s1","events":[{"elementType":"dialogue","elementId":"gone"}]}]})")}},
              "no dialogue audio generated; check casting and composition alignment"},
             {{{"scene_events_json", core::Value(R"({"not":"a list"})")}}, "invalid scene_events_json"},
             {{{"composition_data", core::Value(R"({"segments":[]})")}}, "no dialogue events to process"},
             {{{"casting_map", core::Value(R"({"hero":"p-blank"})")}},
              R"(profile "p-blank": voice profile "p-blank" resolved with empty provider)"},
         }) {
        auto r = f.run("process-dialogue-batch", c.seed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), prefix + c.message);
        f.expectNoSecretAnywhere(r.error().message());
    }
}

// A run cancelled while a line is being voiced stops the batch: no fallback,
// no partial result.
TEST(SpeechNodes, CancelledRunStopsTheDialogueBatch) {
    Fixture f;
    f.story({{"e1", "hero", "Fine."}, {"e2", "hero", "STOP here"}, {"e3", "hero", "Never voiced."}});
    f.composition({{"dialogue", "e1"}, {"dialogue", "e2"}, {"dialogue", "e3"}});
    f.cast("hero", "p-shared");
    // One context serves both sides: the service cancels it on the "STOP" line and the node runs
    // under it.
    auto run = core::Context::background()->withCancel();
    f.cancelOnStop = run;
    auto r = f.run("process-dialogue-batch", {}, run);
    ASSERT_FALSE(r);
    // The error names e2, the line in progress. Cancellation ends the node with an error, unlike a
    // refused line, which the batch records and moves past.
    EXPECT_TRUE(r.error().message().starts_with(
        R"(node "process-dialogue-batch" execution failed: generate dialogue speech for e2: voicebox: )"))
        << r.error().message();
    EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
    for (const auto& c : f.kitten.calls()) EXPECT_EQ(c.method, "GET");  // probed, never asked to stand in
    // The third line's text must not reach the service, which shows that the batch stopped instead
    // of going on to the next line.
    for (const auto& c : f.voicebox.calls()) EXPECT_EQ(c.body.find("Never voiced"), std::string::npos);
}

TEST(SpeechNodes, NarratorActionBatchAndItsSaves) {
    Fixture f;
    // The action lines cover three outcomes: a1 is voiced, a2 has only white space and is skipped,
    // and a3 is rate limited and needs the other provider.
    f.story({{"e1", "hero", "Hi."}}, {{"a1", "The door opens."}, {"a2", "   "}, {"a3", "FAIL rain falls."}});
    f.composition({{"action", "a1"}, {"dialogue", "e1"}, {"action", "a2"}, {"action", "a3"}});
    testsupport::writeFile(f.project + "/info.json", R"({"narratorVoiceProfileId":"p-shared"})");

    // Without a narrator there is nothing to read and nothing fails.
    auto none = f.run("process-action-batch");
    // The project's file does name a narrator at this point, but the batch goes by
    // "narrator_voice_profile_id" on the blackboard. It takes `load-narrator` to bring the id from
    // the file to there.
    ASSERT_TRUE(none);
    EXPECT_EQ(keys(*none), (std::vector<std::string>{"action_clips", "action_generated_count", "action_skipped_count"}));

    auto narrator = f.run("load-narrator");
    ASSERT_TRUE(narrator);
    EXPECT_EQ(str(*narrator, "narrator_voice_profile_id"), "p-shared");
    // With the file gone, `load-narrator` writes an empty id and `resolve-narrator` writes false:
    // having no narrator is a normal state through the whole chain.
    fs::remove(f.project + "/info.json");
    EXPECT_EQ(str(*f.run("load-narrator"), "narrator_voice_profile_id"), "");
    EXPECT_EQ(findWrite(*f.run("resolve-narrator"), "narrator_resolved")->asBool(), false);
    auto resolved = f.run("resolve-narrator", {{"narrator_voice_profile_id", core::Value("p-full")}});
    ASSERT_TRUE(resolved);
    // The flag comes after the voice's own keys, the same ones that `resolve-voice-profile`
    // writes.
    EXPECT_EQ(keys(*resolved).back(), "narrator_resolved");
    EXPECT_EQ(str(*resolved, "language"), "en-GB");
    // A narrator that is named but unknown is an error, in contrast to one that is not named at
    // all.
    auto unresolved = f.run("resolve-narrator", {{"narrator_voice_profile_id", core::Value("nobody")}});
    ASSERT_FALSE(unresolved);
    EXPECT_TRUE(unresolved.error().message().starts_with(
        R"(node "resolve-narrator" execution failed: resolve narrator voice: resolve voice profile "nobody")"));

    // The narrator's own endpoint is what decides whether it is up.
    auto w = f.run("process-action-batch", {{"narrator_voice_profile_id", core::Value("p-shared")}});
    ASSERT_TRUE(w) << w.error().message();
    const core::Map& clips = *findWrite(*w, "action_clips")->asMap();
    // Two clips, a1 and a3, and one skipped, a2; the dialogue line e1 is not part of this batch
    // and is not counted as skipped.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(*clips.at("a3").asBytes(), speechtest::clips().mp3WithID3);
    EXPECT_EQ(findWrite(*w, "action_generated_count")->asInt(), 2);
    EXPECT_EQ(findWrite(*w, "action_skipped_count")->asInt(), 1);
    // One provider name stands for the whole batch here, where the dialogue batch keeps a map from
    // line to provider.
    EXPECT_EQ(str(*w, "action_fallback_provider"), "kittentts");

    // The clips pass straight from one node's writes into the next one's seed, the way the
    // blackboard carries them in a run.
    auto saved = f.run("save-action-audio", {{"action_clips", *findWrite(*w, "action_clips")},
                                             {"tts_provider", core::Value("voicebox")}});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(findWrite(*saved, "action_audio_saved")->asInt(), 2);
    auto files = speechtest::listDir(f.project + "/audio/actions");
    ASSERT_EQ(files.size(), 2u);
    // No audio format was seeded, and the action clips are still named as MP3.
    for (const auto& name : files) EXPECT_TRUE(name.ends_with(".mp3")) << name;

    struct Case {
        Writes seed;
        std::string message;
    };
    // A valid id next to an invalid one, to see whether the save is refused as a whole.
    core::Map badIds{{"ok", core::Value::Bytes("x")}, {"..", core::Value::Bytes("y")}};
    // Absent clips, clips of the wrong type and clips with an unusable id each have their own
    // message.
    for (const auto& c : std::vector<Case>{
             {{}, "no action_clips on blackboard"},
             {{{"action_clips", core::Value("text")}}, "action_clips is not map[string][]byte"},
             {{{"action_clips", core::Value(badIds)}}, R"(invalid element id "..")"},
         }) {
        auto r = f.run("save-action-audio", c.seed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), R"(node "save-action-audio" execution failed: )" + c.message);
    }
    // Still the two files from the earlier save: the valid "ok" clip was not written either.
    EXPECT_EQ(speechtest::listDir(f.project + "/audio/actions").size(), 2u);

    // A narrator whose service is down fails before anything is generated.
    testsupport::writeFile(f.dir / "voices.json",
                           R"({"p-down":{"provider":"kokoro","endpoint":")" + f.closed + R"("}})");
    // The profile file has been replaced, so "p-down" is the only voice the tool knows, and its
    // endpoint is closed.
    auto down = f.run("process-action-batch", {{"narrator_voice_profile_id", core::Value("p-down")}});
    ASSERT_FALSE(down);
    // The second service is running throughout, yet it does not take over. Another provider may
    // rescue a single rate-limited line, as with a3, but a narrator whose service cannot be
    // reached at the start ends the batch, with advice on how to start it.
    EXPECT_EQ(down.error().message(),
              R"(node "process-action-batch" execution failed: narrator provider "kokoro" unavailable: )"
              "Ensure the Kokoro MLX backend is running: zarno-tools mlx start kokoro.");
}

}  // namespace
