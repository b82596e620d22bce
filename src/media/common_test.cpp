/*
 * Runs the shared media helpers on real temporary directories and on literal JSON, so the tests
 * need no service and no project. The file and directory tests save in tight loops to provoke
 * clashes in the millisecond clock. The composition tests feed parseComposition and parseEventList
 * and compare the events or the exact error text. A last test sends story elements through a
 * blackboard value and back, in the record form and in the map form.
 */
#include "media/common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/fs.h"
#include "support/test_support.h"

namespace {

TEST(MediaCommon, PathComponents) {
    // The last entry is built with an explicit length of 3, because a plain literal would end at
    // its NUL and be tested as the valid id "a".
    for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", "a\\b", std::string_view("a\0b", 3)})
        EXPECT_FALSE(media::ValidPathComponent(bad)) << bad;
    // Only the exact names "." and ".." are refused, so three dots and a leading dot pass, as does
    // a name with non-ASCII bytes.
    for (std::string_view good : std::initializer_list<std::string_view>{"alice", "el-12", "...", ".hidden", "Zoë"})
        EXPECT_TRUE(media::ValidPathComponent(good)) << good;
}

TEST(MediaCommon, CutUtf8KeepsWholeCharacters) {
    EXPECT_EQ(media::cutUtf8("abc", 100), "abc");
    // The limit counts bytes. With ASCII text each byte is a whole character, so the cut falls
    // exactly at 3.
    EXPECT_EQ(media::cutUtf8("abcdef", 3), "abc");
    // "é" is two bytes: a cut inside it drops it whole.
    EXPECT_EQ(media::cutUtf8("ab\xC3\xA9", 3), "ab");
    // The two-byte character ends exactly at byte 4, so a limit of 4 keeps it. This guards against
    // a cut that drops a complete last character.
    EXPECT_EQ(media::cutUtf8("ab\xC3\xA9", 4), "ab\xC3\xA9");
    // A four-byte character cut after any of its bytes.
    for (std::size_t n = 1; n < 4; ++n) EXPECT_EQ(media::cutUtf8("\xF0\x9F\x8E\xAD!", n), "") << n;
}

TEST(MediaCommon, TimestampedFilesNeverOverwrite) {
    testsupport::TempDir tmp;
    // Neither "a" nor "b" exists yet, so the first save also has to create the parent directories.
    const std::string dir = tmp.path() + "/a/b";
    std::set<std::string> names;
    // Twenty small saves can fall within one millisecond, which makes the helper move on to the
    // next free name.
    for (int i = 0; i < 20; ++i) {
        auto f = media::writeNewTimestampedFile(dir, "el1", "mp3", "clip" + std::to_string(i));
        ASSERT_TRUE(f) << f.error().message();
        // The insert reports false for a name seen before, so a repeated file name fails here.
        // Reading the content back then shows that the file holds its own clip.
        EXPECT_TRUE(names.insert(f->name).second);
        EXPECT_EQ(*core::readFile(f->path), "clip" + std::to_string(i));
    }
    std::set<std::string> dirs;
    for (int i = 0; i < 5; ++i) {
        auto d = media::makeNewTimestampedDir(tmp.path() + "/reads");
        ASSERT_TRUE(d);
        EXPECT_TRUE(dirs.insert(d->first).second);
        // The returned millisecond must be the one in the directory's name, also when a clash
        // moved it past the clock.
        EXPECT_EQ(d->first, tmp.path() + "/reads/" + std::to_string(d->second));
    }
}

TEST(MediaCommon, CompositionDurationsReadOneWay) {
    // The four events cover a whole number, a fraction, an exponent and an absent duration. The
    // null events list of "s2" adds nothing, which is why the count stays 4.
    auto ev = media::parseComposition(R"({"segments":[
        {"sceneId":"s1","events":[{"elementType":"dialogue","elementId":"e1","duration":1200},
                                   {"elementType":"action","elementId":"e2","duration":800.5},
                                   {"elementType":"dialogue","elementId":"e3","duration":1.5e3},
                                   {"elementType":"transition","elementId":"e4"}]},
        {"sceneId":"s2","events":null,"extra":1}]})");
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_EQ(ev->size(), 4u);
    EXPECT_EQ((*ev)[0].sceneId, "s1");
    EXPECT_EQ((*ev)[0].durationMs, 1200);
    EXPECT_EQ((*ev)[1].durationMs, 800.5);
    // The fraction is kept while reading and dropped only by wholeMillis: 800.5 becomes 800.
    EXPECT_EQ(media::wholeMillis((*ev)[1].durationMs), 800);
    EXPECT_EQ((*ev)[2].durationMs, 1500);
    EXPECT_EQ((*ev)[3].durationMs, 0);

    auto bad = media::parseComposition(R"({"segments":[{"sceneId":"s","events":[{"duration":"long"}]}]})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("duration"), std::string::npos) << bad.error().message();
    EXPECT_FALSE(media::parseComposition("{"));
}

// Composition and event-list keys match as every record's do: exactly, else
// without regard to ASCII case. Errors name the member's path in both forms.
TEST(MediaCommon, CompositionAndEventListShareOneEventReader) {
    // The event carries its own "sceneId":"x", yet the result must be "s1": in a composition the
    // segment decides the scene. The null segment and the null event leave no entry behind.
    auto comp = media::parseComposition(R"({"Segments":[null,
        {"SCENEID":"s1","Events":[null,{"ElementType":"dialogue","ELEMENTID":"e1","Duration":900,"sceneId":"x"}]}]})");
    ASSERT_TRUE(comp) << comp.error().message();
    ASSERT_EQ(comp->size(), 1u);
    EXPECT_EQ((*comp)[0].sceneId, "s1");
    EXPECT_EQ((*comp)[0].elementType, "dialogue");
    EXPECT_EQ((*comp)[0].elementId, "e1");
    EXPECT_EQ((*comp)[0].durationMs, 900);

    auto list = media::parseEventList(R"([{"SceneId":"s2","ElementID":"e2","DURATION":1200.7},null])");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    // The list form takes the scene from the event itself. Its duration 1200.7 is written as 1200,
    // and the element type is not written at all.
    EXPECT_EQ(media::writeEventList(*list), R"([{"sceneId":"s2","elementId":"e2","duration":1200}])");

    const struct {
        bool composition;
        const char* json;
        const char* error;
    } bad[] = {
        {true, R"([])", "json: cannot unmarshal array into field composition of type object"},
        {true, R"({"segments":{}})", "json: cannot unmarshal object into field segments of type list"},
        {true, R"({"segments":[1]})", "json: cannot unmarshal number 1 into field segments of type object"},
        {true, R"({"segments":[{"events":[{"elementId":2}]}]})",
         "json: cannot unmarshal number 2 into field segments.events.elementId of type string"},
        {false, R"({})", "json: cannot unmarshal object into field events of type list"},
        {false, R"(["e"])", "json: cannot unmarshal string into field events of type object"},
        {false, R"([{"duration":true}])", "json: cannot unmarshal bool into field events.duration of type number"},
    };
    // Both readers run through one table, and the composition flag picks which. Texts are compared
    // whole, so a change of wording or of a member's path fails here.
    for (const auto& c : bad) {
        auto got = c.composition ? media::parseComposition(c.json) : media::parseEventList(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().message(), c.error);
    }
}

}  // namespace

#include "core/json_write.h"
#include "media/elements.h"

namespace {

TEST(MediaCommon, StoryElementsTravelWithoutTheirScene) {
    media::StoryElements els;
    // The values follow the member order of StoryElement: id, type, characterId, text, sceneId.
    els["e1"] = {"e1", "dialogue", "maren", "Hello.", "s1"};
    core::Value v = media::storyElementsValue(els);
    core::JsonWriter w;
    core::WriteValue(w, v);
    EXPECT_EQ(w.str(), R"({"e1":{"characterId":"maren","id":"e1","text":"Hello.","type":"dialogue"}})");
    auto back = media::storyElementsFrom(v);
    ASSERT_TRUE(back);
    // The scene survives here because the record is read back from memory, not from its JSON,
    // where it is left out.
    EXPECT_EQ(back->at("e1").sceneId, "s1");
    // The map form a resumed run reads back from its journal.
    auto fromMap = media::storyElementsFrom(core::Value(core::Map{
        {"e1", core::Value(core::Map{{"id", "e1"}, {"type", "dialogue"}, {"characterId", "maren"}, {"text", "Hi"}})}}));
    ASSERT_TRUE(fromMap);
    EXPECT_EQ(fromMap->at("e1").characterId, "maren");
    // A string is neither the record nor a map, so the result is empty.
    EXPECT_FALSE(media::storyElementsFrom(core::Value("x")));
}

}  // namespace
