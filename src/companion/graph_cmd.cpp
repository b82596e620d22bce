// graph ingest|query|write|update|delete over the project's story graph.
#include <chrono>

#include "companion/cli.h"
#include "core/fs.h"
#include "core/json_write.h"
#include "story/model.h"
#include "storygraph/graph.h"

namespace companion {
namespace {

// Carries out one story graph operation per run on one project's database. RunGraph takes the
// first word as the operation and the last positional argument as the project. It hands "ingest"
// to a function that loads the story and opens the database itself; for the other operations it
// opens the database first and then picks the branch. Outside ingest, exitFor turns a failed graph
// operation into the exit code.
constexpr std::string_view kGraphUsage =
    "Usage: zarno-tools graph ingest [--json] <project>\n"
    "       zarno-tools graph query [--json] [--type T] [--id SCENE] [entities|scene|relationships] <project>\n"
    "       zarno-tools graph write [--json] <entityType> <data JSON object> <project>\n"
    "       zarno-tools graph update [--json] --id ID <entityType> <data JSON object> <project>\n"
    "       zarno-tools graph delete [--json] --id ID <entityType> <project>\n";

// An unknown id or invalid data counts as the caller's mistake and gives the usage code; any other
// graph error is reported as an I/O failure.
int exitFor(const core::Error& e) {
    if (e.is(storygraph::kNotFound) || e.is(storygraph::kInvalid)) return kExitUsage;
    return kExitIO;
}

int ingest(const Args& a, const std::string& root) {
    const auto start = std::chrono::steady_clock::now();
    const std::string storyPath = root + "/story/story.json";
    if (!core::isRegularFile(storyPath)) return fail(kExitUsage, "no story at " + storyPath + " (run zarno-tools parser parse first)");
    // The story is parsed before the database is opened, so a missing or unreadable story ends the
    // command with the graph untouched.
    auto g = story::Parse(storyPath);
    if (!g) return fail(kExitUsage, g.error().message());
    auto db = storygraph::Graph::Open(storygraph::DatabasePath(root));
    if (!db) return fail(kExitIO, db.error().message());
    auto stats = db->Ingest(*g);
    if (!stats) return fail(kExitIO, "ingest: " + stats.error().message());
    // The time spans parsing, opening the database and ingesting. A steady clock keeps it right if
    // the system time changes meanwhile.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Progress().info("ingested " + std::to_string(g->story.scenes.size()) + " scenes into " + storygraph::DatabasePath(root));
    if (a.has("json")) {
        core::JsonWriter w;
        w.beginObject();
        w.member("nodesCreated", stats->nodesCreated);
        w.member("edgesCreated", stats->edgesCreated);
        w.member("durationMs", std::int64_t(ms));
        w.member("nodesUpdated", stats->nodesUpdated);
        w.member("nodesDeleted", stats->nodesDeleted);
        w.member("edgesUpdated", stats->edgesUpdated);
        w.member("edgesDeleted", stats->edgesDeleted);
        w.member("storyId", g->story.id);
        w.endObject();
        outJson(w.take() + "\n");
    } else {
        out("nodes: " + std::to_string(stats->nodesCreated) + " created, " + std::to_string(stats->nodesUpdated) +
            " updated, " + std::to_string(stats->nodesDeleted) + " deleted; edges: " + std::to_string(stats->edgesCreated) +
            " created, " + std::to_string(stats->edgesUpdated) + " updated, " + std::to_string(stats->edgesDeleted) +
            " deleted\n");
    }
    return kExitOk;
}

}  // namespace

int RunGraph(const std::vector<std::string>& raw) {
    // Guards raw[0] and the begin() + 1 below, which need at least one argument.
    if (raw.empty()) {
        err(kGraphUsage);
        return kExitUsage;
    }
    const std::string op = raw[0];
    auto a = parseArgs(std::vector<std::string>(raw.begin() + 1, raw.end()), {{"type", "id"}, {"json"}});
    if (!a) return fail(kExitUsage, a.error().message() + "\n" + std::string(kGraphUsage));
    // A reference, so removing the project below leaves just the operation's own operands for the
    // branches.
    auto& pos = a->positional;
    if (pos.empty()) return fail(kExitUsage, "graph " + op + " needs <project>\n" + std::string(kGraphUsage));
    // The project is always the last operand: "query scene --id scene-2 proj" leaves "scene" in
    // pos and takes proj as the root.
    const std::string root = projectRoot(pos.back());
    pos.pop_back();
    // Goes ahead of the directory check because ingest tests for the story file itself, which
    // gives a more useful message.
    if (op == "ingest") return ingest(*a, root);
    // A mistyped project path is reported here, before Open is given a path beneath it.
    if (!core::isDirectory(root)) return fail(kExitUsage, "project not found: " + root);

    auto db = storygraph::Graph::Open(storygraph::DatabasePath(root));
    if (!db) return fail(kExitIO, db.error().message());
    if (op == "query") {
        // With no subcommand, "graph query proj" lists entities.
        const std::string sub = pos.empty() ? "entities" : pos[0];
        // Only a starting value: each accepted subcommand replaces it, and the other paths return
        // before it is read.
        core::Result<std::string> res = core::fail("");
        if (sub == "entities") res = db->QueryEntities(a->get("type"));
        else if (sub == "scene") {
            if (a->get("id").empty()) return fail(kExitUsage, "graph query scene needs --id");
            res = db->QueryScene(a->get("id"));
        } else if (sub == "relationships") res = db->QueryRelationships(a->get("type"));
        else return fail(kExitUsage, "unsupported graph query \"" + sub + "\" (entities, scene, relationships)");
        if (!res) return fail(exitFor(res.error()), res.error().message());
        outJson(*res + "\n");
        return kExitOk;
    }
    if (op == "write") {
        if (pos.size() != 2) return fail(kExitUsage, "graph write needs <entityType> <data>\n" + std::string(kGraphUsage));
        // Write returns the entity's id, which the message below reports.
        auto id = db->Write(pos[0], pos[1]);
        if (!id) return fail(exitFor(id.error()), id.error().message());
        Progress().info("wrote " + pos[0] + " " + *id);
        return kExitOk;
    }
    if (op == "update" || op == "delete") {
        // The exact count also protects the indexing below: update reads pos[0] and pos[1], delete
        // just pos[0].
        const std::size_t want = op == "update" ? 2 : 1;
        if (pos.size() != want || a->get("id").empty())
            return fail(kExitUsage, "graph " + op + " needs --id and " + (want == 2 ? "<entityType> <data>" : "<entityType>") + "\n" + std::string(kGraphUsage));
        auto s = op == "update" ? db->Update(pos[0], a->get("id"), pos[1]) : db->Delete(pos[0], a->get("id"));
        if (!s) return fail(exitFor(s.error()), s.error().message());
        // Adding "d" makes the past tense of both names: "updated" and "deleted".
        Progress().info(op + "d " + pos[0] + " " + a->get("id"));
        return kExitOk;
    }
    // Reached only once the project exists and its database has opened, so an unknown command on a
    // missing project reports the project first.
    return fail(kExitUsage, "unknown graph command \"" + op + "\"\n" + std::string(kGraphUsage));
}

}  // namespace companion
