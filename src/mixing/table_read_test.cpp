/*
 * Checks table reads and scene recordings end to end: builds a composition as JSON, hands it with
 * clips to the save functions and compares the files they leave in a temporary project directory.
 * Expected bytes come from joining the same clips and mp3::silence by hand, and expected times
 * from frame counts, so a test fails if sequence, mix and manifest stop agreeing. Clips are either
 * real ffmpeg tones, which need converting, or marked silent frames already in the read's format,
 * whose order shows in the joined bytes. The tests share no state, but ffmpeg and ffprobe must be
 * on PATH, and some lean on the system clock, file locks or a forked child.
 */
#include "mixing/table_read.h"
#include "media/common.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process.h"
#include "mixing/mp3.h"
#include "mixing/save_dir.h"
#include "speech/fallback.h"
#include "support/test_support.h"

namespace mixing {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;

// A sine tone as MP3 (22.05 kHz mono), made by the real ffmpeg.
std::string sineMp3(const TempDir& dir, int hz, double seconds) {
    // The file is named by frequency alone, so a second tone of the same frequency in one
    // directory replaces the first.
    const std::string out = dir / ("sine-" + std::to_string(hz) + ".mp3");
    auto r = core::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(hz) + ":duration=" + std::to_string(seconds), "-ar",
                               "22050", "-ac", "1", "-f", "mp3", out});
    // Throws because the ASSERT macros return void and so cannot be used in a function that
    // returns a string; gtest reports the exception as a failure of the calling test.
    if (!r || r->exitCode != 0) throw std::runtime_error("ffmpeg failed");
    return readFile(out);
}

// Seconds of audio ffprobe decodes from a file (every frame's samples).
double decodedSeconds(const std::string& path) {
    auto r = core::runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=sample_rate:frame=nb_samples", "-of", "json", path});
    // The -1 lies outside the tolerance of the length checks here, so a failed probe fails the
    // test and does not pass for an empty file.
    if (!r || r->exitCode != 0) return -1;
    const auto j = nlohmann::json::parse(r->out);
    double samples = 0;
    for (const auto& f : j["frames"]) samples += f["nb_samples"].get<double>();
    // ffprobe writes sample_rate as a JSON string but nb_samples as a number, hence the text
    // conversion here only.
    const double rate = std::stod(j["streams"][0]["sample_rate"].get<std::string>());
    return samples / rate;
}

// A clip of `frames` frames in the read's format, each frame marked with
// `tag` (in main data the decoder never reads), so joined clips can be told apart.
std::string clip(char tag, int frames = 2) {
    // A frame lasts about 26.12 ms, so the extra 13 ms puts the request just under half a frame
    // past the wanted count. Two frames ask for 65 ms, or 2.49 frames, which gives two whether the
    // generator rounds to nearest or down.
    std::string s = mp3::silence(frames * 26 + 13);
    for (std::size_t pos = 0; pos + 21 < s.size();) {
        // At 64 kb/s and 22.05 kHz a frame is 208 bytes, plus one when the padding bit in the
        // third header byte is set. Skipping that bit would let the position drift off the frame
        // starts and put later tags in the wrong place.
        const std::size_t len = 208 + ((static_cast<unsigned char>(s[pos + 2]) >> 1) & 1);
        s[pos + 20] = tag;
        pos += len;
    }
    return s;
}

// A frame at this rate holds 576 samples, so 3 frames give 3 * 576 * 1000 / 22050, about 78.37 ms.
double framesMs(int frames) { return frames * 576 * 1000.0 / 22050; }

media::StoryElement el(std::string id, std::string type, std::string character = "") {
    // The id is copied, not moved: braces are evaluated left to right, and the text further along
    // still reads it.
    return {id, std::move(type), std::move(character), "text of " + id, "s1"};
}

media::StoryElements elementsOf(std::vector<media::StoryElement> list) {
    media::StoryElements out;
    // Keyed by the element's own id, so of two elements with one id the later one stays.
    for (auto& e : list) out[e.id] = e;
    return out;
}

struct Ev {
    std::string type, id;
    double ms;
};
std::string composition(const std::vector<Ev>& events, const std::string& scene = "s1") {
    nlohmann::json evs = nlohmann::json::array();
    for (const auto& e : events) evs.push_back({{"elementType", e.type}, {"elementId", e.id}, {"duration", e.ms}});
    // The extra brace pair around the segment makes "segments" an array holding one object;
    // without it the JSON library would build the object itself, and the plan would have no list
    // of segments.
    return nlohmann::json{{"segments", {{{"sceneId", scene}, {"events", evs}}}}}.dump();
}

nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(readFile(path)); }

// Covers the whole path with a spoken line, an event that can have no clip, and an action line.
// The planned 1200 and 1500 ms only resemble the tones' lengths; what must reach sequence.json is
// the measured length of the converted clips.
TEST(TableRead, SequenceExampleMixesClipsAndSilenceInOrder) {
    TempDir dir;
    const std::string a = sineMp3(dir, 440, 1.2), c = sineMp3(dir, 660, 1.5);
    const std::string project = dir / "proj";
    fs::create_directories(project);
    const Clips dialogue{{"d1", core::Value::Bytes(a)}}, action{{"a1", core::Value::Bytes(c)}};
    const auto elements = elementsOf({el("d1", "dialogue", "c1"), el("a1", "action")});
    const std::string comp = composition({{"dialogue", "d1", 1200}, {"transition", "x1", 800}, {"action", "a1", 1500}});

    auto saved = saveTableReadWithSequence(project, dialogue, action, elements, comp, {});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(fs::path(saved->dir).filename().string(), std::to_string(saved->timestamp));
    EXPECT_EQ(saved->dir, project + "/audio/table-reads/" + std::to_string(saved->timestamp));

    // Clips are kept in the read's one format (converted here: the tones are
    // 128 kb/s) as plain frames; lengths and offsets are those of the audio.
    const std::string d1 = readFile(saved->dir + "/clips/d1.mp3"), a1 = readFile(saved->dir + "/clips/a1.mp3");
    auto d1Frames = mp3::scan(d1), a1Frames = mp3::scan(a1);
    ASSERT_TRUE(d1Frames && d1Frames->readFormat && a1Frames && a1Frames->readFormat);
    EXPECT_EQ(d1Frames->data, d1) << "no tag or info frame is kept";
    const auto seq = readJson(saved->dir + "/sequence.json");
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq[0]["elementId"], "d1");
    EXPECT_EQ(seq[0]["audioFile"], "clips/d1.mp3");
    EXPECT_EQ(seq[0]["hasAudio"], true);
    EXPECT_DOUBLE_EQ(seq[0]["duration"].get<double>(), d1Frames->millis());
    // The encoder pads a tone to whole frames and adds its own delay, so the plan is met only
    // roughly; 80 ms is about three frames.
    EXPECT_NEAR(seq[0]["duration"].get<double>(), 1200, 80);
    EXPECT_EQ(seq[1]["hasAudio"], false);
    EXPECT_EQ(seq[1]["audioFile"], "");
    EXPECT_DOUBLE_EQ(seq[1]["duration"].get<double>(), mp3::silenceMillis(800));
    EXPECT_DOUBLE_EQ(seq[1]["offset"].get<double>(), d1Frames->millis());
    // 800 ms is 30.6 frames, so whole-frame silence cannot last exactly that long. Expecting the
    // planned 800 here would put the third line beside its real start in the mix.
    EXPECT_DOUBLE_EQ(seq[2]["offset"].get<double>(), d1Frames->millis() + mp3::silenceMillis(800));

    // Compared through EXPECT_TRUE so that a mismatch prints the message and not two long strings
    // of MP3 bytes.
    EXPECT_TRUE(readFile(saved->mixPath) == d1 + mp3::silence(800) + a1) << "full mix is not A + 800 ms silence + C";
    EXPECT_EQ(readFile(saved->dir + "/tracks/c1.mp3"), d1);
    EXPECT_EQ(readFile(saved->dir + "/tracks/narrator.mp3"), a1);
    // Decoded, the mix is as long as the sequence says.
    const double total = seq[2]["offset"].get<double>() + seq[2]["duration"].get<double>();
    // The 10 ms tolerance is less than half a frame, so one frame lost or added anywhere in the
    // mix fails this.
    EXPECT_NEAR(decodedSeconds(saved->mixPath) * 1000, total, 10);

    // The exact text: keys in alphabetical order, no partial/skipped, the
    // narrator's record last.
    const std::string ts = std::to_string(saved->timestamp);
    // Compared as text because parsing would hide key order, indentation and the timestamp being a
    // string. Two of the three entries have audio and the transition is the one filled with
    // silence, which gives the counts 2, 3 and 1.
    EXPECT_EQ(readFile(saved->manifestPath), R"({
  "audioEntries": 2,
  "fullMix": "full-mix.mp3",
  "hasNarrator": true,
  "partialAudio": true,
  "sequence": "sequence.json",
  "silenceFilledCount": 1,
  "status": "completed",
  "timestamp": ")" + ts + R"(",
  "totalEntries": 3,
  "tracks": [
    {
      "characterId": "c1",
      "filename": "c1.mp3"
    },
    {
      "characterId": "narrator",
      "filename": "narrator.mp3"
    }
  ]
})");
    struct stat st {};
    ASSERT_EQ(::stat(saved->manifestPath.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(saved->dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// With no clips at all the save must still succeed, provided the mix can be made of silence. The
// project directory does not exist beforehand either, so the save has to create it.
TEST(TableRead, EveryDialogueLineFailedGivesSilenceOfTheWholeLength) {
    TempDir dir;
    const std::string project = dir / "proj";
    const std::string comp = composition({{"dialogue", "d1", 700},
                                          {"dialogue", "d2", 0},  // nothing to fill, not counted
                                          {"dialogue", "d3", 1300},
                                          {"action", "a1", 500}});
    auto saved = saveTableReadWithSequence(project, {}, {}, {}, comp, {"d3", "d1", "d3", "d2"});
    ASSERT_TRUE(saved) << saved.error().message();

    const auto m = readJson(saved->manifestPath);
    EXPECT_EQ(m["partial"], true);
    // The ids went in unsorted with "d3" twice; the manifest lists them sorted and once.
    EXPECT_EQ(m["skipped"], (nlohmann::json{"d1", "d2", "d3"}));
    EXPECT_EQ(m["audioEntries"], 0);
    EXPECT_EQ(m["totalEntries"], 4);
    // Four entries lack audio but the one of zero length adds no silence, so three are counted:
    // 700, 1300 and 500 ms.
    EXPECT_EQ(m["silenceFilledCount"], 3);
    EXPECT_EQ(m["hasNarrator"], false);
    // An empty track list is written as null, not as an empty array, which a reader of the
    // manifest has to allow for. The tracks directory itself is still made.
    EXPECT_TRUE(m["tracks"].is_null());
    EXPECT_FALSE(fs::exists(saved->dir + "/tracks/narrator.mp3"));
    EXPECT_TRUE(fs::is_empty(saved->dir + "/tracks"));

    // Silence in whole frames: each piece within half a frame of its plan.
    const double got = decodedSeconds(saved->mixPath);
    // Half a frame is 13.06 ms, taken as 14, once for each of the three silent pieces.
    EXPECT_NEAR(got, 2.5, 3 * 0.014);
}

// The ids are chosen so that sorting them gives the wrong result: "a2" sorts before "z1" and
// "act1" before "act2", yet both come later in the composition. Characters named "narrator" and
// "narrator-character" also occupy the names the save would like to use.
TEST(TableRead, CharacterTracksFollowStoryOrderAndKeepTheNarratorTrackApart) {
    TempDir dir;
    const std::string project = dir / "proj";
    // Every entry has audio, each clip marked apart.
    const std::string Z1 = clip('z'), A2 = clip('a'), M3 = clip('m'), K4 = clip('k'), ACT1 = clip('1'), ACT2 = clip('2');
    // The empty "q5" clip belongs to bea but must add nothing to her track, which is expected to
    // hold K4 alone.
    const Clips dialogue{{"z1", core::Value::Bytes(Z1)}, {"a2", core::Value::Bytes(A2)}, {"m3", core::Value::Bytes(M3)},
                         {"k4", core::Value::Bytes(K4)}, {"q5", core::Value::Bytes("")}};
    const Clips action{{"act1", core::Value::Bytes(ACT1)}, {"act2", core::Value::Bytes(ACT2)}};
    const auto elements = elementsOf({el("z1", "dialogue", "narrator"), el("a2", "dialogue", "narrator"),
                                      el("m3", "dialogue", "narrator-character"), el("k4", "dialogue", "bea"),
                                      el("q5", "dialogue", "bea"), el("act1", "action"), el("act2", "action")});
    const std::string comp = composition({{"action", "act2", 100}, {"dialogue", "z1", 100}, {"dialogue", "k4", 100},
                                          {"dialogue", "a2", 100}, {"action", "act1", 100}, {"dialogue", "m3", 100}});

    auto saved = saveTableReadWithSequence(project, dialogue, action, elements, comp, {});
    ASSERT_TRUE(saved) << saved.error().message();
    const std::string tracks = saved->dir + "/tracks/";
    // The character called "narrator" never overwrites the narrator's track:
    // it gets the first free name and the manifest says so.
    EXPECT_TRUE(readFile(tracks + "narrator.mp3") == ACT2 + ACT1);
    // "narrator.mp3" goes to the action lines and "narrator-character.mp3" belongs to a real
    // character, so the numbering starts at 2.
    EXPECT_TRUE(readFile(tracks + "narrator-character-2.mp3") == Z1 + A2);
    EXPECT_TRUE(readFile(tracks + "narrator-character.mp3") == M3);
    EXPECT_TRUE(readFile(tracks + "bea.mp3") == K4);
    EXPECT_TRUE(readFile(saved->mixPath) == ACT2 + Z1 + K4 + A2 + ACT1 + M3);
    const auto m = readJson(saved->manifestPath);
    // Characters come in id order and the narrator's own record last. Two records therefore share
    // the id "narrator", and only the filename tells them apart.
    EXPECT_EQ(m["tracks"], (nlohmann::json{{{"characterId", "bea"}, {"filename", "bea.mp3"}},
                                           {{"characterId", "narrator"}, {"filename", "narrator-character-2.mp3"}},
                                           {{"characterId", "narrator-character"}, {"filename", "narrator-character.mp3"}},
                                           {{"characterId", "narrator"}, {"filename", "narrator.mp3"}}}));
    ASSERT_EQ(saved->renamed.size(), 1u);
    EXPECT_EQ(saved->renamed[0].filename, "narrator-character-2.mp3");

    // Without action audio there is no narrator track and the character keeps its name.
    auto plain = saveTableReadWithSequence(project, dialogue, {}, elements, comp, {});
    ASSERT_TRUE(plain) << plain.error().message();
    // The action events are still in the composition, but without clips they become silence in the
    // mix and no longer claim the narrator's file name.
    EXPECT_TRUE(readFile(plain->dir + "/tracks/narrator.mp3") == Z1 + A2);
    EXPECT_EQ(readJson(plain->manifestPath)["hasNarrator"], false);
}

// Ids become file or directory names, so one that could leave its directory must be refused before
// anything is created. The save functions are tried only where the bad id reaches a path they
// build.
TEST(TableRead, IdsThatAreNotOnePathComponentWriteNothing) {
    struct Case {
        std::string name, element, character, scene, want;
    };
    const std::vector<Case> cases = {
        {"element escapes", "../../evil", "c1", "s1", "invalid element id \"../../evil\""},
        {"element empty", "", "c1", "s1", "invalid element id \"\""},
        {"character is dot-dot", "d1", "..", "s1", "invalid character id \"..\""},
        {"character has a separator", "d1", "a/b", "s1", "invalid character id \"a/b\""},
        {"character has a backslash", "d1", "a\\b", "s1", "invalid character id \"a\\\\b\""},
        {"scene is dot-dot", "d1", "c1", "..", "invalid scene id \"..\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string project = dir / "proj";
        fs::create_directories(project);
        const Clips dialogue{{c.element, core::Value::Bytes(clip('x'))}};
        const auto elements = elementsOf({el(c.element, "dialogue", c.character)});
        const std::string comp = composition({{"dialogue", c.element, 100}}, c.scene);

        std::vector<std::string> errors;
        // A table read's directory is named by the clock and not by the scene, so the bad scene id
        // is tried on the scene recording alone.
        if (c.scene == "s1") {
            auto r = saveTableReadWithSequence(project, dialogue, {}, elements, comp, {});
            errors.push_back(r ? "" : r.error().message());
        }
        // The two saves below take finished tracks and never see an element id. A bad character id
        // is thus tried on three functions, a bad element id on one.
        if (c.element == "d1") {
            const Clips tracks{{c.character, core::Value::Bytes("TRACK")}};
            auto s = saveSceneAudio(project, c.scene, tracks, "MIX");
            errors.push_back(s ? "" : s.error().message());
            if (c.scene == "s1") {
                auto t = saveTableRead(project, tracks, "MIX");
                errors.push_back(t ? "" : t.error().message());
            }
        }
        // A save that wrongly succeeds left an empty string, which does not start with the wanted
        // text and so fails here.
        for (const auto& e : errors) EXPECT_TRUE(e.starts_with(c.want)) << e;
        EXPECT_TRUE(fs::is_empty(project)) << "something was written";
        // The temporary directory may hold only the project; a second entry would be a file that
        // "../" carried outside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(TableRead, SavesInOneMillisecondKeepEachOther) {
    TempDir dir;
    const std::string project = dir / "proj";
    // Directories of saves that started in this millisecond and the next few.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Occupies the names of 50 consecutive milliseconds under both parents. The manifests keep
    // these directories from being swept as leftovers, so a save has to step past them.
    for (const std::string parent : {"/audio/table-reads/", "/audio/scenes/s1/"})
        for (int i = 0; i < 50; ++i) testsupport::writeFile(project + parent + std::to_string(now + i) + "/manifest.json", "OTHER");

    const Clips tracks{{"c1", core::Value::Bytes("TRACK")}};
    auto first = saveTableRead(project, tracks, "MIX");
    auto second = saveTableRead(project, tracks, "MIX2");
    auto scene = saveSceneAudio(project, "s1", tracks, "SCENE");
    ASSERT_TRUE(first && second && scene);
    EXPECT_NE(first->dir, second->dir);
    // Holds however slow the setup was: either the clock has already passed the occupied range, or
    // the save had to move beyond it.
    EXPECT_GE(first->timestamp, now + 50);
    EXPECT_GE(scene->timestamp, now + 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(readFile(project + "/audio/table-reads/" + std::to_string(now + i) + "/manifest.json"), "OTHER");
        EXPECT_EQ(readFile(project + "/audio/scenes/s1/" + std::to_string(now + i) + "/manifest.json"), "OTHER");
    }
    EXPECT_EQ(readFile(first->mixPath), "MIX");
    EXPECT_EQ(readFile(second->mixPath), "MIX2");
    EXPECT_EQ(readFile(first->manifestPath), R"({
  "fullMix": "full-mix.mp3",
  "timestamp": ")" + std::to_string(first->timestamp) + R"(",
  "tracks": [
    {
      "characterId": "c1",
      "filename": "c1.mp3"
    }
  ]
})");
    EXPECT_EQ(readJson(scene->manifestPath),
              (nlohmann::json{{"sceneId", "s1"}, {"sceneMix", "scene-mix.mp3"}, {"timestamp", std::to_string(scene->timestamp)},
                              {"tracks", {{{"characterId", "c1"}, {"filename", "c1.mp3"}}}}}));
    EXPECT_EQ(readFile(scene->dir + "/tracks/c1.mp3"), "TRACK");
}

TEST(TableRead, SilenceIsCappedAndStopsOnCancel) {
    TempDir dir;
    // An hour is under the six-hour limit on a whole read, so what cuts it is the cap on a single
    // silence.
    const std::vector<SequenceEntry> hour{{"x1", "transition", "s1", 3'600'000, "", false, 0}};

    // A cancelled save stops before its mix is whole and writes no manifest.
    auto ctx = core::Context::background()->withCancel();
    // Cancelled before the save begins, so the outcome does not depend on timing.
    ctx->cancel();
    auto saved = saveTableReadWithSequence(dir / "proj", {}, {}, {}, composition({{"transition", "x1", 3'600'000}}), {}, ctx);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message().find("context canceled"), std::string::npos) << saved.error().message();
    // Iterating throws if the parent directory is missing, so this also relies on the save having
    // got as far as creating it. Neither a manifest nor a mix under its final name may be found,
    // since either would make the read look finished.
    for (const auto& d : fs::directory_iterator(dir / "proj/audio/table-reads")) {
        EXPECT_FALSE(fs::exists(d.path() / "manifest.json"));
        EXPECT_FALSE(fs::exists(d.path() / "full-mix.mp3"));
    }

    // Without a cancel an hour asked for becomes the ten-minute cap.
    auto mix = buildSequenceMix(dir.path(), hour);
    ASSERT_TRUE(mix);
    EXPECT_EQ(mix->silenceFilledCount, 1);
    testsupport::writeFile(dir / "capped.mp3", mix->audio);
    // Ten minutes is 22968.75 frames, so the whole-frame result can miss 600 s by up to half a
    // frame.
    EXPECT_NEAR(decodedSeconds(dir / "capped.mp3"), kMaxSilenceMs / 1000.0, 0.014);
}

TEST(TableRead, CompositionErrorsAndDedupe) {
    auto bad = buildCompositionSequence(R"({"segments":[{"sceneId":"s1","events":[{"duration":"long"}]}]})", {}, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("parse composition: ")) << bad.error().message();
    EXPECT_FALSE(buildCompositionSequence("not json", {}, {}));

    // Durations may be written as any JSON number; the types decide where a clip is looked for.
    auto seq = buildCompositionSequence(
        R"({"segments":[{"sceneId":"s1","events":[{"elementType":"dialogue","elementId":"e1","duration":1.2e3},
            {"elementType":"action","elementId":"e1","duration":300.0}]},
            {"sceneId":"s2","events":[{"elementType":"scene-heading","elementId":"e1","duration":5}]}]})",
        Clips{{"e1", core::Value::Bytes(clip('d', 3))}}, Clips{});
    ASSERT_TRUE(seq);
    ASSERT_EQ(seq->size(), 3u);
    EXPECT_TRUE((*seq)[0].hasAudio);
    // The same id "e1" has a clip, but only among the dialogue clips; an action event looks
    // elsewhere and finds none.
    EXPECT_FALSE((*seq)[1].hasAudio);
    EXPECT_FALSE((*seq)[2].hasAudio);
    EXPECT_EQ((*seq)[2].sceneId, "s2");
    // The clip's own length, then silence in whole frames (at least one).
    EXPECT_DOUBLE_EQ((*seq)[0].duration, framesMs(3));
    EXPECT_DOUBLE_EQ((*seq)[1].duration, mp3::silenceMillis(300));
    // The planned 5 ms is far below one frame, yet it is given a full frame of 26.12 ms and not
    // rounded to nothing.
    EXPECT_DOUBLE_EQ((*seq)[2].duration, framesMs(1));
    EXPECT_DOUBLE_EQ((*seq)[2].offset, framesMs(3) + mp3::silenceMillis(300));

    EXPECT_EQ(dedupeAndSort({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(TableRead, CapsAreCheckedBeforeAnythingIsWritten) {
    auto seqOf = [](std::size_t n, double ms) { return std::vector<SequenceEntry>(n, SequenceEntry{"x", "transition", "s1", ms, "", false, 0}); };
    // The limits are tested at the edge: exactly 100000 events or 36 * 600000 ms = 6 h pass, and
    // one event or one millisecond more is refused.
    const struct {
        std::string name;
        std::vector<SequenceEntry> sequence;
        std::string want;  // "" = accepted
    } cases[] = {
        {"most events", seqOf(media::kMaxTableReadEvents, 0), ""},
        {"one event too many", seqOf(media::kMaxTableReadEvents + 1, 0), "table read too large: 100001 events, at most 100000"},
        {"six hours", seqOf(36, 600'000), ""},
        {"a millisecond too long", [&] {
             auto s = seqOf(36, 600'000);
             s.push_back({"y", "action", "s1", 1, "", false, 0});
             return s;
         }(),
         "table read too long: the composition lasts 6h0m0.001s, at most 6h0m0s"},
        {"negative durations do not buy length", [&] {
             // 37 entries make 6 h 10 min. If the negative entry were summed as it stands, the
             // total would fall back to exactly six hours and pass; the wanted message shows it
             // counts as nothing.
             auto s = seqOf(37, 600'000);
             s.push_back({"y", "action", "s1", -600'000, "", false, 0});
             return s;
         }(),
         "table read too long: the composition lasts 6h10m0s, at most 6h0m0s"},
        {"absurd duration", seqOf(1, 1e300), "table read too long: the composition lasts "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = checkTableReadLimits(c.sequence);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
        }
    }

    // 300 transitions of ten minutes each: refused before a byte is written.
    TempDir dir;
    std::vector<Ev> bomb;
    // No single transition exceeds the ten-minute cap, so only the total of 300 * 10 min = 50 h
    // can stop this one.
    for (int i = 0; i < 300; ++i) bomb.push_back({"transition", "t" + std::to_string(i), 600'000});
    auto saved = saveTableReadWithSequence(dir / "proj", {}, {}, {}, composition(bomb), {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "table read too long: the composition lasts 50h0m0s, at most 6h0m0s");
    EXPECT_FALSE(fs::exists(dir / "proj"));
}

TEST(TableRead, FreeSpaceIsCheckedAgainstTheEstimatedSize) {
    // Two dialogue clips (one read twice), an action clip, one second of silence.
    const std::string d1 = clip('d', 5), d2 = clip('e', 2), a1 = clip('a', 1);
    const Clips dialogue{{"d1", core::Value::Bytes(d1)}, {"d2", core::Value::Bytes(d2)}};
    const Clips action{{"a1", core::Value::Bytes(a1)}};
    auto seq = buildCompositionSequence(composition({{"dialogue", "d1", 10}, {"action", "a1", 10}, {"dialogue", "d1", 10},
                                                     {"transition", "x", 1000}, {"dialogue", "d2", 10}}),
                                        dialogue, action);
    ASSERT_TRUE(seq);
    // clips + character tracks + narrator + mix (clips, and the silence at 8 bytes a millisecond)
    const std::uint64_t clips = d1.size() + d2.size() + a1.size();
    // One second is 38.3 frames, so 38 frames lasting 992.65 ms stand in for it. The fraction is
    // dropped before multiplying, as in the estimate: 992 * 8 = 7936 bytes.
    const std::uint64_t silence = static_cast<std::uint64_t>(mp3::silenceMillis(1000)) * 8;
    // A repeated line costs extra only in the mix: d1 is counted once as a clip and once in the
    // character track, but twice in the full mix.
    EXPECT_EQ(estimateTableReadBytes(*seq, dialogue, action),
              clips + (d1.size() + d2.size()) + a1.size() + (2 * d1.size() + a1.size() + d2.size() + silence));

    TempDir dir;
    EXPECT_TRUE(checkFreeSpace(dir.path(), 1 << 20));
    // 2^62 bytes is 4 EiB, more than the disk can have free. The message's figures depend on the
    // machine, so only the text around them is checked.
    auto full = checkFreeSpace(dir.path(), std::uint64_t{1} << 62);
    ASSERT_FALSE(full);
    const std::string msg = full.error().message();
    EXPECT_TRUE(msg.starts_with("not enough free space in " + dir.path() + ": about ")) << msg;
    EXPECT_NE(msg.find(" MiB needed, "), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" MiB available")) << msg;
}

// The next save removes what killed or failed saves left behind, and nothing
// else: not a read with a manifest, not one a running save holds, not one
// just created, and nothing a symbolic link inside a leftover points at.
TEST(TableRead, NextSaveRemovesIncompleteReadsOnly) {
    TempDir dir;
    const std::string reads = dir / "proj/audio/table-reads/";
    const std::string outside = dir / "outside";
    testsupport::writeFile(outside + "/keep.mp3", "KEEP");
    // The directories below are all created now and only their names lie ten minutes back, so a
    // sweep that removes them must judge age by the name and not by the file times.
    const std::int64_t now = nowMs(), old = now - 10 * 60 * 1000;
    // The directory is created separately so that an empty file list still leaves one behind.
    auto make = [&](std::int64_t ms, std::vector<std::string> files) {
        const std::string d = reads + std::to_string(ms);
        fs::create_directories(d);
        for (const auto& f : files) testsupport::writeFile(d + "/" + f, "x");
        return d;
    };
    const std::string killed = make(old, {".saving", "full-mix.mp3.partial", "clips/d1.mp3"});
    fs::create_directory_symlink(outside, killed + "/link");
    const std::string unmarkedOld = make(old + 1, {"full-mix.mp3"});
    const std::string complete = make(old + 2, {".saving", "manifest.json", "full-mix.mp3"});
    const std::string running = make(old + 3, {".saving"});
    // Without a marker this could be a save that has just made its directory and not yet marked
    // it, so its recent name has to protect it.
    const std::string unmarkedNew = make(now + 10'000, {});
    const std::string notARead = reads + std::to_string(old) + "-notes";
    fs::create_directories(notARead);

    // A running save: its marker is locked (flock conflicts between two
    // opens, even in one process).
    const int held = ::open((running + "/.saving").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock belongs to this open descriptor and lasts until it is closed, which is what tells a
    // live save from a killed one: both leave a marker, but only the live one holds it.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto saved = saveTableRead(dir / "proj", Clips{{"c1", core::Value::Bytes("T")}}, "MIX");
    ::close(held);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(unmarkedOld));
    EXPECT_TRUE(fs::exists(complete + "/full-mix.mp3"));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(unmarkedNew));
    EXPECT_TRUE(fs::exists(notARead));
    EXPECT_EQ(readFile(outside + "/keep.mp3"), "KEEP");
    // The new read is complete: no marker and no temporary left in it.
    EXPECT_FALSE(fs::exists(saved->dir + "/.saving"));
    EXPECT_FALSE(fs::exists(saved->mixPath + ".partial"));

    // Once the running save has let go, the next save removes it too.
    auto again = saveSceneAudio(dir / "proj", "s1", Clips{{"c1", core::Value::Bytes("T")}}, "MIX");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(fs::exists(running));  // another parent: scene saves sweep their scene's directory only
    // The path is passed without its trailing slash. Exactly one removal is expected, the
    // directory whose lock was released; the finished reads, the newly named one and the one with
    // a non-numeric name stay.
    EXPECT_EQ(sweepIncompleteSaves(reads.substr(0, reads.size() - 1), now), 1);
    EXPECT_FALSE(fs::exists(running));
}

// A table read killed while its clips are converted leaves nothing behind:
// the read's directory is made only once every clip is in the read's format.
TEST(TableRead, KilledReadLeavesNothingBehind) {
    TempDir dir;
    const std::string project = dir / "proj";
    const std::string tone = sineMp3(dir, 440, 0.5);  // 128 kb/s: it needs converting
    // An ffmpeg that never finishes.
    const std::string bin = dir / "bin";
    const std::string pidFile = dir / "ffmpeg.pid";
    // The script records its process id and then becomes sleep through exec, which keeps that id,
    // so the file names the process to kill later. Sleep is written with its looked-up path
    // because the child's PATH will hold only this directory.
    testsupport::writeFile(bin + "/ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec " + core::lookPath("sleep") + " 30\n");
    fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);

    // A real process is needed because SIGKILL lets no destructor or cleanup code run. PATH is
    // changed in the child only, so the parent keeps the real ffmpeg.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("PATH", bin.c_str(), 1);
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        const Clips dialogue{{"d1", core::Value::Bytes(tone)}};
        (void)saveTableReadWithSequence(project, dialogue, {}, elementsOf({el("d1", "dialogue", "c1")}),
                                        composition({{"dialogue", "d1", 500}, {"transition", "x", 2000}}), {});
        ::_exit(0);
    }
    // Waits up to 500 * 20 ms = 10 s for the conversion to start. The shell creates the file
    // before it writes the id, so an existing but empty file does not count yet.
    for (int i = 0; i < 500 && (!fs::exists(pidFile) || readFile(pidFile).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(pidFile)) << "the conversion never started";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::kill(std::stoi(readFile(pidFile)), SIGKILL);  // the orphaned ffmpeg
    // The parent directory may or may not have been made by then; what must not be there is a
    // directory for this read.
    if (fs::exists(project + "/audio/table-reads")) {
        EXPECT_TRUE(fs::is_empty(project + "/audio/table-reads"));
    }
}

}  // namespace
}  // namespace mixing
