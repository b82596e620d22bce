/*
 * Keeps a story as nodes and edges in an SQLite database and answers queries about it as JSON
 * text. Ingest turns a story into rows, compares their hashes with the stored ones and inserts,
 * updates or deletes until the ingested rows match; rows written through Write have origin 'user'
 * and are not removed merely for being absent from the story. Ingest, Write, Update and Delete
 * each run in one transaction that rolls back on any early return. Queries pass stored data
 * through RowWriter, which parses and rewrites it.
 */
#include "storygraph/graph.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeutil.h"
#include "core/try.h"
#include "core/value.h"
#include "project/paths.h"

namespace storygraph {
namespace {

// SQLite keeps the message of the latest call on the connection, so this must run before another
// call replaces it. A null db means that not even the handle could be allocated.
core::Error dbError(sqlite3* db, std::string_view what) {
    return core::Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement, finalised on destruction.
class Stmt {
public:
    // A failed prepare leaves st_ null, which ok() reports. Only the first statement in sql is
    // compiled, since no tail pointer is asked for.
    Stmt(sqlite3* db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    // Finalising a null statement does nothing, so a failed prepare needs no special case.
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    // Parameters count from 1, so i matches ?1, ?2 and so on. SQLITE_TRANSIENT makes SQLite copy
    // the text at once, which lets callers pass temporaries such as the result of writeMap.
    Stmt& bind(int i, std::string_view s) {
        sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_); }
    // A statement that has been stepped refuses new bindings until it is reset, so this comes
    // before each reuse. Clearing sets the parameters back to NULL.
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    // Columns count from 0, unlike the parameters of bind. The view points into SQLite's memory
    // and ends with the next step, reset or destruction, so callers copy what they keep. NULL
    // reads as empty text.
    std::string_view text(int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
        return p ? std::string_view(p, std::size_t(sqlite3_column_bytes(st_, col))) : std::string_view{};
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
    // Runs to the end; false on an error.
    bool run() {
        // Takes a single step, which is enough for the INSERT, UPDATE and DELETE statements it
        // serves. The reset leaves the statement ready for the next bind, as the loops in Ingest
        // need.
        const int rc = step();
        reset();
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Takes several statements separated by semicolons, as kSchema has.
core::Status exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // The message is memory owned by SQLite's allocator, so it is copied into the error before
        // being freed.
        core::Error e(std::string("sqlite: ") + (msg ? msg : "error"));
        sqlite3_free(msg);
        return core::fail(e);
    }
    return {};
}

// One transaction: committed by commit(), rolled back when left otherwise.
class Tx {
public:
    // Opening is left to begin() because it can fail. Callers declare the Tx before their
    // statements, so on an early return the statements are finalised first and the rollback comes
    // last.
    explicit Tx(sqlite3* db) : db_(db) {}
    core::Status begin() {
        // IMMEDIATE takes the write lock at the start instead of at the first write. What Write
        // and Update read before writing therefore cannot be changed by another connection in
        // between.
        auto s = exec(db_, "BEGIN IMMEDIATE");
        open_ = s.has_value();
        return s;
    }
    core::Status commit() {
        auto s = exec(db_, "COMMIT");
        // After a failed COMMIT open_ stays true, so the destructor still rolls back.
        if (s) open_ = false;
        return s;
    }
    ~Tx() {
        // A destructor has no way to report a failure, so the status is dropped.
        if (open_) (void)exec(db_, "ROLLBACK");
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

// Runs at every open, hence IF NOT EXISTS. All node types share one id space. Edges declare no
// foreign keys, so the code checks ends and removes touching edges itself. A row written without a
// hash gets '', which differs from every value of hashOf.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS nodes(
  id TEXT PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL, hash TEXT NOT NULL DEFAULT '', origin TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS nodes_type ON nodes(type);
CREATE TABLE IF NOT EXISTS edges(
  id TEXT PRIMARY KEY, type TEXT NOT NULL, source TEXT NOT NULL, target TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT '{}', hash TEXT NOT NULL DEFAULT '', origin TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS edges_source ON edges(source);
CREATE INDEX IF NOT EXISTS edges_target ON edges(target);
CREATE INDEX IF NOT EXISTS edges_type ON edges(type);
)sql";

// One type for both tables: node rows leave source and target empty, edge rows leave name empty.
struct Row {
    std::string id, type, name, data;  // nodes
    std::string source, target;        // edges
};

// Change detection only (never security): two 64-bit FNV-1a passes with different seeds.
std::string hashOf(std::string_view data) {
    std::uint64_t a = 1469598103934665603ULL, b = 0x9e3779b97f4a7c15ULL;
    for (unsigned char c : data) {
        a = (a ^ c) * 1099511628211ULL;
        b = (b ^ c) * 0x100000001b3ULL + 0x632be59bd9b4e019ULL;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(32, '0');
    // Writes the lowest four bits first, from right to left: a value ending in 0x4f puts 'f' at
    // position 15 and '4' at 14. The first pass fills positions 0 to 15, the second 16 to 31.
    for (int i = 15; i >= 0; --i, a >>= 4) out[std::size_t(i)] = kDigits[a & 15];
    for (int i = 31; i >= 16; --i, b >>= 4) out[std::size_t(i)] = kDigits[b & 15];
    return out;
}

template <typename F>
std::string compact(F&& write) {
    core::JsonWriter w;
    write(w);
    return w.take();
}

// The rows the story gives, in a stable order.
void storyRows(const story::StoryGraph& g, std::vector<Row>& nodes, std::vector<Row>& edges) {
    const auto& st = g.story;
    // A story without an id is stored under "story", so the part_of edges still have a target to
    // name.
    const std::string storyId = st.id.empty() ? "story" : st.id;
    // Rows are added as story, scenes, characters, locations. The order matters when two entities
    // share an id, because Ingest keeps the first.
    nodes.push_back({storyId, "story", st.title, compact([&](core::JsonWriter& w) {
                         w.beginObject();
                         w.member("characterCount", std::int64_t(st.characters.size()));
                         w.member("id", storyId);
                         w.member("locationCount", std::int64_t(st.locations.size()));
                         w.member("sceneCount", std::int64_t(st.scenes.size()));
                         w.member("title", st.title);
                         w.endObject();
                     }), {}, {}});
    // Holds the ids of characters and locations. References from scenes and relationships to ids
    // outside this set give no edge.
    std::unordered_set<std::string> known;
    for (const auto& c : st.characters) known.insert(c.id);
    for (const auto& l : st.locations) known.insert(l.id);
    // Points at the id of the last scene that was not skipped, inside g, which does not change
    // here. With scenes s1, one without id, and s3, the edge is follows:s3:s1.
    const std::string* prev = nullptr;
    for (const auto& s : st.scenes) {
        if (s.id.empty()) continue;
        // g is const, so a copy is made to empty the elements and text before writing. The node's
        // data thus does without the script body.
        story::Scene head = s;
        head.elements.clear();
        head.text.clear();
        nodes.push_back({s.id, "scene", s.DisplayTitle(), compact([&](core::JsonWriter& w) { story::writeScene(w, head); }), {}, {}});
        // Edge ids are built from the type and both ends. The same relation gets the same id at
        // every ingest, which is how stored rows are found again.
        edges.push_back({"part_of:" + s.id + ":" + storyId, "part_of", "", "{}", s.id, storyId});
        if (!s.locationId.empty() && known.count(s.locationId))
            edges.push_back({"located_at:" + s.id + ":" + s.locationId, "located_at", "", "{}", s.id, s.locationId});
        if (prev) edges.push_back({"follows:" + s.id + ":" + *prev, "follows", "", "{}", s.id, *prev});
        prev = &s.id;
        // Characters present: listed ones and every speaker, with their dialogue count.
        std::vector<std::string> order;
        // Serves both as the set of ids already seen and as the dialogue counter. The separate
        // order list is needed because an unordered_map has no stable order, while rows should
        // come out alike each time.
        std::unordered_map<std::string, std::int64_t> lines;
        for (const auto& c : s.characters)
            if (lines.emplace(c, 0).second) order.push_back(c);
        // Example: with listed characters [c1] and elements dialogue by c2, dialogue by c1 and
        // action by c2, order becomes c1, c2 and each has 1 line. The action makes c2 present but
        // is not counted.
        for (const auto& e : s.elements) {
            if (e.characterId.empty()) continue;
            if (lines.emplace(e.characterId, 0).second) order.push_back(e.characterId);
            if (e.type == "dialogue") lines[e.characterId]++;
        }
        for (const auto& c : order) {
            if (!known.count(c)) continue;
            edges.push_back({"appears_in:" + c + ":" + s.id, "appears_in", "",
                             compact([&](core::JsonWriter& w) {
                                 w.beginObject();
                                 w.member("dialogueLines", lines[c]);
                                 w.endObject();
                             }),
                             c, s.id});
        }
    }
    for (const auto& c : st.characters) {
        if (c.id.empty()) continue;
        nodes.push_back({c.id, "character", c.name, compact([&](core::JsonWriter& w) { story::writeCharacter(w, c); }), {}, {}});
        // Relationships are directed: c1 naming c2 and c2 naming c1 give two edges,
        // relationship:c1:c2 and relationship:c2:c1.
        for (const auto& [other, kind] : c.relationships) {
            if (!known.count(other)) continue;
            edges.push_back({"relationship:" + c.id + ":" + other, "relationship", "",
                             compact([&](core::JsonWriter& w) {
                                 w.beginObject();
                                 w.member("kind", kind);
                                 w.endObject();
                             }),
                             c.id, other});
        }
    }
    for (const auto& l : st.locations)
        if (!l.id.empty())
            nodes.push_back({l.id, "location", l.name, compact([&](core::JsonWriter& w) { story::writeLocation(w, l); }), {}, {}});
}

// Accepts 1 to 64 characters starting with a lower-case letter: "plot-point_2" passes, while
// "Scene", "2nd" and "" do not. The empty check comes first because t[0] is read after it.
bool validType(std::string_view t) {
    if (t.empty() || t.size() > 64 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
    for (char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

// Both failures carry kInvalid. The map is returned as a copy because the parsed value it belongs
// to ends with this function.
core::Result<core::Map> parseObject(std::string_view json) {
    auto v = core::json::parseValue(json);
    if (!v) return core::fail(core::Error("invalid entity data: " + v.error().message(), kInvalid));
    const core::Map* m = v->asMap();
    if (!m) return core::fail(core::Error("invalid entity data: not a JSON object", kInvalid));
    return *m;
}

std::string writeMap(const core::Map& m) {
    core::JsonWriter w;
    core::WriteMap(w, m);
    return w.take();
}

// A missing member and one that is not a string both give "". With {"id":7}, Write therefore acts
// as if no id had been given.
std::string stringMember(const core::Map& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return {};
    const std::string* s = it->second.asString();
    return s ? *s : std::string();
}

// Decides which table an operation touches. Both names mean the edges table, and any other type,
// even "follows", is looked up among the nodes.
bool isEdgeType(std::string_view t) { return t == "relationship" || t == "edge"; }

// Writes a parsed value again in canonical form, object members in their
// stored order. (The get(out) forms copy the handles out of simdjson's result
// objects; they cannot fail for the type just read.)
void rewrite(core::JsonWriter& w, simdjson::dom::element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: {
            simdjson::dom::array arr;
            if (e.get(arr) != simdjson::SUCCESS) return w.null();
            // Calls itself for nested values, so arrays and objects are rebuilt member by member
            // and no stored byte is copied through unparsed.
            w.beginArray();
            for (simdjson::dom::element x : arr) rewrite(w, x);
            w.endArray();
            break;
        }
        case T::OBJECT: {
            simdjson::dom::object obj;
            if (e.get(obj) != simdjson::SUCCESS) return w.null();
            w.beginObject();
            for (simdjson::dom::key_value_pair field : obj) {
                w.key(field.key);
                rewrite(w, field.value);
            }
            w.endObject();
            break;
        }
        case T::INT64: {
            std::int64_t i = 0;
            if (e.get(i) != simdjson::SUCCESS) return w.null();
            w.integer(i);
            break;
        }
        // simdjson uses this type for integers too large for a signed 64-bit value, such as
        // 18446744073709551615. Reading them as a double would lose digits.
        case T::UINT64: {
            std::uint64_t u = 0;
            if (e.get(u) != simdjson::SUCCESS) return w.null();
            w.unsignedInteger(u);
            break;
        }
        case T::DOUBLE: {
            double d = 0;
            if (e.get(d) != simdjson::SUCCESS) return w.null();
            w.number(d);
            break;
        }
        case T::STRING: {
            std::string_view s;
            if (e.get(s) != simdjson::SUCCESS) return w.null();
            w.string(s);
            break;
        }
        case T::BOOL: {
            bool b = false;
            if (e.get(b) != simdjson::SUCCESS) return w.null();
            w.boolean(b);
            break;
        }
        case T::NULL_VALUE: w.null(); break;
    }
}

// Writes the answers of the queries. The data columns are text that anyone with
// the database file can change, so a stored value is never copied into an
// answer as it is (a planted `1},{"id":"evil"` would add an entity): it is
// parsed and written again. Stored text that is not exactly one JSON value is
// answered as a JSON string holding that text.
class RowWriter {
public:
    // Reads columns by position, so each SELECT passed here must list id, type, name, data in that
    // order. The text views stay valid because the statement is not stepped meanwhile.
    void node(core::JsonWriter& w, Stmt& st) {
        w.beginObject();
        w.key("data");
        data(w, st.text(3));
        w.member("id", st.text(0));
        w.member("name", st.text(2));
        w.member("type", st.text(1));
        w.endObject();
    }
    // Expects the columns id, type, source, target, data in that order.
    void edge(core::JsonWriter& w, Stmt& st) {
        w.beginObject();
        w.key("data");
        data(w, st.text(4));
        w.member("id", st.text(0));
        w.member("source", st.text(2));
        w.member("target", st.text(3));
        w.member("type", st.text(1));
        w.endObject();
    }

private:
    void data(core::JsonWriter& w, std::string_view stored) {
        // The parsed value refers to memory of the parser, so it is written out before the next
        // row is parsed. Keeping one parser for all rows lets its buffers be reused.
        auto value = parser_.parse(stored);
        if (value) rewrite(w, *value);
        else w.string(stored);
    }
    core::json::Parser parser_;
};

}  // namespace

std::string DatabasePath(const std::string& projectRoot) { return project::Paths(projectRoot).storyGraphDB(); }

core::Result<Graph> Graph::Open(const std::string& path) {
    // Creates the parent directory if the path names one: "/a/b/graph.db" makes "/a/b". "graph.db"
    // has no slash and "/graph.db" only the root, so both skip this.
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (auto s = core::makeDirs(path.substr(0, slash)); !s) return core::fail(core::wrapf(s.error(), "open story graph {}", path));
    sqlite3* db = nullptr;
    // NOFOLLOW refuses a path that is a symbolic link. NOMUTEX leaves out SQLite's own locking of
    // the connection, so one Graph must not be used by two threads at once.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        auto e = dbError(db, "open story graph " + path);
        // SQLite usually hands back a handle even when opening fails. Its message is read first,
        // then it is closed; closing null does nothing.
        sqlite3_close(db);
        return core::fail(e);
    }
    // From here the Graph owns the connection, so the early returns below close it through the
    // destructor.
    Graph g(db);
    // Waits up to 10 seconds for a lock held by another connection. It is set first because the
    // statements below may already need locks.
    sqlite3_busy_timeout(db, 10000);
    // In WAL mode readers can go on while another connection writes.
    if (auto s = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !s)
        return core::fail(core::wrapf(s.error(), "open story graph {}", path));
    if (auto s = exec(db, kSchema); !s) return core::fail(core::wrapf(s.error(), "open story graph {}", path));
    return g;
}

Graph::~Graph() {
    if (db_) sqlite3_close(db_);
}

core::Result<IngestStats> Graph::Ingest(const story::StoryGraph& g) {
    std::vector<Row> nodes, edges;
    // The rows are built before the transaction starts, so the write lock is not held during that
    // work.
    storyRows(g, nodes, edges);
    IngestStats stats;
    Tx tx(db_);
    TRY(tx.begin());
    const std::string now = core::formatRfc3339Nano(core::now());

    // Each row is first inserted; if its id is taken, it is updated only when the hash differs.
    // That separates created, updated and unchanged rows. A user row has the hash '', so when the
    // story brings the same id, the update takes it over and sets its origin to 'ingest'.
    Stmt insNode(db_, "INSERT INTO nodes(id,type,name,data,hash,origin,updated_at) VALUES(?1,?2,?3,?4,?5,'ingest',?6) ON CONFLICT(id) DO NOTHING");
    Stmt updNode(db_, "UPDATE nodes SET type=?2,name=?3,data=?4,hash=?5,origin='ingest',updated_at=?6 WHERE id=?1 AND hash<>?5");
    Stmt insEdge(db_, "INSERT INTO edges(id,type,source,target,data,hash,origin,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'ingest',?7) ON CONFLICT(id) DO NOTHING");
    Stmt updEdge(db_, "UPDATE edges SET type=?2,source=?3,target=?4,data=?5,hash=?6,origin='ingest',updated_at=?7 WHERE id=?1 AND hash<>?6");
    if (!insNode.ok() || !updNode.ok() || !insEdge.ok() || !updEdge.ok()) return core::fail(dbError(db_, "prepare ingest"));

    // These sets drop duplicates now and later tell which stored rows the story no longer has.
    std::unordered_set<std::string> nodeIds, edgeIds;
    for (const auto& n : nodes) {
        if (!nodeIds.insert(n.id).second) continue;  // a duplicate id keeps its first entity
        // The separator keeps field borders in the hash: without it, type "a" with name "bc" and
        // type "ab" with name "c" would give the same input.
        const std::string h = hashOf(n.type + '\x1f' + n.name + '\x1f' + n.data);
        insNode.bind(1, n.id).bind(2, n.type).bind(3, n.name).bind(4, n.data).bind(5, h).bind(6, now);
        if (!insNode.run()) return core::fail(dbError(db_, "ingest node " + n.id));
        // The count belongs to the latest write, so it is read before the next one runs. 1 means a
        // new row, 0 that the id was already there.
        if (sqlite3_changes(db_) > 0) {
            stats.nodesCreated++;
            continue;
        }
        updNode.bind(1, n.id).bind(2, n.type).bind(3, n.name).bind(4, n.data).bind(5, h).bind(6, now);
        if (!updNode.run()) return core::fail(dbError(db_, "ingest node " + n.id));
        // Adds 0 when the hashes matched, so an unchanged story reports no updates and keeps its
        // updated_at values.
        stats.nodesUpdated += sqlite3_changes(db_);
    }
    for (const auto& e : edges) {
        // Edge ids can repeat, for instance when two scenes share an id.
        if (!edgeIds.insert(e.id).second) continue;
        const std::string h = hashOf(e.type + '\x1f' + e.source + '\x1f' + e.target + '\x1f' + e.data);
        insEdge.bind(1, e.id).bind(2, e.type).bind(3, e.source).bind(4, e.target).bind(5, e.data).bind(6, h).bind(7, now);
        if (!insEdge.run()) return core::fail(dbError(db_, "ingest edge " + e.id));
        if (sqlite3_changes(db_) > 0) {
            stats.edgesCreated++;
            continue;
        }
        updEdge.bind(1, e.id).bind(2, e.type).bind(3, e.source).bind(4, e.target).bind(5, e.data).bind(6, h).bind(7, now);
        if (!updEdge.run()) return core::fail(dbError(db_, "ingest edge " + e.id));
        stats.edgesUpdated += sqlite3_changes(db_);
    }

    // Ingested entities the story no longer has go, with every edge touching them.
    std::vector<std::string> goneNodes, goneEdges;
    {
        // The ids are collected first and deleted afterwards, so no table changes while it is
        // being read. Rows of origin 'user' are not selected.
        Stmt sel(db_, "SELECT id FROM nodes WHERE origin='ingest'");
        while (sel.step() == SQLITE_ROW)
            if (!nodeIds.count(std::string(sel.text(0)))) goneNodes.emplace_back(sel.text(0));
        Stmt selE(db_, "SELECT id FROM edges WHERE origin='ingest'");
        while (selE.step() == SQLITE_ROW)
            if (!edgeIds.count(std::string(selE.text(0)))) goneEdges.emplace_back(selE.text(0));
    }
    Stmt delNode(db_, "DELETE FROM nodes WHERE id=?1");
    Stmt delTouching(db_, "DELETE FROM edges WHERE source=?1 OR target=?1");
    Stmt delEdge(db_, "DELETE FROM edges WHERE id=?1");
    // Edges the story lost go before the nodes. An edge already removed here is not met again by
    // delTouching, so edgesDeleted counts it once.
    for (const auto& id : goneEdges) {
        delEdge.bind(1, id);
        if (!delEdge.run()) return core::fail(dbError(db_, "ingest"));
        stats.edgesDeleted += sqlite3_changes(db_);
    }
    for (const auto& id : goneNodes) {
        // Also takes edges written by users, since they would otherwise point at a node that is
        // gone.
        delTouching.bind(1, id);
        if (!delTouching.run()) return core::fail(dbError(db_, "ingest"));
        stats.edgesDeleted += sqlite3_changes(db_);
        delNode.bind(1, id);
        if (!delNode.run()) return core::fail(dbError(db_, "ingest"));
        stats.nodesDeleted += sqlite3_changes(db_);
    }
    TRY(tx.commit());
    return stats;
}

core::Result<std::string> Graph::QueryEntities(std::string_view type) {
    // An empty type selects every node, grouped by type. Within a type, rowid gives the order of
    // insertion.
    Stmt st(db_, type.empty() ? "SELECT id,type,name,data FROM nodes ORDER BY type, rowid"
                              : "SELECT id,type,name,data FROM nodes WHERE type=?1 ORDER BY rowid");
    if (!st.ok()) return core::fail(dbError(db_, "query entities"));
    if (!type.empty()) st.bind(1, type);
    RowWriter rows;
    core::JsonWriter w;
    std::int64_t n = 0;
    w.beginObject();
    w.key("entities");
    w.beginArray();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        rows.node(w, st);
        ++n;
    }
    // The loop ends on any code other than SQLITE_ROW, so this tells the end of the rows from an
    // error. A partial list is never returned as an answer.
    if (rc != SQLITE_DONE) return core::fail(dbError(db_, "query entities"));
    w.endArray();
    w.endObject();
    std::string body = w.take();
    // The count is known only after the loop but stands first, so it is joined on in front and
    // substr(1) drops the old brace: {"entities":[]} becomes {"count":0,"entities":[]}.
    return "{\"count\":" + std::to_string(n) + "," + body.substr(1);
}

core::Result<std::string> Graph::QueryScene(std::string_view id) {
    // This statement looks up any node by id and is used again below for the characters, the
    // location and the scene itself.
    Stmt node(db_, "SELECT id,type,name,data FROM nodes WHERE id=?1");
    Stmt out(db_, "SELECT id,type,source,target,data FROM edges WHERE source=?1 ORDER BY rowid");
    Stmt in(db_, "SELECT id,type,source,target,data FROM edges WHERE target=?1 ORDER BY rowid");
    if (!node.ok() || !out.ok() || !in.ok()) return core::fail(dbError(db_, "query scene"));
    node.bind(1, id);
    if (node.step() != SQLITE_ROW || node.text(1) != "scene")
        return core::fail(core::Error("scene not found: " + std::string(id), kNotFound));

    RowWriter rows;
    std::string location, previous, next;
    std::vector<std::string> characters;
    // The edges get their own writer because "characters" comes before them in the answer, while
    // the character ids are learned only by reading the edges.
    core::JsonWriter edgesW;
    edgesW.beginArray();
    out.bind(1, id);
    while (out.step() == SQLITE_ROW) {
        rows.edge(edgesW, out);
        // A follows edge runs from the later scene to the earlier one. With s1, s2, s3 and a query
        // for s2, outgoing follows:s2:s1 gives previous s1 and incoming follows:s3:s2 gives next
        // s3. Should several edges match, the last one read wins.
        if (out.text(1) == "located_at") location = out.text(3);
        if (out.text(1) == "follows") previous = out.text(3);
    }
    in.bind(1, id);
    while (in.step() == SQLITE_ROW) {
        rows.edge(edgesW, in);
        if (in.text(1) == "appears_in") characters.emplace_back(in.text(2));
        if (in.text(1) == "follows") next = in.text(2);
    }
    edgesW.endArray();

    core::JsonWriter w;
    w.beginObject();
    w.key("characters");
    w.beginArray();
    // A character whose node is not found is left out of the list, though its edge still appears
    // under "edges".
    for (const auto& c : characters) {
        node.reset();
        node.bind(1, c);
        if (node.step() == SQLITE_ROW) rows.node(w, node);
    }
    w.endArray();
    w.key("edges");
    // This text was built by a JsonWriter through RowWriter, so it can go in as it is.
    w.raw(edgesW.str());
    w.key("location");
    node.reset();
    node.bind(1, location);
    // A scene without a location, or with one whose node is not found, answers null.
    if (!location.empty() && node.step() == SQLITE_ROW) rows.node(w, node);
    else w.null();
    w.key("next");
    if (next.empty()) w.null();
    else w.string(next);
    w.key("previous");
    if (previous.empty()) w.null();
    else w.string(previous);
    w.key("scene");
    // The statement has served other ids since the first check, so the scene's row has to be read
    // again.
    node.reset();
    node.bind(1, id);
    node.step();
    rows.node(w, node);
    w.endObject();
    return w.take();
}

core::Result<std::string> Graph::QueryRelationships(std::string_view type) {
    // The filter is the stored edge type, so "follows" or "appears_in" work here as well as
    // "relationship". An empty type returns all edges.
    Stmt st(db_, type.empty() ? "SELECT id,type,source,target,data FROM edges ORDER BY type, rowid"
                              : "SELECT id,type,source,target,data FROM edges WHERE type=?1 ORDER BY rowid");
    if (!st.ok()) return core::fail(dbError(db_, "query relationships"));
    if (!type.empty()) st.bind(1, type);
    RowWriter rows;
    core::JsonWriter w;
    std::int64_t n = 0;
    w.beginObject();
    w.key("relationships");
    w.beginArray();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        rows.edge(w, st);
        ++n;
    }
    if (rc != SQLITE_DONE) return core::fail(dbError(db_, "query relationships"));
    w.endArray();
    w.endObject();
    std::string body = w.take();
    // Puts the count in front in the same way as QueryEntities.
    return "{\"count\":" + std::to_string(n) + "," + body.substr(1);
}

core::Result<std::string> Graph::Write(std::string_view entityType, std::string_view dataJson) {
    if (!validType(entityType))
        return core::fail(core::Error("invalid entity type '" + std::string(entityType) + "' (lower-case letters, digits, '-' and '_')", kInvalid));
    // Parsing comes before the transaction, so malformed data is refused without taking the write
    // lock.
    core::Map data = TRY(parseObject(dataJson));
    Tx tx(db_);
    TRY(tx.begin());
    const std::string now = core::formatRfc3339Nano(core::now());
    std::string id = stringMember(data, "id");
    Stmt exists(db_, "SELECT type FROM nodes WHERE id=?1");
    if (isEdgeType(entityType)) {
        const std::string source = stringMember(data, "source"), target = stringMember(data, "target");
        if (source.empty() || target.empty())
            return core::fail(core::Error("invalid entity data: a relationship needs \"source\" and \"target\"", kInvalid));
        // Both ends must exist as nodes, because the schema would accept any text. Returning here
        // leaves the Tx open, and its destructor rolls back.
        for (const auto& end : {source, target}) {
            exists.reset();
            exists.bind(1, end);
            if (exists.step() != SQLITE_ROW) return core::fail(core::Error("entity not found: " + end, kNotFound));
        }
        // The same form as the ids storyRows builds, so a relationship already ingested for the
        // same two ends counts as existing.
        if (id.empty()) id = "relationship:" + source + ":" + target;
        Stmt ins(db_, "INSERT INTO edges(id,type,source,target,data,origin,updated_at) VALUES(?1,'relationship',?2,?3,?4,'user',?5) ON CONFLICT(id) DO NOTHING");
        // These members have columns of their own. The data keeps only the rest:
        // {"source":"c1","target":"c2","kind":"ally"} is stored as {"kind":"ally"}.
        core::Map rest = data;
        rest.erase("id");
        rest.erase("source");
        rest.erase("target");
        ins.bind(1, id).bind(2, source).bind(3, target).bind(4, writeMap(rest)).bind(5, now);
        if (!ins.run()) return core::fail(dbError(db_, "write relationship"));
        // DO NOTHING turns a taken id into zero changes, which is reported as an error, so Write
        // never overwrites a row.
        if (sqlite3_changes(db_) == 0) return core::fail(core::Error("entity already exists: relationship " + id, kInvalid));
    } else {
        if (id.empty()) {
            // The new id is the type, a dash and a lower-case ULID. It is also put into data, so
            // the stored JSON and the id column agree.
            id = std::string(entityType) + "-" + core::asciiLower(core::newUlid());
            data["id"] = core::Value(id);
        }
        // The name column falls back to "title" for entities that have no "name", and stays empty
        // when neither is a string.
        std::string name = stringMember(data, "name");
        if (name.empty()) name = stringMember(data, "title");
        Stmt ins(db_, "INSERT INTO nodes(id,type,name,data,origin,updated_at) VALUES(?1,?2,?3,?4,'user',?5) ON CONFLICT(id) DO NOTHING");
        ins.bind(1, id).bind(2, entityType).bind(3, name).bind(4, writeMap(data)).bind(5, now);
        if (!ins.run()) return core::fail(dbError(db_, "write entity"));
        if (sqlite3_changes(db_) == 0) return core::fail(core::Error("entity already exists: " + id, kInvalid));
    }
    TRY(tx.commit());
    return id;
}

core::Status Graph::Update(std::string_view entityType, std::string_view id, std::string_view dataJson) {
    const core::Map patch = TRY(parseObject(dataJson));
    Tx tx(db_);
    TRY(tx.begin());
    // Edges are found by id alone, nodes by id and type. The edge statement has no ?2, which is
    // why the type is bound only for nodes.
    const bool edge = isEdgeType(entityType);
    Stmt sel(db_, edge ? "SELECT data FROM edges WHERE id=?1" : "SELECT data FROM nodes WHERE id=?1 AND type=?2");
    sel.bind(1, id);
    if (!edge) sel.bind(2, entityType);
    if (sel.step() != SQLITE_ROW)
        return core::fail(core::Error("entity not found: " + std::string(entityType) + " " + std::string(id), kNotFound));
    auto current = parseObject(sel.text(0));
    // If the stored text is not a JSON object, merging starts from an empty map and the patch
    // alone becomes the data.
    core::Map merged = current ? *current : core::Map{};
    // Merges the top level only: {"name":"Ann","age":3} with the patch {"age":null,"bio":"x"}
    // gives {"name":"Ann","bio":"x"}. Null removes a member, and a nested object is replaced
    // whole.
    for (const auto& [k, v] : patch) {
        if (k == "id") continue;  // an entity keeps its id
        if (v.isNull()) merged.erase(k);
        else merged[k] = v;
    }
    const std::string now = core::formatRfc3339Nano(core::now());
    if (edge) {
        // The hash and origin stay as they were, here and for nodes. An edit to an ingested row
        // therefore survives further ingests while the story's own version is unchanged, and is
        // replaced once that version changes.
        Stmt upd(db_, "UPDATE edges SET data=?2, updated_at=?3 WHERE id=?1");
        upd.bind(1, id).bind(2, writeMap(merged)).bind(3, now);
        if (!upd.run()) return core::fail(dbError(db_, "update relationship"));
    } else {
        // The name is worked out again from the merged data, so the column follows the edit.
        // Scenes may carry only a "slugline", which is tried last.
        std::string name = stringMember(merged, "name");
        if (name.empty()) name = stringMember(merged, "title");
        if (name.empty()) name = stringMember(merged, "slugline");
        Stmt upd(db_, "UPDATE nodes SET data=?2, name=?3, updated_at=?4 WHERE id=?1");
        upd.bind(1, id).bind(2, writeMap(merged)).bind(3, name).bind(4, now);
        if (!upd.run()) return core::fail(dbError(db_, "update entity"));
    }
    return tx.commit();
}

core::Status Graph::Delete(std::string_view entityType, std::string_view id) {
    Tx tx(db_);
    TRY(tx.begin());
    if (isEdgeType(entityType)) {
        Stmt del(db_, "DELETE FROM edges WHERE id=?1");
        del.bind(1, id);
        if (!del.run()) return core::fail(dbError(db_, "delete relationship"));
        // Nothing was deleted, so the id is unknown; the early return ends the transaction through
        // the Tx destructor.
        if (sqlite3_changes(db_) == 0)
            return core::fail(core::Error("entity not found: relationship " + std::string(id), kNotFound));
    } else {
        // Both id and type must match, so naming the wrong type deletes nothing and is reported as
        // not found.
        Stmt del(db_, "DELETE FROM nodes WHERE id=?1 AND type=?2");
        del.bind(1, id).bind(2, entityType);
        if (!del.run()) return core::fail(dbError(db_, "delete entity"));
        if (sqlite3_changes(db_) == 0)
            return core::fail(core::Error("entity not found: " + std::string(entityType) + " " + std::string(id), kNotFound));
        // Runs only after the node was found and deleted, so a failed lookup leaves its edges
        // alone. Both deletes share the transaction and take effect together.
        Stmt delE(db_, "DELETE FROM edges WHERE source=?1 OR target=?1");
        delE.bind(1, id);
        if (!delE.run()) return core::fail(dbError(db_, "delete entity"));
    }
    return tx.commit();
}

core::Result<std::int64_t> Graph::Count(std::string_view table) {
    // The name only selects between two fixed statements and is never put into SQL. Any value
    // other than "edges" counts the nodes.
    Stmt st(db_, table == "edges" ? "SELECT count(*) FROM edges" : "SELECT count(*) FROM nodes");
    if (st.step() != SQLITE_ROW) return core::fail(dbError(db_, "count"));
    return st.integer(0);
}

}  // namespace storygraph
