/*
 * Runs the four mixing nodes through a real NodeExecutor and checks both the blackboard writes
 * they return and the files they leave in a temporary project. Most clips are one-letter byte
 * strings, so the order of concatenation can be read straight from a merged track or mix. A run
 * sees just the writes passed to it, so the scene test hands the results of one node to the next
 * by itself.
 */
#include "mixing/nodes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "media/elements.h"
#include "mixing/mp3.h"
#include "plexa/blackboard.h"
#include "support/test_support.h"

namespace mixing {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

// The log callback captures `this`, so a Harness has to stay where it was built: a copy or a move
// would leave the callback adding to the old object's warnings.
struct Harness {
    workflow::NodeExecutor ex;
    std::vector<std::string> warnings;
    Harness() {
        media::NodeEnv env;
        env.log = [this](std::string_view level, std::string_view msg, const auto&) {
            if (level == "warn") warnings.emplace_back(msg);
        };
        installNodes(ex, env);
    }
    // Builds a fresh one-list blackboard from `writes` for each call, so what an earlier run
    // returned is not seen by a later one unless the test passes it in.
    core::Result<workflow::Writes> run(std::string_view node, const std::vector<plexa::BlackboardWrite>& writes) {
        std::vector<plexa::BlackboardEntry> entries;
        for (const auto& w : writes) entries.push_back({w.key, w.value, {}, 0});
        auto reader = plexa::NewBlackboardReader({entries});
        return ex.RunNode(core::Context::background(), node, *reader);
    }
};

// Returns a pointer into `w`, so the result it came from must outlive it; nullptr means the node
// did not write that key.
const core::Value* find(const workflow::Writes& w, std::string_view key) {
    for (const auto& x : w)
        if (x.key == key) return &x.value;
    return nullptr;
}

// ann has two lines and bob one, which shows both the joining within a track and the order between
// tracks. The action line has no character and so belongs to no character's track.
core::Value elements() {
    media::StoryElements els;
    els["d1"] = {"d1", "dialogue", "ann", "One.", "s1"};
    els["d2"] = {"d2", "dialogue", "bob", "Two.", "s1"};
    els["d3"] = {"d3", "dialogue", "ann", "Three.", "s2"};
    els["a1"] = {"a1", "action", "", "Door opens.", "s1"};
    return media::storyElementsValue(els);
}

// The lines are read in the order d3, d2, d1, the reverse of their ids, so a result in story order
// cannot be mistaken for one in map order.
const std::string kComposition =
    R"({"segments":[{"sceneId":"s1","events":[{"elementType":"dialogue","elementId":"d3","duration":100},)"
    R"({"elementType":"action","elementId":"a1","duration":100},{"elementType":"dialogue","elementId":"d2","duration":100}]},)"
    R"({"sceneId":"s2","events":[{"elementType":"dialogue","elementId":"d1","duration":100}]}]})";

// Takes the last asset because a save appends its entry: after several saves in one project this
// is the newest.
nlohmann::json lastAsset(const std::string& project) {
    return nlohmann::json::parse(readFile(project + "/media.json"))["assets"].back();
}

TEST(MixingNodes, MergeAudioTracks) {
    Harness h;
    struct Case {
        std::string name;
        std::vector<plexa::BlackboardWrite> bb;
        std::string error;  // empty: succeeds
    };
    // A map that is present but empty is not the same as a missing key: the first gets as far as
    // "no audio clips to merge", the second stops at "no dialogue_clips on blackboard".
    const core::Value noClips{core::Map{}};
    const std::vector<Case> cases = {
        {"all failed", {{"dialogue_all_failed", true}, {"action_all_failed", true}, {"dialogue_clips", noClips}},
         "no audio generated: all dialogue and action segments failed"},
        {"no clips key", {}, "no dialogue_clips on blackboard"},
        {"clips of another type", {{"dialogue_clips", core::Map{{"d1", core::Value("text")}}}},
         "dialogue_clips is not map[string][]byte"},
        {"nothing at all", {{"dialogue_clips", noClips}}, "no audio clips to merge"},
        {"only skipped ids",
         {{"dialogue_clips", noClips}, {"dialogue_skipped_ids", core::List{"d2", "d1"}},
          {"action_skipped_ids", core::List{"a1", "d1"}}, {"dialogue_all_failed", true}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = h.run("merge-audio-tracks", c.bb);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            // The executor puts the node's name in front of the message, so the table holds only
            // the node's own part.
            EXPECT_EQ(r.error().message(), "node \"merge-audio-tracks\" execution failed: " + c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        // Skipped ids alone are enough for success: there is nothing to merge, yet the node
        // returns an empty track map instead of the error of the case before.
        EXPECT_EQ(find(*r, "merged_tracks")->asMap()->size(), 0u);
        // The two lists {d2, d1} and {a1, d1} are joined, sorted and rid of the second d1.
        EXPECT_EQ(*find(*r, "all_skipped_ids"), (core::Value(core::List{"a1", "d1", "d2"})));
        EXPECT_EQ(find(*r, "partial_table_read")->asBool(), false);
    }

    // Each character's clips in story order; the mix by ascending character id.
    auto r = h.run("merge-audio-tracks", {{"dialogue_clips", core::Map{{"d1", core::Value::Bytes("1")}, {"d2", core::Value::Bytes("2")}, {"d3", core::Value::Bytes("3")}}},
                                          {"story_elements", elements()},
                                          {"composition_data", kComposition},
                                          {"failed_segment_count", std::int64_t{2}}});
    ASSERT_TRUE(r) << r.error().message();
    const core::Map& tracks = *find(*r, "merged_tracks")->asMap();
    // ann speaks d1 and d3; the composition reads d3 first, so her track is "3" then "1".
    EXPECT_EQ(*tracks.at("ann").asBytes(), "31");
    EXPECT_EQ(*tracks.at("bob").asBytes(), "2");
    // ann's whole track "31" comes before bob's "2". In story order the mix would be "321".
    EXPECT_EQ(*find(*r, "full_mix_audio")->asBytes(), "312");
    EXPECT_EQ(find(*r, "merged_track_count")->asInt(), 2);
    // A failed_segment_count above zero marks the read as partial, and the same number comes back
    // as missing_segment_count.
    EXPECT_EQ(find(*r, "partial_table_read")->asBool(), true);
    EXPECT_EQ(find(*r, "missing_segment_count")->asInt(), 2);

    // A recorded scene orders the clips by its events, read as the batches read them.
    r = h.run("merge-audio-tracks", {{"dialogue_clips", core::Map{{"d1", core::Value::Bytes("1")}, {"d3", core::Value::Bytes("3")}}},
                                     {"story_elements", elements()},
                                     {"composition_data", kComposition},
                                     {"scene_events_json", R"([{"ElementId":"d1"},{"elementId":"d3"}])"}});
    ASSERT_TRUE(r) << r.error().message();
    // The scene's events win over the composition, which has d3 before d1. The first event spells
    // its key "ElementId"; if that were not read, d1 would have no rank, sort last and give "31".
    EXPECT_EQ(*find(*r, "merged_tracks")->asMap()->at("ann").asBytes(), "13");
}

TEST(MixingNodes, SceneRecordingFromExtractToSaveIsRegistered) {
    TempDir dir;
    const std::string project = dir / "proj";
    // extract-scene is given only the project path below, so it has to find the composition in
    // this file.
    testsupport::writeFile(project + "/composition.json", kComposition);
    Harness h;

    auto missing = h.run("extract-scene", {{"project_path", project}, {"scene_id", "s9"}});
    ASSERT_FALSE(missing);
    // A scene that is not in the composition is an error, not an empty event list.
    EXPECT_EQ(missing.error().message(), "node \"extract-scene\" execution failed: no dialogue events found for scene \"s9\"");
    auto noScene = h.run("extract-scene", {{"project_path", project}});
    ASSERT_FALSE(noScene);
    EXPECT_NE(noScene.error().message().find("scene_id (or entity_id) is required"), std::string::npos);

    // entity_id is accepted in place of scene_id, and the result is still written under scene_id.
    auto ex = h.run("extract-scene", {{"project_path", project}, {"entity_id", "s1"}});
    ASSERT_TRUE(ex) << ex.error().message();
    EXPECT_EQ(*find(*ex, "scene_id")->asString(), "s1");
    // The action event a1 is gone, and the two dialogue events keep their order and gain the
    // scene's id. Parsed values are compared, so spacing and key order do not matter.
    EXPECT_EQ(nlohmann::json::parse(*find(*ex, "scene_events_json")->asString()),
              nlohmann::json::parse(R"([{"sceneId":"s1","elementId":"d3","duration":100},
                                        {"sceneId":"s1","elementId":"d2","duration":100}])"));
    EXPECT_EQ(find(*ex, "scene_event_count")->asInt(), 2);

    auto merged = h.run("merge-audio-tracks", {{"dialogue_clips", core::Map{{"d2", core::Value::Bytes("B")}, {"d3", core::Value::Bytes("A")}}},
                                               {"story_elements", elements()},
                                               {"scene_events_json", *find(*ex, "scene_events_json")}});
    ASSERT_TRUE(merged) << merged.error().message();
    auto saved = h.run("save-scene-audio", {{"project_path", project}, {"scene_id", "s1"}, {"tts_provider", "voicebox"},
                                            {"merged_tracks", *find(*merged, "merged_tracks")},
                                            {"full_mix_audio", *find(*merged, "full_mix_audio")}});
    ASSERT_TRUE(saved) << saved.error().message();
    const std::string manifest = *find(*saved, "manifest_path")->asString();
    const std::string mix = *find(*saved, "scene_mix_path")->asString();
    // ann's d3 ("A") comes before bob's d2 ("B") because the mix goes by character id; element-id
    // order would give "BA".
    EXPECT_EQ(readFile(mix), "AB");
    EXPECT_EQ(fs::path(mix).parent_path(), fs::path(manifest).parent_path());
    // The directory name is the time of the save, which the test cannot know beforehand, so the
    // expected paths are built from the returned one.
    const std::string rel = fs::relative(fs::path(mix).parent_path(), project).string();
    const auto asset = lastAsset(project);
    EXPECT_EQ(asset["type"], "scene-audio");
    EXPECT_EQ(asset["format"], "mp3");
    EXPECT_EQ(asset["provider"], "voicebox");
    // The registry holds paths relative to the project, while the node returns full ones.
    EXPECT_EQ(asset["path"], rel + "/scene-mix.mp3");
    EXPECT_EQ(asset["context"], (nlohmann::json{{"manifestPath", rel + "/manifest.json"}, {"sceneId", "s1"}}));
}

TEST(MixingNodes, SaveTableRead) {
    TempDir dir;
    const std::string project = dir / "proj";
    fs::create_directories(project);
    Harness h;

    // Every dialogue line failed: the table read is still made from the action clips.
    auto r = h.run("save-table-read", {{"project_path", project},
                                       {"composition_data", kComposition},
                                       {"dialogue_all_failed", true},
                                       {"action_clips", core::Map{{"a1", core::Value::Bytes(mp3::silence(100))}}},
                                       {"story_elements", elements()},
                                       {"all_skipped_ids", core::List{"d1", "d2", "d3"}}});
    ASSERT_TRUE(r) << r.error().message();
    const std::string manifest = *find(*r, "manifest_path")->asString();
    const auto m = nlohmann::json::parse(readFile(manifest));
    EXPECT_EQ(m["skipped"], (nlohmann::json{"d1", "d2", "d3"}));
    // The narrator's track depends on the action clip alone, so it is there although no dialogue
    // was made.
    EXPECT_EQ(m["hasNarrator"], true);
    // Only a1 has a clip. Its bytes are real MP3 silence, because a clip in which no MP3 frames
    // are found does not count as audio.
    EXPECT_EQ(m["audioEntries"], 1);
    // The manifest's timestamp is a string equal to the directory's name.
    const std::string rel = "audio/table-reads/" + m["timestamp"].get<std::string>();
    EXPECT_EQ(fs::path(manifest), fs::path(project) / rel / "manifest.json");
    EXPECT_EQ(fs::path(*find(*r, "full_mix_path")->asString()), fs::path(project) / rel / "full-mix.mp3");
    const auto asset = lastAsset(project);
    EXPECT_EQ(asset["type"], "table-read");
    EXPECT_EQ(asset["path"], rel + "/full-mix.mp3");
    // Unlike a scene recording, a table read has no sceneId in its context.
    EXPECT_EQ(asset["context"], (nlohmann::json{{"manifestPath", rel + "/manifest.json"}}));

    // Without a composition: the short form, which needs the merged tracks.
    auto noTracks = h.run("save-table-read", {{"project_path", project}, {"dialogue_clips", core::Map{{"d1", core::Value::Bytes("X")}}}});
    // Dialogue clips alone do not do here: the short form writes ready-made tracks and does not
    // build them.
    ASSERT_FALSE(noTracks);
    EXPECT_EQ(noTracks.error().message(), "node \"save-table-read\" execution failed: no merged_tracks on blackboard");

    // A registry that cannot be read never fails a save that is done.
    testsupport::writeFile(project + "/media.json", "{broken");
    auto shortForm = h.run("save-table-read", {{"project_path", project},
                                               {"merged_tracks", core::Map{{"ann", core::Value::Bytes("T")}}},
                                               {"full_mix_audio", core::Value::Bytes("MIX")}});
    ASSERT_TRUE(shortForm) << shortForm.error().message();
    // The short form writes the mix as given, so bytes that are not MP3 pass through unchanged.
    EXPECT_EQ(readFile(*find(*shortForm, "full_mix_path")->asString()), "MIX");
    // The unreadable registry is left as it was, not replaced by a new one.
    EXPECT_EQ(readFile(project + "/media.json"), "{broken");
    // One warning for all three runs of this harness: the two before the registry was broken gave
    // none.
    ASSERT_EQ(h.warnings.size(), 1u);
    EXPECT_EQ(h.warnings[0], "media registry append failed");
}

}  // namespace
}  // namespace mixing
