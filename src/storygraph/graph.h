// The story graph: the story's entities and their relations in an embedded
// SQLite database, `.zarno/story-graph.db` in the project.
//
// Nodes are the story, its scenes, characters and locations (and entities that
// users write themselves); edges are "appears_in" (character -> scene, with
// the character's dialogue count there), "located_at" (scene -> location),
// "follows" (scene -> the scene before it), "part_of" (scene -> story) and
// "relationship" (character -> character, with its kind). Every node and edge
// records its origin: "ingest" for what the story file gives, "user" for what
// was written through Write.
//
// Ingest is idempotent: an unchanged story changes nothing, a changed entity
// is updated in place, and ingested entities that left the story are removed
// with their edges. A user's edit of an ingested entity is kept until the
// story's own version of that entity changes.
//
// Every operation runs in one transaction; the database is in WAL mode with a
// busy timeout, so several processes (the daemon's queries and a running
// ingest) can share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "story/model.h"

struct sqlite3;

namespace storygraph {

struct IngestStats {
    std::int64_t nodesCreated = 0, nodesUpdated = 0, nodesDeleted = 0;
    std::int64_t edgesCreated = 0, edgesUpdated = 0, edgesDeleted = 0;
};

// <project>/.zarno/story-graph.db
std::string DatabasePath(const std::string& projectRoot);

class Graph {
public:
    // Opens (creating when missing) the database and its tables.
    // Errors: "open story graph <path>: <cause>".
    static core::Result<Graph> Open(const std::string& path);
    Graph(Graph&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Graph& operator=(Graph&&) = delete;
    ~Graph();

    core::Result<IngestStats> Ingest(const story::StoryGraph& g);

    // Queries answer canonical JSON text:
    //   entities:      {"count":N,"entities":[{"data":{...},"id","name","type"}...]}
    //   scene:         {"characters":[...],"edges":[...],"location":node|null,"next":id|null,"previous":id|null,"scene":node}
    //   relationships: {"count":N,"relationships":[{"data","id","source","target","type"}...]}
    // An empty `type` means every type. A missing scene is "scene not found: <id>".
    core::Result<std::string> QueryEntities(std::string_view type);
    core::Result<std::string> QueryScene(std::string_view id);
    core::Result<std::string> QueryRelationships(std::string_view type);

    // Writes a new entity of `entityType` from a JSON object; answers its id
    // (the object's "id" when it has one, else a new one). The type
    // "relationship" writes an edge: {"source","target","kind"} between two
    // existing nodes. Errors name what is wrong ("entity already exists: ...").
    core::Result<std::string> Write(std::string_view entityType, std::string_view dataJson);
    // Merges the object's members into the entity's data (a null member removes one).
    core::Status Update(std::string_view entityType, std::string_view id, std::string_view dataJson);
    // Removes the entity and every edge that touches it.
    core::Status Delete(std::string_view entityType, std::string_view id);

    // Node and edge counts (for tests and progress lines).
    core::Result<std::int64_t> Count(std::string_view table);

private:
    explicit Graph(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Not-found errors carry this code (callers map it to their exit status).
inline constexpr std::string_view kNotFound = "storygraph_not_found";
inline constexpr std::string_view kInvalid = "storygraph_invalid";

}  // namespace storygraph
