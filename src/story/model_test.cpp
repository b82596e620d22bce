/*
 * Feeds inline JSON documents to the story reader and compares the resulting records, their
 * rewritten text or the error message with exact expectations. The later tests build on this: one
 * checks the counting and title rules of a scene, the other traverses a parsed story and narrows
 * the result to a scope. Whole encoded strings are compared, so the order of members, the
 * omissions and the escapes are checked along with the values.
 */
#include "story/model.h"

#include <gtest/gtest.h>

#include "story/test_encode.h"
#include "story/traverse.h"

namespace {

using storytest::encode;

// The input is deliberately uncanonical. "ID" and "Type" match without regard to case, "unknown"
// is dropped, and the empty characters list, the false isMain and the zero percentage vanish on
// writing. The traits come back sorted, a before z. The top-level locations list was present, so
// it stays as [] and does not become null.
TEST(ParseStoryJSON, ReadsRecordsAndWritesThemBackInCanonicalForm) {
    const std::string doc = R"({"schemaVersion":"1.0.0","unknown":1,"story":{"ID":"st","title":"T","scenes":[
      {"id":"s1","index":1,"slugline":"INT. A","Type":"scene","characters":[],"pageCount":1.5,"elements":[
        {"id":"e1","type":"dialogue","text":"<hi> & bye","characterId":"c1","order":1}]}],
      "characters":[{"id":"c1","name":"Ann","isMain":false,"percentage":0,"traits":{"z":"1","a":"2"},"voice_and_speech":"soft"}],
      "locations":[]}})";
    auto g = story::ParseStoryJSON(doc);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->story.id, "st");
    EXPECT_EQ(g->story.scenes[0].type, "scene");
    EXPECT_EQ(encode(*g),
              R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T","scenes":[{"id":"s1","index":1,)"
              R"("slugline":"INT. A","type":"scene","pageCount":1.5,"elements":[{"id":"e1","type":"dialogue",)"
              R"("text":"\u003chi\u003e \u0026 bye","characterId":"c1","order":1}]}],"characters":[{"id":"c1",)"
              R"("name":"Ann","traits":{"a":"2","z":"1"},"voice_and_speech":"soft"}],"locations":[]}})");
}

TEST(ParseStoryJSON, FlatFallback) {
    struct Case {
        const char* doc;
        std::size_t scenes, characters;
        const char* title;
        const char* schema;
    };
    // In the first row the nested story is empty, so the second reading finds s1 while
    // schemaVersion survives. In the third both readings find no lists, and the nested title
    // remains. In the fourth one nested scene is enough to rule out the second reading, so the
    // top-level c9 is ignored and the character count is 0.
    const Case cases[] = {
        {R"({"schemaVersion":"1.0.0","story":{},"scenes":[{"id":"s1"}]})", 1, 0, "", "1.0.0"},
        {R"({"id":"x","title":"Flat","characters":[{"id":"c1","name":"A"}]})", 0, 1, "Flat", ""},
        {R"({"story":{"title":"Empty"}})", 0, 0, "Empty", ""},
        {R"({"story":{"title":"Kept","scenes":[{"id":"s1"}]},"characters":[{"id":"c9"}]})", 1, 0, "Kept", ""},
        // The flat reading fails (title is a number): the empty story stays.
        {R"({"story":{},"title":5,"scenes":[{"id":"s1"}]})", 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto g = story::ParseStoryJSON(c.doc);
        ASSERT_TRUE(g) << c.doc;
        EXPECT_EQ(g->story.scenes.size(), c.scenes) << c.doc;
        EXPECT_EQ(g->story.characters.size(), c.characters) << c.doc;
        EXPECT_EQ(g->story.title, c.title) << c.doc;
        EXPECT_EQ(g->schemaVersion, c.schema) << c.doc;
    }
}

TEST(ParseStoryJSON, BadInputNamesTheFault) {
    struct Case {
        std::string doc, want;
    };
    // Field paths are dotted from the document root and carry no list positions: a bad order
    // inside an element reads story.scenes.elements.order. A list item of the wrong type is
    // reported under the list's own name, as with the 7 in story.scenes. Numbers are quoted in the
    // text, strings are not.
    const Case cases[] = {
        {"", "failed to parse story.json: unexpected end of JSON input"},
        {R"({"story":{"scenes":[{"id":"s1","index":1.5}]}})",
         "failed to parse story.json: json: cannot unmarshal number 1.5 into field story.scenes.index of type int"},
        {R"({"story":{"characters":[{"id":"c","isMain":"yes"}]}})",
         "failed to parse story.json: json: cannot unmarshal string into field story.characters.isMain of type bool"},
        {R"({"story":"x"})", "failed to parse story.json: json: cannot unmarshal string into field story of type object"},
        {"[1,2]", "failed to parse story.json: json: cannot unmarshal array into field StoryGraph of type object"},
        {R"({"story":{"scenes":[{"id":"s1"},7]}})",
         "failed to parse story.json: json: cannot unmarshal number 7 into field story.scenes of type object"},
        {R"({"story":{"scenes":[{"elements":[{"order":"1"}]}]}})",
         "failed to parse story.json: json: cannot unmarshal string into field story.scenes.elements.order of type int"},
        {R"({"story":{"characters":[{"traits":{"a":1}}]}})",
         "failed to parse story.json: json: cannot unmarshal number 1 into field story.characters.traits of type string"},
    };
    for (const auto& c : cases) {
        auto g = story::ParseStoryJSON(c.doc);
        ASSERT_FALSE(g) << c.doc;
        EXPECT_EQ(g.error().message(), c.want);
    }
    EXPECT_FALSE(story::ParseStoryJSON(R"({"story":{"scenes":[)"));
    // The brackets balance, so the input is not merely truncated. What counts is that 100000
    // levels end in an error and do not exhaust the stack.
    std::string deep = R"({"story":{"id":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    EXPECT_FALSE(story::ParseStoryJSON(deep));
    auto missing = story::Parse("");
    ASSERT_FALSE(missing);
    // Only the prefix is compared, because the cause that follows comes from the failed read.
    EXPECT_EQ(missing.error().message().rfind("failed to read story.json: ", 0), 0u);
}

TEST(ParseStoryJSON, InvalidUtf8BecomesReplacementCharacter) {
    // An ordinary literal is needed here: a raw string would keep \xFF as four characters instead
    // of the single byte, which can't occur in UTF-8.
    auto g = story::ParseStoryJSON("{\"story\":{\"title\":\"a\xFF\"}}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->story.title, "a\xEF\xBF\xBD");
}

TEST(Scene, CountsAndDisplayTitle) {
    story::Scene s;
    // The type is the second member of SceneElement. The capitalised "Dialogue" must not count,
    // which leaves 2 of the 4 elements as dialogue.
    for (const char* t : {"dialogue", "dialogue", "Dialogue", "action"}) s.elements.push_back({"", t, "", "", 0});
    EXPECT_EQ(s.DialogueLineCount(), 2);
    EXPECT_EQ(s.ActionLineCount(), 1);
    EXPECT_EQ(s.DisplayTitle(), "");
    s.title = "Title";
    EXPECT_EQ(s.DisplayTitle(), "Title");
    s.slugline = "INT. X";
    EXPECT_EQ(s.DisplayTitle(), "INT. X");
}

TEST(Traverse, FilterByScope) {
    auto g = story::ParseStoryJSON(R"({"story":{"scenes":[{"id":"s1"},{"id":"s2"},{"id":"s3"}],
      "characters":[{"id":"c1"}],"locations":[{"id":"l1"}]}})");
    ASSERT_TRUE(g);
    auto all = story::NewTraverser(*g).Traverse();
    EXPECT_EQ(all.sceneCount, 3);
    // Hides the encode of the enclosing namespace, since a traversal result has its own writer.
    auto encode = [](const story::TraverseResult& r) {
        core::JsonWriter w;
        story::writeTraverseResult(w, r);
        return w.take();
    };
    // The targets are given as s3, s1 but the result keeps story order, s1 before s3. The lists of
    // the other kinds are emptied and the counts follow the filtered lists.
    auto scenes = story::filterTraverseResult(all, story::Scope{"scene", {"s3", "s1"}});
    EXPECT_EQ(encode(scenes),
              R"({"scenes":[{"id":"s1","index":0,"slugline":""},{"id":"s3","index":0,"slugline":""}],)"
              R"("characters":[],"locations":[],"sceneCount":2,"characterCount":0,"locationCount":0})");
    auto none = story::filterTraverseResult(all, story::Scope{"scene", {"nope"}});
    EXPECT_EQ(encode(none), R"({"scenes":[],"characters":[],"locations":[],"sceneCount":0,"characterCount":0,"locationCount":0})");
    auto chars = story::filterTraverseResult(all, story::Scope{"character", {"c1"}});
    EXPECT_EQ(chars.characterCount, 1);
    EXPECT_EQ(chars.sceneCount, 0);
    // A "node" scope does not narrow the result, so all 3 scenes remain.
    auto other = story::filterTraverseResult(all, story::Scope{"node", {"x"}});
    EXPECT_EQ(other.sceneCount, 3);
}

}  // namespace
