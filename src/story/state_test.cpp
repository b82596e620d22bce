/*
 * Checks three parts of the story state against fixed expectations: the hash of a story's
 * entities, the log and cache files that keep earlier states, and the scope worked out from two
 * versions of a story. The hash and scope tests work on stories held in memory, parsed from JSON
 * text or built by sampleStory, and compare copies changed in one respect with their base. The log
 * and cache tests go through real files in a temporary directory, so they also cover directory
 * creation, permissions and the error prefix of each failing step. Within such a test the order
 * matters, since later steps read what earlier ones wrote.
 */
#include "story/state.h"

#include <cmath>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "support/test_support.h"

namespace story {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// The struct starts zeroed, so a failed stat is reported and the result is 0, which matches none
// of the expected modes. The mask 0777 drops the file type and keeps the permission bits.
unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A text that does not parse fails the calling test but does not stop it: the caller goes on with
// an empty graph.
StoryGraph parse(const std::string& json) {
    auto g = ParseStoryJSON(json);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : StoryGraph{};
}

// A story with every kind of member the hash input carries.
StoryGraph sampleStory(int scenes = 2) {
    StoryGraph g;
    g.schemaVersion = "1.0.0";
    g.story.id = "story-1";
    g.story.title = "Title";
    for (int i = 0; i < scenes; ++i) {
        Scene s;
        s.id = "s" + std::to_string(i + 1);
        // The index counts from 0 while the id counts from 1, so the first scene is "s1" with
        // index 0 and element "e0".
        s.index = i;
        s.slugline = "INT. HOUSE <" + std::to_string(i) + "> & DAY";
        // Multiples of 0.125 are exact in binary, so the page counts have short, exact decimal
        // forms: 0.125, 0.25, 0.375.
        s.pageCount = 0.125 * (i + 1);
        s.elements.push_back({"e" + std::to_string(i), "dialogue", "Hi \u2028 there", "c1", 1});
        g.story.scenes.push_back(std::move(s));
    }
    Character c;
    c.id = "c1";
    c.name = "ANNA";
    // The keys are given out of alphabetical order, and the percentage below is small enough to be
    // written with an exponent, so both key sorting and float formatting matter to the encoded
    // text.
    c.traits = {{"zeal", "high"}, {"age", "40"}};
    c.percentage = 1e-7;
    g.story.characters.push_back(c);
    return g;
}

TEST(StateHash, IsTheDigestOfTheCanonicalEntities) {
    // The input puts locations before scenes and title before id, and writes 1.50, so the expected
    // digest is reached only if the hash depends on the canonical form and not on the text that
    // was parsed.
    const StoryGraph g = parse(
        R"({"schemaVersion":"1.0.0","story":{"id":"x","title":"T","locations":[],)"
        R"("scenes":[{"title":"","id":"s1","index":1,"slugline":"INT. <HOUSE> & DAY","pageCount":1.50}]}})");
    auto hash = ComputeStateHash(g);
    ASSERT_TRUE(hash) << hash.error().message();
    // Sorted top-level keys, absent list as null, empty list as [], record member
    // order, omitted empties, HTML-safe escapes, shortest float.
    EXPECT_EQ(*hash, core::sha256Hex(R"({"characters":null,"locations":[],"scenes":[{"id":"s1","index":1,)"
                                     R"("slugline":"INT. \u003cHOUSE\u003e \u0026 DAY","pageCount":1.5}]})"));
}

// The digest pinned from an independent computation (Python's hashlib over the
// canonical text written out by hand), so a fault in the encoder or the digest
// cannot hide behind comparing the product with itself.
TEST(StateHash, MatchesAnIndependentlyComputedDigest) {
    // The members of each record are shuffled against the canonical order, and the floats fall on
    // both sides of the exponent form: 0.125 stays plain while 1e-7 and 1e21 do not.
    const StoryGraph g = parse(R"({"story":{"title":"ignored","scenes":[{"title":"Top","slugline":"INT. ROOF - NIGHT",
        "index":1,"id":"s1","type":"scene","locationId":"l1","characters":["c1"],"pageCount":0.125,
        "elements":[{"order":1,"characterId":"c1","text":"Up\u2028here\u0001","type":"dialogue","id":"e1"}]}],
      "characters":[{"traits":{"zeal":"high","age":"40"},"isMain":true,"percentage":1e-7,"aliases":["A"],
        "name":"Ann & Bo","id":"c1"}],
      "locations":[{"types":["ext"],"pageCount":1e21,"name":"<Roof>","id":"l1"}]}})");
    // {"characters":[{"id":"c1","name":"Ann \u0026 Bo","aliases":["A"],"percentage":1e-7,"isMain":true,
    //  "traits":{"age":"40","zeal":"high"}}],"locations":[{"id":"l1","name":"\u003cRoof\u003e",
    //  "pageCount":1e+21,"types":["ext"]}],"scenes":[{"id":"s1","index":1,"slugline":"INT. ROOF - NIGHT",
    //  "type":"scene","locationId":"l1","characters":["c1"],"pageCount":0.125,"elements":[{"id":"e1",
    //  "type":"dialogue","text":"Up\u2028here\u0001","characterId":"c1","order":1}],"title":"Top"}]}
    EXPECT_EQ(ComputeStateHash(g).value(), "5c4e409746cff30cf8c19a7a73ee90e4b86e708a12feb474739eadfd23d59327");
}

TEST(StateHash, StreamedDigestMatchesTheWholeTextAcrossChunks) {
    // Enough scenes that the text passes through the digest in many chunks.
    const StoryGraph g = sampleStory(3000);
    // Builds in memory the text that ComputeStateHash streams. The keys must be written here in
    // sorted order by hand, because the writer emits them in the order of the calls.
    core::JsonWriter whole;
    whole.beginObject();
    whole.key("characters");
    writeList(whole, g.story.characters, writeCharacter);
    whole.key("locations");
    writeList(whole, g.story.locations, writeLocation);
    whole.key("scenes");
    writeList(whole, g.story.scenes, writeScene);
    whole.endObject();
    // Guards the test's own premise: the text must exceed 4 * 65536 = 262144 bytes, about 88 bytes
    // for each of the 3000 scenes. A smaller sample would no longer show that chunk borders leave
    // the digest unchanged.
    ASSERT_GT(whole.str().size(), 4u << 16);
    EXPECT_EQ(*ComputeStateHash(g), core::sha256Hex(whole.str()));
}

TEST(StateHash, CoversEntitiesOnly) {
    const StoryGraph base = sampleStory();
    const std::string h = *ComputeStateHash(base);

    // Changes the title, the story id and the schema version together; none of them is part of the
    // hash input, so the digest must stay equal.
    StoryGraph retitled = base;
    retitled.story.title = "Another title";
    retitled.story.id = "other";
    retitled.schemaVersion = "";
    EXPECT_EQ(*ComputeStateHash(retitled), h);

    StoryGraph edited = base;
    edited.story.scenes[0].elements[0].text = "Hello";
    EXPECT_NE(*ComputeStateHash(edited), h);

    StoryGraph trait = base;
    trait.story.characters[0].traits["age"] = "41";
    EXPECT_NE(*ComputeStateHash(trait), h);

    // NaN has no JSON form, so the result must be an error and not the digest of a partial text.
    StoryGraph broken = base;
    broken.story.scenes[0].pageCount = std::nan("");
    auto err = ComputeStateHash(broken);
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().message().starts_with("failed to marshal story for hashing: ")) << err.error().message();
}

TEST(StoryStateLog, ReadingSkipsWhatIsNotASnapshot) {
    TempDir dir;
    const std::string path = dir / "story-state.jsonl";
    writeFile(path,
              "{\"type\":\"story-state\",\"timestamp\":\"2024-01-01T00:00:00Z\",\"stateHash\":\"aaa\"}\n"
              "\n"
              "{\"type\":\"story-state\",\"timestamp\":\"t\",\"stateHash\":\"bbb\",\"snapshotId\":\"snap\",\"note\":\"n\"}\n"
              "{broken\n"
              "{\"type\":\"story-state\",\"stateHash\":7}\n"
              "{\"type\":\"story-state\",\"timestamp\":\"2024-01-02T00:00:00Z\",\"stateHash\":\"\"}\n"
              "{\"type\":\"other\",\"stateHash\":\"ccc\"}\n");
    auto hash = LoadPreviousStateHash(path);
    ASSERT_TRUE(hash) << hash.error().message();
    // The later record with an empty hash does not replace "bbb", and "ccc" is passed over because
    // its line has another type.
    EXPECT_EQ(*hash, "bbb");

    auto states = ParseStoryStates(path);
    ASSERT_TRUE(states) << states.error().message();
    // The three are "aaa", "bbb" and the record with the empty hash. The numeric stateHash fails
    // to decode, so that line is skipped like the broken one.
    ASSERT_EQ(states->size(), 3u);
    EXPECT_EQ((*states)[1].snapshotId, "snap");
    EXPECT_EQ((*states)[1].note, "n");
    EXPECT_EQ((*states)[2].stateHash, "");

    EXPECT_EQ(*LoadPreviousStateHash(dir / "missing.jsonl"), "");
    EXPECT_TRUE(ParseStoryStates(dir / "missing.jsonl")->empty());
}

TEST(StoryStateLog, RecordLineAndDecodeErrors) {
    StoryState s{"story-state", "2024-01-01T00:00:00Z", "abc", "", "a <note>"};
    core::JsonWriter w;
    writeStoryState(w, s);
    EXPECT_EQ(w.str(), R"({"type":"story-state","timestamp":"2024-01-01T00:00:00Z","stateHash":"abc","note":"a \u003cnote\u003e"})");
    auto back = DecodeStoryState(w.str());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->note, "a <note>");
    EXPECT_EQ(back->snapshotId, "");

    // The second case shows that member names match without regard to case, while the message uses
    // the declared spelling. In the third the value is no object at all, so the message names the
    // record instead of a member.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"stateHash":7})", "json: cannot unmarshal number 7 into field stateHash of type string"},
        {R"({"SnapshotID":[]})", "json: cannot unmarshal array into field snapshotId of type string"},
        {R"("x")", "json: cannot unmarshal string into field StoryState of type object"},
    };
    for (const auto& [line, want] : bad) {
        auto r = DecodeStoryState(line);
        ASSERT_FALSE(r) << line;
        EXPECT_EQ(r.error().message(), want) << line;
    }
}

TEST(StoryStateLog, ReadFailures) {
    TempDir dir;
    const std::string longLog = dir / "long.jsonl";
    // The second line is over 65 KiB, too long for a reader opened to fail on long lines. The
    // valid record before it does not save the call: the whole read fails and no partial result is
    // returned.
    writeFile(longLog, "{\"type\":\"story-state\",\"stateHash\":\"a\"}\n{\"note\":\"" + std::string(65 * 1024, 'n') + "\"}\n");
    // The directory opens without an error and fails on the first read, hence the "failed to read"
    // prefix for both paths.
    for (const std::string& path : {longLog, dir.path()}) {
        auto hash = LoadPreviousStateHash(path);
        ASSERT_FALSE(hash) << path;
        EXPECT_TRUE(hash.error().message().starts_with("failed to read story-state.jsonl: ")) << hash.error().message();
        auto states = ParseStoryStates(path);
        ASSERT_FALSE(states) << path;
        EXPECT_TRUE(states.error().message().starts_with("failed to read story-state.jsonl: "));
    }
}

TEST(StoryStateLog, SaveAppendsOneRecordPerLine) {
    TempDir dir;
    const std::string path = dir / ".zarno/nested/story-state.jsonl";
    ASSERT_TRUE(SaveStoryStateSnapshot(path, "h1", "", ""));
    ASSERT_TRUE(SaveStoryStateSnapshot(path, "h2", "01SNAP", "before rewrite"));

    const std::string text = readFile(path);
    const auto firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string first = text.substr(0, firstEnd);
    // {"type":"story-state","timestamp":"YYYY-MM-DDTHH:MM:SSZ","stateHash":"h1"}
    EXPECT_TRUE(first.starts_with("{\"type\":\"story-state\",\"timestamp\":\"")) << first;
    EXPECT_TRUE(first.ends_with("Z\",\"stateHash\":\"h1\"}")) << first;
    // Comparing sizes pins the timestamp to 20 characters, whole seconds and a Z, without
    // depending on the current time.
    EXPECT_EQ(first.size(), std::string("{\"type\":\"story-state\",\"timestamp\":\"2024-01-01T00:00:00Z\",\"stateHash\":\"h1\"}").size());
    EXPECT_TRUE(text.ends_with("\",\"stateHash\":\"h2\",\"snapshotId\":\"01SNAP\",\"note\":\"before rewrite\"}\n")) << text;
    EXPECT_EQ(*LoadPreviousStateHash(path), "h2");
    EXPECT_EQ(mode(path), 0644u);
    EXPECT_EQ(mode(dir / ".zarno/nested"), 0755u);

    // A plain file stands where the parent directory should be, so the call fails before it
    // reaches the log.
    writeFile(dir / "file", "x");
    auto st = SaveStoryStateSnapshot(dir / "file/story-state.jsonl", "h", "", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to create parent directory: ")) << st.error().message();

    // Here the parent exists but the log path is itself a directory, so the append fails at
    // opening; reading such a path fails one step later.
    std::filesystem::create_directory(dir / "log-is-dir.jsonl");
    st = SaveStoryStateSnapshot(dir / "log-is-dir.jsonl", "h", "", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to open story-state.jsonl: ")) << st.error().message();
}

TEST(GraphCache, SavesAndLoadsTheWholeGraph) {
    TempDir dir;
    const std::string path = dir / ".zarno/graph-cache.json";
    // Two layers are checked: the call succeeds, and the optional inside it is empty. A missing
    // cache is not an error.
    auto none = LoadPreviousStoryGraph(path);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    const StoryGraph g = sampleStory();
    ASSERT_TRUE(SaveStoryGraphCache(path, g));
    const std::string text = readFile(path);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": \"1.0.0\",\n  \"story\": {\n    \"id\": \"story-1\"")) << text;
    EXPECT_TRUE(text.ends_with("\n}"));
    EXPECT_EQ(mode(path), 0644u);

    auto loaded = LoadPreviousStoryGraph(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    // Encoding the loaded graph again and comparing the texts covers every written member at once.
    // The indent must be 2, as in SaveStoryGraphCache, or the texts would differ.
    core::JsonWriter again(2);
    writeStoryGraph(again, **loaded);
    EXPECT_EQ(again.str(), text);

    // Replacing leaves no temporary files beside the cache.
    ASSERT_TRUE(SaveStoryGraphCache(path, sampleStory(1)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ".zarno"), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ((*LoadPreviousStoryGraph(path))->story.scenes.size(), 1u);

    writeFile(path, "{\"story\":{\"scenes\":[{\"index\":\"one\"}]}}");
    auto bad = LoadPreviousStoryGraph(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to parse story graph cache: json: cannot unmarshal string into field story.scenes.index of type int");

    // The directory passes the existence check, so it is reported as a read failure and not as an
    // absent cache.
    auto dirRead = LoadPreviousStoryGraph(dir / ".zarno");
    ASSERT_FALSE(dirRead);
    EXPECT_TRUE(dirRead.error().message().starts_with("failed to read story graph cache: "));

    writeFile(dir / "plain", "x");
    auto st = SaveStoryGraphCache(dir / "plain/graph-cache.json", g);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to create cache directory: "));
}

TEST(ScopeFromHashDelta, NamesTheChangedEntities) {
    const StoryGraph before = parse(R"({"story":{
        "scenes":[{"id":"s1","slugline":"INT. A","elements":[{"id":"e1","type":"dialogue","text":"hi"}]},
                  {"id":"s2","slugline":"EXT. B","type":"scene"}],
        "characters":[{"id":"c1","name":"ANNA"},{"id":"c2","name":"BEN"}],
        "locations":[{"id":"l1","name":"House"}]}})");
    // Each call changes its own copy, so the cases stay independent and `before` remains the
    // common previous version.
    auto edit = [&](auto&& change) {
        StoryGraph g = before;
        change(g.story);
        return g;
    };
    // One row of the table: the current story and the scope expected against `before`. For the
    // "story" kind the targets are empty.
    struct Case {
        const char* name;
        StoryGraph current;
        std::string kind;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"unchanged", before, "story", {}},
        {"slugline renamed", edit([](Story& s) { s.scenes[1].slugline = "EXT. C"; }), "scene", {"s2"}},
        {"type and title count", edit([](Story& s) { s.scenes[0].title = "t"; s.scenes[1].type = "act"; }), "scene", {"s1", "s2"}},
        {"scene removed", edit([](Story& s) { s.scenes.items.pop_back(); }), "story", {}},
        {"only dialogue edited", edit([](Story& s) { s.scenes[0].elements[0].text = "bye"; }), "story", {}},
        {"new scene beats a renamed character",
         edit([](Story& s) {
             // This rename alone would give the character scope. It is not reported because scenes
             // are compared first and a changed scene ends the search.
             s.characters[0].name = "ANA";
             Scene n;
             n.id = "s3";
             s.scenes.push_back(n);
         }),
         "scene",
         {"s3"}},
        {"character renamed and added",
         edit([](Story& s) {
             s.characters[1].name = "BENJAMIN";
             Character added;
             added.id = "c3";
             s.characters.push_back(added);
         }),
         "character",
         {"c2", "c3"}},
        {"removed character unnoticed", edit([](Story& s) { s.characters.items.pop_back(); }), "story", {}},
        {"location renamed", edit([](Story& s) { s.locations[0].name = "Barn"; }), "location", {"l1"}},
    };
    for (const auto& c : cases) {
        Scope s = ComputeScopeFromHashDelta(c.current, &before);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        EXPECT_EQ(s.targets, c.targets) << c.name;
    }
    EXPECT_EQ(ComputeScopeFromHashDelta(before, nullptr).kind, "story");

    // A later duplicate id in the previous story replaces the earlier one.
    StoryGraph dup = before;
    // The previous story now holds "s1" twice, first as "INT. A" and last as "INT. Z". The last
    // one counts, so the current "INT. A" differs and "s1" is reported; had the first one counted,
    // nothing would have changed and the targets would be empty.
    Scene later = dup.story.scenes[0];
    later.slugline = "INT. Z";
    dup.story.scenes.push_back(later);
    EXPECT_EQ(ComputeScopeFromHashDelta(before, &dup).targets, std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace story
