// "oru.analyze" and the workflow methods over a real socket: the project
// check, the deterministic analysis against the `analyze` command, run events,
// background and simultaneous runs, and the session methods.
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_methods_fixture.h"

namespace {

using namespace methods_test;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kExampleStory = std::string(ZARNO_SOURCE_DIR) + "/examples/harbour-lights/story/story.json";

// The content of every detected signal in a log (identifiers and times left out).
std::multiset<std::string> detectedSignals(const std::string& logPath) {
    // A multiset ignores the order of the log but keeps duplicates, so a signal reported twice by
    // one run and once by the other makes the comparison fail.
    std::multiset<std::string> out;
    std::istringstream in(readFile(logPath));
    for (std::string line; std::getline(in, line);) {
        auto r = json::parse(line);
        if (r["eventType"] != "detected") continue;
        auto s = r["signal"];
        // Each part is dumped as JSON, quotes included, so neighbouring fields cannot run
        // together: "ab" and "c" differ from "a" and "bc".
        out.insert(s["domain"].dump() + s["severity"].dump() + s["scope"].dump() + s["message"].dump());
    }
    return out;
}

// Returns sorted full paths, because directory iteration has no defined order and one test takes
// the last entry as the newest.
std::vector<std::string> journals(const DaemonProject& p) {
    std::vector<std::string> out;
    // Iterating a directory that does not exist throws, and a project without runs may not have
    // one yet.
    if (!fs::exists(p.zarno("workflows"))) return out;
    for (const auto& e : fs::directory_iterator(p.zarno("workflows"))) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DaemonMethodsWorkflow, AnalyzeProjectCheck) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    const std::string link = p.tmp() + "/link";
    // A link to the project must count as the project itself: the response reports the resolved
    // root, not the path that was asked for.
    fs::create_directory_symlink(p.root(), link);
    // The directory has to exist, so that the refusal is about belonging to another project and
    // not about a missing path.
    fs::create_directories(p.tmp() + "/other");
    // The trigger is trimmed to "save", and the extra keys neither fail the request nor appear in
    // the answer. A mismatch reports both paths. A blank projectPath is treated exactly like an
    // absent one, details included.
    expectTranscript(
        *d.client, "oru.analyze",
        {
            {R"({"projectPath":")" + link + R"(","trigger":" save ","operation":"ignored","apiKey":"k"})",
             R"({"id":1,"ok":true,"result":{"exitCode":0,"projectPath":"<root>","status":"completed","trigger":"save"},"type":"res","v":1})"},
            {R"({"projectPath":")" + p.tmp() + R"(/other"})",
             R"({"error":{"code":"PROJECT_MISMATCH","details":{"daemonProjectPath":"<root>","requestedProjectPath":")" + p.tmp() +
                 R"(/other"},"message":"analyze request project does not match daemon project"},"id":2,"ok":false,"type":"res","v":1})"},
            {R"({"projectPath":"  "})",
             R"({"error":{"code":"INVALID_PARAMS","details":{"param":"projectPath"},"message":"missing required param 'projectPath'"},"id":3,"ok":false,"type":"res","v":1})"},
            {"", R"({"error":{"code":"INVALID_PARAMS","details":{"param":"projectPath"},"message":"missing required param 'projectPath'"},"id":4,"ok":false,"type":"res","v":1})"},
        },
        p.root());
}

// A waited analysis: its events follow the response in order, its signals are
// those of the `analyze` command on the same story, and its journal is written.
TEST(DaemonMethodsWorkflow, AnalyzeMatchesTheCommand) {
    // Two projects with the same story keep the logs apart: the daemon analyzes p and the command
    // analyzes q.
    DaemonProject p, q;
    writeFile(p.path("story/story.json"), readFile(kExampleStory));
    writeFile(q.path("story/story.json"), readFile(kExampleStory));
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    d.client->send(request(1, "oru.subscribe",
                           R"({"topics":["oru.analysis.started","oru.analysis.progress","oru.analysis.completed","oru.analysis.failed"]})"));
    // The subscription must be confirmed before the analysis starts, or its first events could be
    // missed.
    ASSERT_TRUE(d.client->in().nextContaining("\"id\":1,", 5s));
    d.client->send(request(2, "oru.analyze", R"({"projectPath":")" + p.root() + "\"}"));
    // Takes the very next line and does not search for the id, so an event sent ahead of the
    // response would fail the test.
    auto first = d.client->in().next(30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(mask(*first, p.root()),
              R"({"id":2,"ok":true,"result":{"exitCode":0,"projectPath":"<root>","status":"completed","trigger":"ipc"},"type":"res","v":1})");
    std::vector<std::string> topics;
    for (auto& line : d.client->in().drain(500ms)) {
        auto e = json::parse(line);
        topics.push_back(e["topic"].get<std::string>());
        if (e["topic"] == "oru.analysis.completed") {
            EXPECT_EQ(e["data"]["workflowId"], "deterministic-analysis");
            // The request names no trigger, so the daemon fills in "ipc".
            EXPECT_EQ(e["data"]["trigger"], "ipc");
        }
    }
    // Started, at least one progress event and completed. It also stops the test before front()
    // and back() would be called on an empty vector.
    ASSERT_GE(topics.size(), 3u);
    EXPECT_EQ(topics.front(), "oru.analysis.started");
    EXPECT_EQ(topics.back(), "oru.analysis.completed");
    // Covers the topics strictly between first and last. Writing i + 1 < size avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 1; i + 1 < topics.size(); ++i) EXPECT_EQ(topics[i], "oru.analysis.progress");

    auto cmd = run({programPath(), "analyze", "--project", q.root()}, q.root(), {{"HOME", q.home()}});
    ASSERT_EQ(cmd.exitCode, 0) << cmd.err;
    const auto fromDaemon = detectedSignals(p.zarno("signals.jsonl"));
    // Two empty sets would compare equal, so the match below means something only if signals were
    // found.
    EXPECT_FALSE(fromDaemon.empty());
    EXPECT_EQ(fromDaemon, detectedSignals(q.zarno("signals.jsonl")));
    auto js = journals(p);
    // One analysis leaves one journal, and the subscription adds none.
    ASSERT_EQ(js.size(), 1u);
    EXPECT_NE(js[0].find("deterministic-analysis-"), std::string::npos);
    EXPECT_NE(readFile(js[0]).find(R"("_oru_terminal")"), std::string::npos);
}

TEST(DaemonMethodsWorkflow, RunRequestsAndSessions) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools(), {{"FAKE_ZT_SLEEP_MS", "200"}});
    ASSERT_TRUE(d.client);
    // Without params the workflow is "full-analysis", and without "wait" the answer comes at once
    // with "started" and no outcome. The deterministic analysis is refused here although
    // oru.analyze runs it. The "wait" field must be a JSON boolean; the number 1 is not converted.
    expectTranscript(
        *d.client, "oru.workflow.run",
        {
            {"", R"({"id":1,"ok":true,"result":{"started":true,"trigger":"ipc","workflowId":"full-analysis"},"type":"res","v":1})"},
            {R"({"workflowId":"deterministic-analysis"})",
             R"({"error":{"code":"INVALID_PARAMS","message":"unsupported workflowId: deterministic-analysis"},"id":2,"ok":false,"type":"res","v":1})"},
            {R"({"workflowId":"ingest","wait":true})",
             R"({"error":{"code":"INVALID_PARAMS","message":"unsupported workflowId: ingest"},"id":3,"ok":false,"type":"res","v":1})"},
            {R"({"workflowId":"single-scene","wait":1})",
             R"({"error":{"code":"INVALID_PARAMS","message":"failed to parse params: json: cannot unmarshal number into field wait of type bool"},"id":4,"ok":false,"type":"res","v":1})"},
        },
        p.root());
    // The id is trimmed before the lookup, so the message names "s-1". A blank id and an absent
    // one give different messages, and the absent one has details as well.
    expectTranscript(
        *d.client, "oru.workflow.status",
        {
            {R"({"sessionId":" s-1 "})", R"({"error":{"code":"NOT_FOUND","message":"session not found: s-1"},"id":1,"ok":false,"type":"res","v":1})"},
            {R"({"sessionId":"   "})", R"({"error":{"code":"INVALID_PARAMS","message":"sessionId is required"},"id":2,"ok":false,"type":"res","v":1})"},
            {"", R"({"error":{"code":"INVALID_PARAMS","details":{"param":"sessionId"},"message":"missing required param 'sessionId'"},"id":3,"ok":false,"type":"res","v":1})"},
        },
        p.root());
    // An unknown session is a WORKFLOW_ERROR here, whereas the status method answers NOT_FOUND.
    // The approval and the writes are well formed, so the lookup is what fails.
    expectTranscript(
        *d.client, "oru.workflow.resume",
        {
            {R"({"sessionId":"s-1","review_approved":true,"writes":{"k":1}})",
             R"({"error":{"code":"WORKFLOW_ERROR","message":"session \"s-1\" not found"},"id":1,"ok":false,"type":"res","v":1})"},
            {R"({"sessionId":"   "})", R"({"error":{"code":"INVALID_PARAMS","message":"sessionId is required"},"id":2,"ok":false,"type":"res","v":1})"},
        },
        p.root());
}

// A plain run of the interactive workflow cannot pause for review: it fails,
// and the response says so the way the run's own failure event does.
TEST(DaemonMethodsWorkflow, WaitedRunReportsFailure) {
    DaemonProject p;
    SocketDaemon d(p, fakeZarnoTools());
    ASSERT_TRUE(d.client);
    // Subscribed before the run starts, so that its failure event can be compared with the
    // response.
    d.client->send(request(1, "oru.subscribe", R"({"topics":["oru.analysis.failed"]})"));
    ASSERT_TRUE(d.client->in().nextContaining("\"id\":1,", 5s));
    d.client->send(request(2, "oru.workflow.run", R"({"workflowId":"interactive-analysis","wait":true,"trigger":"t"})"));
    auto line = d.client->in().nextContaining("\"id\":2,", 60s);
    ASSERT_TRUE(line);
    // A failed run is still a successful request: the failure is in the result's status and error,
    // not in the envelope's error.
    auto r = json::parse(*line)["result"];
    EXPECT_EQ(r["status"], "failed") << *line;
    EXPECT_EQ(r["workflowId"], "interactive-analysis");
    EXPECT_EQ(r["trigger"], "t");
    // Needed before the comparison below, since reading an absent key with [] yields null and two
    // absent errors would compare equal.
    ASSERT_TRUE(r.contains("error"));
    auto event = d.client->in().nextContaining("oru.analysis.failed", 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(json::parse(*event)["data"]["error"], r["error"]);
}

// Two clients run workflows at once, each with its own journal; a background
// run ends "cancelled" when the daemon stops, and "oru.cancel" (queue jobs
// only) leaves it running.
TEST(DaemonMethodsWorkflow, SimultaneousAndBackgroundRuns) {
    DaemonProject p(3);
    SocketDaemon d(p, fakeZarnoTools(), {{"FAKE_ZT_SLEEP_MS", "1500"}});
    ASSERT_TRUE(d.client);
    auto other = d.connect(p);
    ASSERT_TRUE(other);
    // Both requests go out before either answer is read, so the runs overlap. They can share id 1
    // because each client reads its own connection.
    d.client->send(request(1, "oru.workflow.run", R"({"workflowId":"single-scene","entityId":"s1","wait":true})"));
    other->send(request(1, "oru.workflow.run", R"({"workflowId":"single-scene","entityId":"s2","wait":true})"));
    auto a = d.client->in().nextContaining("\"id\":1,", 60s);
    auto b = other->in().nextContaining("\"id\":1,", 60s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(json::parse(*a)["result"]["status"], "completed") << *a;
    EXPECT_EQ(json::parse(*b)["result"]["status"], "completed") << *b;
    // One journal per run, each ending with its own terminal marker. (Their
    // contents may be identical: both runs write the same keys, and on a fast
    // machine in the same millisecond.)
    auto js = journals(p);
    // Simultaneous runs of the same workflow must not end up in one journal file.
    ASSERT_EQ(js.size(), 2u);
    EXPECT_NE(js[0], js[1]);
    for (const auto& j : js)
        EXPECT_NE(readFile(j).find(R"("key":"_oru_terminal","value":"completed")"), std::string::npos) << j;

    // Without "wait" the answer arrives while the run is still going, which leaves it active for
    // the cancel and stop requests below.
    d.client->send(request(2, "oru.workflow.run", R"({"workflowId":"single-scene","entityId":"s3"})"));
    ASSERT_TRUE(d.client->in().nextContaining("\"id\":2,", 5s));
    // Nothing is queued and the running workflow is no queue job, so the answer reports no active
    // cancellation and zero cleared entries.
    d.client->send(request(3, "oru.cancel", R"({"clearQueue":true})"));
    auto cancel = d.client->in().nextContaining("\"id\":3,", 5s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(mask(*cancel, p.root()),
              R"({"id":3,"ok":true,"result":{"canceledActive":false,"clearedQueued":0,"ok":true},"type":"res","v":1})");
    std::this_thread::sleep_for(200ms);
    d.client->send(request(4, "oru.stop"));
    ASSERT_TRUE(d.client->in().nextContaining("\"id\":4,", 5s));
    // The journal is read after the process has exited, when the run's final record must already
    // be in the file.
    ASSERT_TRUE(d.process.wait(30s));
    js = journals(p);
    ASSERT_EQ(js.size(), 3u);
    const std::string batch = readFile(js.back());  // the newest journal: the background run
    EXPECT_NE(batch.find(R"("key":"_oru_terminal")"), std::string::npos) << batch;
    EXPECT_NE(batch.find(R"("cancelled")"), std::string::npos) << batch;
}

}  // namespace
