/*
 * Runs Graph against real database files in temporary directories and checks both its counters and
 * its JSON answers. The first test ingests a generated story, repeats it unchanged, then drops a
 * scene. The second mixes queries with entities and edits made by hand, in an order that matters
 * because later steps read what earlier ones left behind. The last changes stored rows through a
 * separate SQLite connection and reopens the file to see how Graph renders them.
 */
#include "storygraph/graph.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace storygraph {
namespace {

// Only the number of scenes varies, so two calls with the same argument build equal stories, which
// the unchanged re-ingest checks depend on. Scene ids run from s1 to sN in step with index.
story::StoryGraph sample(int scenes) {
    story::StoryGraph g;
    g.story.id = "st";
    g.story.title = "T";
    story::Character a, b;
    a.id = "c1";
    a.name = "Ann";
    b.id = "c2";
    b.name = "Bo";
    a.relationships["c2"] = "sister";
    g.story.characters.push_back(a);
    g.story.characters.push_back(b);
    story::Location pier;
    pier.id = "l1";
    pier.name = "Pier";
    g.story.locations.push_back(pier);
    for (int i = 1; i <= scenes; ++i) {
        story::Scene s;
        s.id = "s" + std::to_string(i);
        s.index = i;
        s.slugline = "EXT. PIER - DAY " + std::to_string(i);
        s.locationId = "l1";
        s.characters = {"c1"};
        story::SceneElement line;
        line.id = "e";
        line.type = "dialogue";
        line.text = "Hi";
        // The speaker c2 is left out of the scene's character list, so both sources of an
        // appearance are covered: being listed and having dialogue.
        line.characterId = "c2";
        line.order = 1;
        s.elements.push_back(line);
        g.story.scenes.push_back(s);
    }
    return g;
}

TEST(Graph, IngestIsIdempotentAndFollowsTheStory) {
    testsupport::TempDir dir;
    auto db = Graph::Open(dir / ".zarno/story-graph.db");
    ASSERT_TRUE(db) << db.error().message();
    auto first = db->Ingest(sample(3));
    ASSERT_TRUE(first);
    // story + 3 scenes + 2 characters + 1 location; part_of x3, located_at x3, follows x2,
    // appears_in x6 (listed c1 and speaker c2 in each scene), relationship x1.
    EXPECT_EQ(first->nodesCreated, 7);
    EXPECT_EQ(first->edgesCreated, 15);
    auto again = db->Ingest(sample(3));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->nodesCreated + again->nodesUpdated + again->nodesDeleted, 0);
    EXPECT_EQ(again->edgesCreated + again->edgesUpdated + again->edgesDeleted, 0);

    // A scene leaves: it goes with its edges; the story node's counts change.
    auto fewer = db->Ingest(sample(2));
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->nodesDeleted, 1);
    EXPECT_EQ(fewer->nodesUpdated, 1);
    // Scene s3 takes five edges with it: one part_of, one located_at, its follows edge to s2, and
    // two appears_in.
    EXPECT_EQ(fewer->edgesDeleted, 5);
    EXPECT_EQ(*db->Count("nodes"), 6);
}

TEST(Graph, QueriesAndUserEntities) {
    testsupport::TempDir dir;
    auto db = Graph::Open(dir / "g.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Ingest(sample(2)));

    auto scene = nlohmann::json::parse(*db->QueryScene("s2"));
    EXPECT_EQ(scene["scene"]["id"], "s2");
    EXPECT_EQ(scene["location"]["name"], "Pier");
    // With two scenes, s2 is the last, so it has a previous scene and a null next.
    EXPECT_EQ(scene["previous"], "s1");
    EXPECT_TRUE(scene["next"].is_null());
    EXPECT_EQ(scene["characters"].size(), 2u);
    EXPECT_TRUE(db->QueryScene("nope").error().is(kNotFound));

    auto chars = nlohmann::json::parse(*db->QueryEntities("character"));
    EXPECT_EQ(chars["count"], 2);
    // The relationship is kept in the character's own data as well as being an edge.
    EXPECT_EQ(chars["entities"][0]["data"]["relationships"]["c2"], "sister");

    auto id = db->Write("theme", R"({"name":"Loss","weight":2})");
    ASSERT_TRUE(id) << id.error().message();
    // The object has no "id", so a new one is made that starts with the entity type.
    EXPECT_TRUE(id->starts_with("theme-"));
    ASSERT_TRUE(db->Write("relationship", R"({"source":"c2","target":"c1","kind":"rival"})"));
    EXPECT_TRUE(db->Write("relationship", R"({"source":"c2","target":"ghost"})").error().is(kNotFound));
    EXPECT_TRUE(db->Write("Bad Type", "{}").error().is(kInvalid));
    // The text is valid JSON, but an array cannot serve as an entity's data.
    EXPECT_TRUE(db->Write("theme", "[1]").error().is(kInvalid));

    // A user's edit of an ingested entity survives a re-ingest of the unchanged story.
    ASSERT_TRUE(db->Update("character", "c1", R"({"bio":"Keeper","importance":null})"));
    ASSERT_TRUE(db->Ingest(sample(2)));
    auto ann = nlohmann::json::parse(*db->QueryEntities("character"))["entities"][0]["data"];
    EXPECT_EQ(ann["bio"], "Keeper");
    EXPECT_TRUE(db->Update("character", "zz", "{}").error().is(kNotFound));

    ASSERT_TRUE(db->Delete("character", "c2"));
    auto rels = nlohmann::json::parse(*db->QueryRelationships(""));
    // An empty type returns edges of every type, so this covers c2's appearances as well as
    // relationships in both directions.
    for (const auto& r : rels["relationships"]) {
        EXPECT_NE(r["source"], "c2");
        EXPECT_NE(r["target"], "c2");
    }
    EXPECT_TRUE(db->Delete("character", "c2").error().is(kNotFound));
}

// Stored data is text anyone with the database file can change: the answers
// parse it and write it again, so a planted value cannot add entities or
// members, and text that is not JSON comes back as a string.
TEST(Graph, StoredDataIsReencodedNotSpliced) {
    testsupport::TempDir dir;
    const std::string path = dir / "g.db";
    {
        // This Graph is destroyed at the end of the block, before the raw connection opens the
        // same file.
        auto db = Graph::Open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->Ingest(sample(1)));
    }
    const std::pair<const char*, const char*> planted[] = {
        {"c1", R"(1},{"id":"evil","name":"Evil","type":"character","data":{})"},
        {"c2", R"({"bio":"a\u0000b"}  {"x":1})"},
        {"l1", R"( {"name" : "Pier", "n": [1, 2.50, true, null]} )"},
        {"s1", R"({"a":"\u003c"})"},
    };
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    for (const auto& [id, data] : planted) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE nodes SET data=?1 WHERE id=?2", -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_text(st, 1, data, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, id, -1, SQLITE_TRANSIENT);
        // SQLITE_DONE is also returned when no row matches, so the later data checks are what
        // prove the rows changed.
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);

    auto db = Graph::Open(path);
    ASSERT_TRUE(db);
    auto chars = db->QueryEntities("character");
    ASSERT_TRUE(chars);
    auto j = nlohmann::json::parse(*chars);
    EXPECT_EQ(j["count"], 2);
    ASSERT_EQ(j["entities"].size(), 2u);
    EXPECT_EQ(j["entities"][0]["id"], "c1");
    EXPECT_EQ(j["entities"][0]["data"], R"(1},{"id":"evil","name":"Evil","type":"character","data":{})");
    EXPECT_EQ(j["entities"][1]["data"], R"({"bio":"a\u0000b"}  {"x":1})");
    auto all = *db->QueryEntities("");
    // Inside a JSON string the quotes are escaped, so this unescaped sequence could appear only if
    // the planted text had been pasted in raw.
    EXPECT_EQ(all.find("evil\",\"name"), std::string::npos) << all;
    // Valid data comes back canonical, members in their stored order.
    EXPECT_NE(all.find(R"({"data":{"name":"Pier","n":[1,2.5,true,null]},"id":"l1")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"({"data":{"a":"\u003c"},"id":"s1")"), std::string::npos) << all;
    auto scene = db->QueryScene("s1");
    ASSERT_TRUE(scene);
    // Both characters are still listed although neither one's stored data parses.
    EXPECT_EQ(nlohmann::json::parse(*scene)["characters"].size(), 2u);
}

}  // namespace
}  // namespace storygraph
