// The job queue's busy rule and a stop with the queue full, over a real
// socket: who is refused while an analysis runs, who may queue behind a parse,
// and SIGTERM with 128 jobs waiting, a caller blocked on the full queue and
// another waiting for its result.
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// The answer to request `id` on `c`, or "" after the time-out.
std::string answer(SocketClient& c, int id, Millis timeout = 10s) {
    auto line = c.in().nextContaining("\"id\":" + std::to_string(id) + ",", timeout);
    return line ? *line : std::string();
}

TEST(DaemonQueue, BusyRuleWhileAnAnalysisOrAParseRuns) {
    DaemonProject p;
    writeFile(p.path("text.fountain"), "INT. ROOM - DAY\n");
    const std::string gate = p.tmp() + "/gate";
    // The start-up analysis blocks on the gate; the socket serves meanwhile.
    DaemonProcess d(p, {"--ipc", "uds", "--zarno-tools-path", p.fakeTool()}, {{"FAKE_GATE", gate}});
    auto c = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitForPath(p.tmp() + "/tool.pid", 5s));

    // A running analysis makes the daemon busy for callers that refuse to queue.
    struct Row {
        std::string method, params, response;
    };
    const std::vector<Row> whileAnalysing = {
        {"oru.parser.parse", projectParams(p, R"(,"inputFile":"text.fountain","allowQueue":false)"),
         R"({"error":{"code":"BUSY","details":{"trigger":"ipc"},"message":"parse queue is busy"},"id":1,"ok":false,"type":"res","v":1})"},
        {"oru.parser.parse", projectParams(p, R"(,"inputFile":"text.fountain","trigger":"save")"),
         R"({"error":{"code":"BUSY","details":{"trigger":"save"},"message":"parse queue is busy"},"id":2,"ok":false,"type":"res","v":1})"},
        {"oru.graph.ingest", projectParams(p),
         R"({"error":{"code":"BUSY","message":"graph ingest queue is busy"},"id":3,"ok":false,"type":"res","v":1})"},
        {"oru.graph.ingest", projectParams(p, R"(,"allowQueue":true)"),
         R"({"id":4,"ok":true,"result":{"queueDepth":1,"queued":true},"type":"res","v":1})"},
        // Queued behind the analysis: the queue is not empty now either.
        {"oru.graph.ingest", projectParams(p, R"(,"allowQueue":false)"),
         R"({"error":{"code":"BUSY","message":"graph ingest queue is busy"},"id":5,"ok":false,"type":"res","v":1})"},
    };
    int id = 0;
    for (const auto& row : whileAnalysing) {
        c->send(request(++id, row.method, row.params));
        EXPECT_EQ(answer(*c, id), row.response) << row.method << " " << row.params;
    }
    EXPECT_EQ(p.callCount(), 1);  // refused jobs never reach the tool

    // A running parse with nothing queued behind it is not busy: a caller
    // that refuses to queue is accepted and waits its turn.
    c->send(request(10, "oru.subscribe", R"({"topics":["oru.parser.started","oru.graph.ingest.completed"]})"));
    ASSERT_NE(answer(*c, 10), "");
    writeFile(gate, "");  // the analysis and the queued ingest finish
    ASSERT_TRUE(c->in().nextContaining("oru.graph.ingest.completed", 10s));
    std::remove(gate.c_str());
    c->send(request(11, "oru.parser.parse", projectParams(p, R"(,"inputFile":"text.fountain","allowQueue":true)")));
    EXPECT_EQ(answer(*c, 11), R"({"id":11,"ok":true,"result":{"queueDepth":1,"queued":true,"trigger":"ipc"},"type":"res","v":1})");
    ASSERT_TRUE(c->in().nextContaining("oru.parser.started", 10s));
    c->send(request(12, "oru.parser.parse", projectParams(p, R"(,"inputFile":"text.fountain","allowQueue":false)")));
    EXPECT_EQ(answer(*c, 12), R"({"id":12,"ok":true,"result":{"queueDepth":1,"queued":true,"trigger":"ipc"},"type":"res","v":1})");
    writeFile(gate, "");
    c->send(request(13, "oru.stop"));
    EXPECT_NE(answer(*c, 13), "");
    EXPECT_EQ(d.wait(10s), 0);
}

TEST(DaemonQueue, SigtermWithAFullQueueEndsPromptlyAndCleanly) {
    DaemonProject p;
    const std::string gate = p.tmp() + "/gate";  // never opened: the running job blocks until killed
    DaemonProcess d(p, {"--ipc", "uds", "--zarno-tools-path", p.fakeTool()},
                    {{"FAKE_GATE", gate}, {"FAKE_GRANDCHILD", "1"}});
    auto filler = SocketClient::connect(p.zarno("zarno-oru.sock"));
    auto waiter = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(filler && waiter);
    ASSERT_TRUE(waitForPath(p.tmp() + "/grandchild.pid", 5s));
    const pid_t tool = std::stoi(readFile(p.tmp() + "/tool.pid"));
    const pid_t grandchild = std::stoi(readFile(p.tmp() + "/grandchild.pid"));

    // 128 jobs fill the queue; the 129th put blocks its caller.
    std::string burst;
    for (int i = 1; i <= 129; ++i) burst += request(i, "oru.graph.ingest", projectParams(p, R"(,"allowQueue":true)"));
    filler->send(burst);
    EXPECT_NE(answer(*filler, 128).find(R"("queueDepth":128,"queued":true)"), std::string::npos);
    EXPECT_FALSE(filler->in().nextContaining("\"id\":129,", 300ms)) << "the 129th job found room in a full queue";
    // Another client waits for a job of its own behind the full queue.
    waiter->send(request(1, "oru.graph.ingest", projectParams(p, R"(,"allowQueue":true,"wait":true)")));

    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    const auto code = d.wait(5s);
    ASSERT_TRUE(code) << "the daemon did not end within 5 s of SIGTERM";
    EXPECT_EQ(*code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Both blocked callers were answered before their connections closed.
    EXPECT_NE(answer(*filler, 129, 1s), "");
    EXPECT_NE(answer(*waiter, 1, 1s), "");
    EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));
    EXPECT_FALSE(pathPresent(p.zarno("zarno-oru.sock")));
    EXPECT_FALSE(processAlive(tool));
    EXPECT_FALSE(processAlive(grandchild));
    EXPECT_EQ(p.callCount(), 1);  // none of the queued jobs started the tool
}

}  // namespace
