// The daemon's queue, events and watcher end to end: cancelling a running
// tool, events held behind a waiting request, the events relay, debounced
// file changes and the log's rotation.
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

std::int64_t sizeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(DaemonJobs, CancelWithClearQueueKillsTheToolAndItsChildren) {
    DaemonProject p;
    const std::string gate = p.tmp() + "/gate";
    DaemonProcess d(p, {"--zarno-tools-path", p.fakeTool()}, {{"FAKE_GATE", gate}, {"FAKE_GRANDCHILD", "1"}});
    ASSERT_TRUE(waitForPath(p.tmp() + "/grandchild.pid", 5s));
    const pid_t tool = std::stoi(readFile(p.tmp() + "/tool.pid"));
    const pid_t grandchild = std::stoi(readFile(p.tmp() + "/grandchild.pid"));
    d.send(request(1, "oru.subscribe", R"({"topics":["oru.analysis.failed"]})"));
    ASSERT_TRUE(d.out().nextContaining(R"("id":1)", 5s));
    d.send(request(2, "oru.cancel", R"({"clearQueue":true})"));
    EXPECT_EQ(d.out().next(5s), R"({"id":2,"ok":true,"result":{"canceledActive":true,"clearedQueued":0,"ok":true},"type":"res","v":1})");
    auto failed = d.out().nextContaining("oru.analysis.failed", 5s);
    ASSERT_TRUE(failed);
    auto data = json::parse(*failed)["data"];
    EXPECT_EQ(data["exitCode"], 130);  // cancelled, not killed (137)
    EXPECT_EQ(data["canceled"], true);
    EXPECT_EQ(data["error"], "analysis was cancelled");
    EXPECT_EQ(data["trigger"], "daemon-startup");
    const auto until = std::chrono::steady_clock::now() + 1s;
    while ((processAlive(tool) || processAlive(grandchild)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processAlive(tool));
    EXPECT_FALSE(processAlive(grandchild));
    d.send(request(3, "oru.getStatus"));
    auto status = json::parse(*d.out().nextContaining(R"("id":3)", 5s))["result"];
    EXPECT_EQ(status["runs"].dump(), R"({"failed":1,"partial":0,"succeeded":0,"total":1})");
    EXPECT_EQ(status["analyzing"], false);
}

TEST(DaemonJobs, EventsWaitBehindARequestAndReachOthersAtOnce) {
    DaemonProject p;
    p.appendEvents("{\"eventId\":\"old\",\"op\":\"x\"}\n");
    const std::string gate = p.tmp() + "/gate";
    DaemonProcess d(p, {"--ipc", "uds", "--run-on-start=false", "--poll", "50ms", "--zarno-tools-path", p.fakeTool()},
                    {{"FAKE_GATE", gate}, {"FAKE_STDOUT", "{}"}});
    auto a = SocketClient::connect(p.zarno("zarno-oru.sock"));
    auto b = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(a && b);
    for (auto* c : {a.get(), b.get()}) {
        c->send(request(1, "oru.subscribe", R"({"topics":["oru.veld.event"]})"));
        ASSERT_TRUE(c->in().nextContaining(R"("id":1)", 5s));
    }
    // A waits for a parse job that is blocked in the tool.
    a->send(request(2, "oru.parser.parse",
                    json({{"projectPath", p.root()}, {"inputFile", "script.fountain"}, {"wait", true}}).dump()));
    ASSERT_TRUE(waitForPath(p.tmp() + "/tool.pid", 5s));
    p.appendEvents("{\"eventId\":\"e1\"}\n{\"eventId\":\"e2\",\"op\":\"bot.analyze\"}\n{\"eventId\":\"e3\",");
    for (std::string id : {"e1", "e2"}) {
        auto ev = b->in().next(5s);
        ASSERT_TRUE(ev);
        EXPECT_EQ(json::parse(*ev)["data"]["event"]["eventId"], id);
    }
    // The half-written line is relayed once, when it is whole.
    p.appendEvents("\"op\":\"late\"}\n");
    auto e3 = b->in().next(5s);
    ASSERT_TRUE(e3);
    EXPECT_EQ(json::parse(*e3)["data"]["event"]["eventId"], "e3");
    EXPECT_FALSE(a->in().next(200ms));  // held until A's response
    writeFile(gate, "");
    auto resp = a->in().next(5s);
    ASSERT_TRUE(resp);
    EXPECT_NE(resp->find(R"("id":2)"), std::string::npos);
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        auto ev = a->in().next(5s);
        ASSERT_TRUE(ev);
        order.push_back(json::parse(*ev)["data"]["event"]["eventId"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_FALSE(b->in().next(200ms));  // "old" was present at start: never relayed
}

TEST(DaemonJobs, TwoSavesCloseTogetherCauseOneAnalysis) {
    DaemonProject p;
    DaemonProcess d(p, {"--run-on-start=false", "--zarno-tools-path", p.fakeTool()});
    d.send(request(1, "oru.subscribe", R"({"topics":["oru.fs.changed","oru.analysis.queued","oru.analysis.completed"]})"));
    ASSERT_TRUE(d.out().nextContaining(R"("id":1)", 5s));
    p.writeStory(3);
    std::this_thread::sleep_for(100ms);
    p.writeStory(4);
    auto lines = d.out().drain(2s);
    int changed = 0, queued = 0, completed = 0;
    for (const auto& l : lines) {
        const std::string topic = json::parse(l)["topic"];
        changed += topic == "oru.fs.changed";
        queued += topic == "oru.analysis.queued";
        completed += topic == "oru.analysis.completed";
        if (topic == "oru.analysis.queued") {
            EXPECT_GE(changed, 1);  // changes come first
        }
    }
    EXPECT_GE(changed, 1);
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(p.callCount(), 1);
}

// The real tool appends its progress events to events.jsonl while it
// analyses; those appends are the daemon's own doing and queue nothing, while
// a save of the story queues exactly one analysis.
TEST(DaemonJobs, OwnAnalysisEventsDoNotRetriggerAnalysis) {
    DaemonProject p;
    DaemonProcess d(p, {"--ipc", "uds", "--zarno-tools-path", toolsProgramPath()});
    auto c = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(c);
    int id = 0;
    auto runs = [&] {
        c->send(request(++id, "oru.getStatus"));
        auto line = c->in().nextContaining("\"id\":" + std::to_string(id) + ",", 5s);
        if (!line) return json();
        return json::parse(*line)["result"];
    };
    auto waitForRuns = [&](int total) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            auto st = runs();
            if (st["runs"]["total"] == total && st["analyzing"] == false && st["queued"] == 0) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(waitForRuns(1)) << d.err().all();
    ASSERT_GT(sizeOf(p.path("events.jsonl")), 0);  // the tool did append events
    // With the default poll (250 ms) and debounce (350 ms) an analysis queued
    // by the tool's own appends would start within a second of the last one
    // ending; three seconds of quiet leave room for several such rounds.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(runs()["runs"]["total"], 1);

    p.writeStory(3);
    ASSERT_TRUE(waitForRuns(2));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(runs()["runs"]["total"], 2);
}

TEST(DaemonJobs, ToolDiesWithAKilledDaemon) {
    DaemonProject p;
    const std::string gate = p.tmp() + "/gate";  // never opened: the tool waits
    DaemonProcess d(p, {"--zarno-tools-path", p.fakeTool()}, {{"FAKE_GATE", gate}});
    ASSERT_TRUE(waitForPath(p.tmp() + "/tool.pid", 5s));
    const pid_t tool = std::stoi(readFile(p.tmp() + "/tool.pid"));
    ASSERT_TRUE(processAlive(tool));
    d.signal(SIGKILL);
    ASSERT_TRUE(d.wait(5s));
    const auto until = std::chrono::steady_clock::now() + 100ms;
    while (processAlive(tool) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(processAlive(tool));
}

TEST(DaemonJobs, LogRotatesOnlyAboveTenMiB) {
    for (std::int64_t size : {std::int64_t(10485760), std::int64_t(10485761)}) {
        DaemonProject p;
        const std::string log = p.home() + "/.zarno/logs/zarno-oru.log";
        writeFile(log, std::string(std::size_t(size), 'x'));
        DaemonProcess d(p, {"--once", "--zarno-tools-path", p.fakeTool()});
        EXPECT_EQ(d.wait(10s), 0);
        if (size == 10485760) {
            // Not rotated at start: the start-up entry follows the old content.
            const std::string old = readFile(log + ".1");
            EXPECT_EQ(old.find("{\"ts\":"), std::size_t(size));
            EXPECT_NE(old.find("\"msg\":\"daemon starting\""), std::string::npos);
        } else {
            EXPECT_EQ(sizeOf(log + ".1"), size);  // rotated before the first entry
            EXPECT_NE(readFile(log).find("daemon starting"), std::string::npos);
        }
    }
}

}  // namespace
