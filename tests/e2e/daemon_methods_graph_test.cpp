// The parser and story-graph methods over a real socket with the stand-in
// analysis tool: queue jobs (queued, waited, busy), direct tool runs, and
// every error-code row (missing tool, output that is not JSON, a bad query
// subcommand, non-zero exits, of which only the parser query's is an error).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_methods_fixture.h"

namespace {

using namespace methods_test;
using nlohmann::json;

// Builds the exact response line, with keys in alphabetical order, because transcripts are
// compared as text. Both message and details are pasted in raw: a message must already be escaped
// for JSON, and details must be a complete JSON value. Empty details leave the key out altogether.
// For example, err(1, "BUSY", "graph ingest queue is busy") has only code and message inside
// "error".
std::string err(int id, const std::string& code, const std::string& message, const std::string& details = "") {
    return R"({"error":{"code":")" + code + "\"" + (details.empty() ? "" : R"(,"details":)" + details) +
           R"(,"message":")" + message + R"("},"id":)" + std::to_string(id) + R"(,"ok":false,"type":"res","v":1})";
}
// The id given to err or okResponse must equal the row's position, since expectTranscript numbers
// its requests from 1 on every call. The extra text given to projectParams starts with a comma
// because it continues an object that already names the project.
TEST(DaemonMethodsGraph, QueriesAndEntityChanges) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools(), {{"FAKE_ZT_LOG", p.tmp() + "/zt.log"}});
    ASSERT_TRUE(d.client);
    // An unknown subcommand and a known one lacking its parameter get different codes, IO_ERROR
    // and INVALID_PARAMS. The last row writes its params by hand to name another project; masking
    // replaces the daemon's own root, while the requested "/" stays as it is.
    expectTranscript(*d.client, "oru.graph.query",
                     {
                         {projectParams(p, R"(,"subcommand":"bogus")"), err(1, "IO_ERROR", "unsupported graph query subcommand 'bogus'")},
                         {projectParams(p, R"(,"subcommand":"scene")"),
                          err(2, "INVALID_PARAMS", "failed to build graph query command: missing required param 'sceneId' for graph query scene")},
                         {R"({"projectPath":"/"})",
                          err(3, "PROJECT_MISMATCH", "analyze request project does not match daemon project",
                              R"({"daemonProjectPath":"<root>","requestedProjectPath":"/"})")},
                     },
                     p.root());
    // An empty data object is refused just like an absent one, with the same message and details.
    expectTranscript(*d.client, "oru.graph.write",
                     {
                         {projectParams(p, R"(,"entityType":"character","data":{})"), err(1, "INVALID_PARAMS", "param 'data' is required", R"({"param":"data"})")},
                         {projectParams(p, R"(,"entityType":"character")"), err(2, "INVALID_PARAMS", "param 'data' is required", R"({"param":"data"})")},
                         {projectParams(p, R"(,"entityType":"character","data":{"id":"c9","name":"N"})"), okResponse(3, R"({"ok":true})")},
                     },
                     p.root());
    expectTranscript(*d.client, "oru.graph.update",
                     {{projectParams(p, R"(,"entityType":"character","entityId":"c9","data":{"name":"M"})"), okResponse(1, R"({"ok":true})")},
                      {projectParams(p, R"(,"entityType":"character","data":{"name":"M"})"),
                       err(2, "INVALID_PARAMS", "missing required param 'entityId'", R"({"param":"entityId"})")}},
                     p.root());
    expectTranscript(*d.client, "oru.graph.delete", {{projectParams(p, R"(,"entityType":"character","entityId":"c9")"), okResponse(1, R"({"ok":true})")}},
                     p.root());
    // Successful queries answer the tool's own JSON.
    d.client->send(request(1, "oru.graph.query", projectParams(p, R"(,"subcommand":"entities","type":"character")")));
    // The answer's content belongs to the tool, so only its shape is checked rather than the whole
    // line. The comma after the id keeps "id":1 from also matching 10 or 11.
    auto q = d.client->in().nextContaining("\"id\":1,", 10s);
    ASSERT_TRUE(q);
    EXPECT_TRUE(json::parse(*q)["result"].contains("data")) << *q;
    // The two numbers are treated differently: the limit reaches the tool as the string "5", while
    // the negative offset is dropped. The log of the tool's calls, read below, shows both.
    d.client->send(request(2, "oru.parser.query", projectParams(p, R"(,"queryType":"scenes","limit":5,"offset":-1)")));
    auto pq = d.client->in().nextContaining("\"id\":2,", 10s);
    ASSERT_TRUE(pq);
    EXPECT_TRUE(json::parse(*pq)["result"]["scenes"].is_array()) << *pq;
    const std::string calls = readFile(p.tmp() + "/zt.log");
    EXPECT_NE(calls.find(R"("parser","query","--json",)"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("--limit","5")"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(R"("--offset")"), std::string::npos) << calls;
}

// The delay given to the tool keeps the first parse running while the requests after it are sent;
// with a tool that finished at once, the BUSY rows could find an empty queue.
TEST(DaemonMethodsGraph, ParseAndIngestJobs) {
    DaemonProject p;
    writeFile(p.path("text.fountain"), "Title: T\n\nINT. ROOM - DAY\n\nA line.\n");
    SocketDaemon d(p, fakeZarnoTools(), {{"FAKE_ZT_SLEEP_MS", "800"}});
    ASSERT_TRUE(d.client);
    // The ingest requests go over a second connection that subscribes to nothing, so their answers
    // do not mix with the parser events the first client waits for.
    auto other = d.connect(p);
    ASSERT_TRUE(other);
    // Subscribing comes before the first parse, otherwise its "started" event could be sent before
    // anyone listens.
    d.client->send(request(1, "oru.subscribe", R"({"topics":["oru.parser.started","oru.parser.completed"]})"));
    ASSERT_TRUE(d.client->in().nextContaining("\"id\":1,", 5s));
    expectTranscript(*d.client, "oru.parser.parse",
                     {{projectParams(p, R"(,"inputFile":"text.fountain")"), okResponse(1, R"({"queueDepth":1,"queued":true,"trigger":"ipc"})")}},
                     p.root());
    // Waiting for this event makes sure the first job has left the queue. That is why the second
    // parse also reports a queueDepth of 1, not 2.
    ASSERT_TRUE(d.client->in().nextContaining("oru.parser.started", 5s));
    // The first parse runs; a second waits in the queue, so the queue is busy.
    expectTranscript(*d.client, "oru.parser.parse",
                     {
                         {projectParams(p, R"(,"inputFile":"text.fountain","trigger":" save ","allowQueue":true)"),
                          okResponse(1, R"({"queueDepth":1,"queued":true,"trigger":"save"})")},
                         {projectParams(p, R"(,"inputFile":"text.fountain","allowQueue":false)"),
                          err(2, "BUSY", "parse queue is busy", R"({"trigger":"ipc"})")},
                         {projectParams(p), err(3, "INVALID_PARAMS", "missing required param 'inputFile'", R"({"param":"inputFile"})")},
                     },
                     p.root());
    // This must be sent before the parses are awaited below, while they still occupy the queue.
    // Without allowQueue an ingest is then refused, and its error has no details, unlike the
    // parse's.
    expectTranscript(*other, "oru.graph.ingest", {{projectParams(p), err(1, "BUSY", "graph ingest queue is busy")}}, p.root());
    ASSERT_TRUE(d.client->in().nextContaining("oru.parser.completed", 10s));
    auto done = d.client->in().nextContaining("oru.parser.completed", 10s);  // the second parse
    ASSERT_TRUE(done);
    EXPECT_EQ(json::parse(*done)["data"]["exitCode"], 0) << *done;
    // With "wait" the answer arrives after the job and holds its exit code; with "allowQueue"
    // alone it arrives at once and holds the queue depth.
    expectTranscript(*other, "oru.graph.ingest",
                     {{projectParams(p, R"(,"wait":true)"), okResponse(1, R"({"exitCode":0})")}, {projectParams(p, R"(,"allowQueue":true)"), okResponse(2, R"({"queueDepth":1,"queued":true})")}},
                     p.root());
    // The ingest queued just above may still be running, so this parse asks for allowQueue as well
    // as wait. Its answer can therefore take as long as both jobs together.
    expectTranscript(*d.client, "oru.parser.parse",
                     {{projectParams(p, R"(,"inputFile":"text.fountain","wait":true,"allowQueue":true)"),
                       okResponse(1, R"({"canceled":false,"exitCode":0,"projectPath":"<root>","trigger":"ipc"})")}},
                     p.root());
}

// One daemon per behaviour of the tool.
TEST(DaemonMethodsGraph, ToolFailureRows) {
    // All the daemons below share this one project, and so the same socket path, which is why they
    // run one after another.
    DaemonProject p;
    // A bare name is looked up on the search path; not finding it is NOT_FOUND.
    const std::string notFound = "failed to execute command: exec: \\\"zarno-tools-missing\\\": executable file not found in $PATH";
    // Hides the fixture's Row inside this test and adds the method, because one case here mixes
    // several methods.
    struct Row {
        std::string method, params, response;
    };
    // Each case pairs settings with the requests sent to one daemon, and ids restart at 1 in each
    // case. "TOOL" only tells the loop to use a missing program. A write succeeds even when the
    // tool prints something other than JSON, because its answer does not depend on that output,
    // whereas both queries fail with SCHEMA_ERROR.
    const std::vector<std::pair<std::map<std::string, std::string>, std::vector<Row>>> cases = {
        {{{"TOOL", "missing"}},
         {{"oru.parser.query", projectParams(p, R"(,"queryType":"scenes")"), err(1, "NOT_FOUND", notFound)},
          {"oru.graph.query", projectParams(p), err(2, "NOT_FOUND", notFound)},
          {"oru.graph.delete", projectParams(p, R"(,"entityType":"scene","entityId":"s1")"), err(3, "NOT_FOUND", notFound)}}},
        {{{"FAKE_ZT_STDOUT", "not json"}},
         {{"oru.parser.query", projectParams(p, R"(,"queryType":"scenes")"), err(1, "SCHEMA_ERROR", "failed to parse JSON output: byte 1: expected a value, found 'n'")},
          {"oru.graph.query", projectParams(p), err(2, "SCHEMA_ERROR", "failed to parse graph query output: byte 1: expected a value, found 'n'")},
          {"oru.graph.write", projectParams(p, R"(,"entityType":"scene","data":{"id":"s9"})"), okResponse(3, R"({"ok":true})")}}},
        {{{"FAKE_ZT_EXIT", "2"}},
         {{"oru.parser.query", projectParams(p, R"(,"queryType":"scenes")"), err(1, "ENGINE_ERROR", "parser query failed with exit code 2")},
          {"oru.graph.delete", projectParams(p, R"(,"entityType":"scene","entityId":"s1")"), okResponse(2, R"({"ok":true})")}}},
        {{{"FAKE_ZT_EXIT", "1"}, {"FAKE_ZT_STDOUT", ""}},
         {{"oru.graph.delete", projectParams(p, R"(,"entityType":"scene","entityId":"s1")"), okResponse(1, R"({"ok":true})")},
          {"oru.graph.query", projectParams(p, R"(,"subcommand":"relationships")"), okResponse(2, R"({"data":null})")},
          {"oru.parser.query", projectParams(p, R"(,"queryType":"scenes")"), err(3, "ENGINE_ERROR", "parser query failed with exit code 1")}}},
    };
    for (const auto& [env, list] : cases) {
        const bool missing = env.count("TOOL");
        // The table is const, so the marker is removed from a copy and never reaches the daemon's
        // environment.
        std::map<std::string, std::string> e = env;
        e.erase("TOOL");
        SocketDaemon d(p, missing ? "zarno-tools-missing" : fakeZarnoTools(), e);
        ASSERT_TRUE(d.client);
        int id = 0;
        for (const auto& row : list) {
            d.client->send(request(++id, row.method, row.params));
            auto line = d.client->in().nextContaining("\"id\":" + std::to_string(id) + ",", 15s);
            ASSERT_TRUE(line) << row.method;
            EXPECT_EQ(mask(*line, p.root()), row.response) << row.method << " " << row.params;
        }
        // The id 99 lies outside the rows' ids, so this answer cannot be taken for one of theirs.
        // The daemon must have exited before the next round, or the next client could connect to
        // the old one on the shared socket path.
        d.client->send(request(99, "oru.stop"));
        ASSERT_TRUE(d.client->in().nextContaining("\"id\":99,", 5s));
        ASSERT_TRUE(d.process.wait(10s));
    }
}

}  // namespace
