/*
 * Checks that reading a story as views gives the same result as reading it into owning records.
 * Each document goes through both readers, and the tests compare the written JSON, the state hash
 * and, for bad input, the error text. The owning parser is the reference in every comparison.
 * Small hand-written documents probe single reading rules, generated stories cover volume, and one
 * large file covers reading from disk and narrowing to a scope.
 */
#include "story/view.h"

#include <gtest/gtest.h>

#include "../../bench/story_gen.h"
#include "story/state.h"
#include "story/test_encode.h"
#include "story/traverse.h"
#include "support/test_support.h"

namespace {

using storytest::encode;

// The views must give what the owning records give: the same written form, the
// same state hash, and the same errors, for `doc` read from memory and (when
// `path` is set) from a file.
void expectSameAsModel(const std::string& doc, const std::string& name) {
    // Adds the case name to any failure below, since all cases share these assertions.
    SCOPED_TRACE(name);
    auto model = story::ParseStoryJSON(doc);
    auto parsed = story::StoryDocument::FromJSON(doc);
    if (!model) {
        // The document may be refused by FromJSON or only later by View(), so the message is taken
        // from whichever failed. If both succeed, got is "" and is compared with the model's error
        // text.
        std::string got = parsed ? (parsed->View() ? "" : parsed->View().error().message()) : parsed.error().message();
        EXPECT_EQ(got, model.error().message());
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto view = parsed->View();
    ASSERT_TRUE(view) << view.error().message();
    // Model() is called after View() on the same document, which also checks that taking views
    // does not use the document up.
    auto again = parsed->Model();
    ASSERT_TRUE(again);
    EXPECT_EQ(encode(*view), encode(*model));
    EXPECT_EQ(encode(*again), encode(*model));
    auto modelHash = story::ComputeStateHash(*model);
    auto viewHash = story::ComputeStateHash(*view);
    // Hashing returns a result that may hold an error, so both forms must agree on success before
    // either value is dereferenced.
    ASSERT_EQ(bool(viewHash), bool(modelHash));
    if (modelHash) {
        EXPECT_EQ(*viewHash, *modelHash);
    }
}

// Each case aims at one reading rule, and valid and invalid documents go through the same helper,
// which picks the comparison by the model's outcome.
TEST(StoryDocument, ViewsWriteAndHashAsTheModel) {
    struct Case {
        const char* name;
        std::string doc;
    };
    // The cases cover member names in other letter case, repeated members, nulls, a story without
    // its wrapper object, and bytes that are not UTF-8. The wide number 18446744073709551616 is
    // 2^64, one more than an unsigned 64-bit integer can hold, and sits under a key the story does
    // not use.
    const Case cases[] = {
        {"every field, escapes, maps out of order",
         R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T <&>","scenes":[{"id":"s1","index":3,"slugline":"INT. \"A\"",
           "type":"scene","timeOfDay":"DAY","locationId":"l1","characters":["c1","c2"],"pageStart":1,"pageEnd":2,"wordCount":9,
           "lineCount":4,"text":"line\nbreak\ttab \u2028","summary":"s","tone":"t","heading":"h","transition":"CUT TO:",
           "synopsis":"y","pageCount":1.25,"duration":60,"elements":[{"id":"e1","type":"dialogue","text":"caf\u00e9 \u0001",
           "characterId":"c1","order":1},{"id":"e2","type":"action","text":"","order":2}],"title":"Title"}],
           "characters":[{"id":"c1","name":"Ann","shortName":"A","aliases":["An","Annie"],"importance":"lead",
           "dialogueLines":3,"words":20,"scenes":["s1"],"sceneCount":1,"percentage":12.5,"isMain":true,
           "traits":{"z":"1","a":"2","\u00e9":"3"},"bio":"b","voice_and_speech":"soft","voice":"v",
           "relationships":{"c2":"sister"}}],
           "locations":[{"id":"l1","name":"Harbour","kind":"ext","scenes":["s1"],"sceneCount":1,"pageCount":1e-7,"types":["dock"]}]}})"},
        {"keys without regard to case, duplicates, nulls",
         R"({"Story":{"ID":"x","scenes":[{"ID":"s1","Slugline":"a","slugline":"b","title":null,"title":"T",
           "characters":["c1"],"characters":null,"elements":[{"id":"e","TEXT":"t","order":7}],"Elements":[]}],
           "characters":[{"id":"c1","traits":{"k":"1","k":"2","n":null},"aliases":[null,"x"]}],"locations":null}})"},
        {"flat story", R"({"schemaVersion":"1.0.0","story":{},"scenes":[{"id":"s1"}],"title":"Flat"})"},
        {"flat reading that fails keeps the empty story", R"({"story":{},"title":5,"scenes":[{"id":"s1"}]})"},
        {"empty lists and absent lists", R"({"story":{"scenes":[],"characters":[]}})"},
        {"invalid UTF-8", "{\"story\":{\"title\":\"a\xFF\",\"scenes\":[{\"id\":\"\xC3\"}]}}"},
        {"wide numbers in ignored keys", R"({"x":18446744073709551616,"story":{"scenes":[{"id":"s","pageCount":3}]}})"},
        {"syntax error", R"({"story":{"scenes":[)"},
        {"wrong type", R"({"story":{"scenes":[{"id":"s1","index":1.5}]}})"},
        {"wrong type in a list of strings", R"({"story":{"characters":[{"id":"c","aliases":[1]}]}})"},
        {"wrong type in a map", R"({"story":{"characters":[{"id":"c","traits":{"a":true}}]}})"},
        {"not an object", "[1,2]"},
        {"bundled example", testsupport::readFile(testsupport::sourcePath("examples/harbour-lights/story/story.json"))},
    };
    for (const auto& c : cases) expectSameAsModel(c.doc, c.name);

    // Fixed seeds make a failure repeatable, and the seed in the trace name tells which story
    // caused it.
    for (std::uint64_t seed : {1, 7, 42}) {
        core::JsonWriter w(2);
        story::writeStoryGraph(w, benchgen::generateStory({30, 12, 8, seed}));
        expectSameAsModel(w.take(), "generated story, seed " + std::to_string(seed));
    }
}

// A story large enough for the parser's large-document path (its index is given
// back right after the parse) reads the same from a file as through Parse.
TEST(StoryDocument, LargeFileReadsAsParse) {
    testsupport::TempDir dir;
    const std::string path = dir / "story.json";
    core::JsonWriter w(2);
    story::writeStoryGraph(w, benchgen::generateStory({600, 60, 40, 3}));
    // Guards the premise of the test: the text must exceed 4 << 20 = 4194304 bytes, or the
    // large-document path might not be reached.
    ASSERT_GT(w.str().size(), std::size_t{4} << 20);
    testsupport::writeFile(path, w.take());

    auto model = story::Parse(path);
    ASSERT_TRUE(model);
    auto doc = story::StoryDocument::Open(path);
    ASSERT_TRUE(doc) << doc.error().message();
    auto view = doc->View();
    ASSERT_TRUE(view);
    EXPECT_EQ(encode(*view), encode(*model));
    EXPECT_EQ(*story::ComputeStateHash(*view), *story::ComputeStateHash(*model));

    // Narrowed to a scope, the views keep the same entities as the records.
    auto viewTraverse = story::TakeTraverse(*view);
    // TakeTraverse has moved the lists out of the view by now, so encoding and hashing the view
    // had to come first. The model is only copied from.
    auto modelTraverse = story::NewTraverser(*model).Traverse();
    // The targets are named in reverse, scene 5 before scene 2. Filtering keeps story order, so
    // both narrowed lists should hold scene 2 first, and the loop below compares them position by
    // position.
    const story::Scope scope{"scene", {modelTraverse.scenes[5].id, modelTraverse.scenes[2].id}};
    auto narrowView = story::filterTraverseResult(viewTraverse, scope);
    auto narrowModel = story::filterTraverseResult(modelTraverse, scope);
    ASSERT_EQ(narrowView.sceneCount, 2);
    ASSERT_EQ(narrowModel.sceneCount, 2);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(narrowView.scenes[i].id, narrowModel.scenes[i].id);

    auto missing = story::StoryDocument::Open(dir / "none.json");
    ASSERT_FALSE(missing);
    // A missing file and an empty path must fail with the same text in both readers.
    EXPECT_EQ(missing.error().message(), story::Parse(dir / "none.json").error().message());
    EXPECT_EQ(story::StoryDocument::Open("").error().message(), story::Parse("").error().message());
}

}  // namespace
