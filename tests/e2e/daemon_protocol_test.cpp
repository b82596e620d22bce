// The daemon's wire protocol end to end: framing over standard streams and a
// Unix socket, envelopes, the line limit, status and capabilities, and a
// client that never reads.
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Turns off the run at startup, so that the tests see neither its events nor its effect on the run
// counters.
std::vector<std::string> startArgs(DaemonProject& p) { return {"--zarno-tools-path", p.fakeTool(), "--run-on-start=false"}; }

TEST(DaemonProtocol, FramingOverStandardStreams) {
    DaemonProject p;
    DaemonProcess d(p, startArgs(p));
    // One write holds an empty line, a line of spaces, a ping ending in CRLF, a bare CRLF, an
    // array and an unfinished last line. Three of them deserve an answer: the ping, the array and
    // the last request.
    d.send("\n   \n{\"method\":\"oru.ping\",\"id\":1}\r\n\r\n[1,2]\n{\"id\":\"x\",\"method\":\"oru.getSubscriptions\"}");
    // End of input has to complete the last request, since no newline ever will.
    d.closeInput();  // the last line has no newline
    auto l1 = d.out().next(5s);
    ASSERT_TRUE(l1);
    auto r1 = json::parse(*l1);
    EXPECT_EQ(r1["id"], 1);
    EXPECT_EQ(r1["result"]["pong"], true);
    // An array is valid JSON but no request object, so it is refused with a null id, and the line
    // after it is still handled.
    EXPECT_EQ(d.out().next(5s), R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"},"id":null,"ok":false,"type":"res","v":1})");
    EXPECT_EQ(d.out().next(5s), R"({"id":"x","ok":true,"result":{"topics":[]},"type":"res","v":1})");
    EXPECT_FALSE(d.out().next(300ms));  // blank lines give no output
    // The daemon keeps running after its input ended.
    EXPECT_FALSE(d.wait(200ms));
}

TEST(DaemonProtocol, SocketLineLimitAndPermissions) {
    DaemonProject p;
    auto args = startArgs(p);
    args.insert(args.end(), {"--ipc", "uds"});
    DaemonProcess d(p, args);
    auto a = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(a);
    // A line of exactly 1 MiB with its newline is answered.
    std::string head = R"({"id":1,"method":"oru.ping","pad":")";
    // The 3 stands for the closing quote, the brace and the newline. The head is 35 bytes, so
    // 1048538 padding bytes bring the line to 1048576, exactly 1 MiB.
    std::string line = head + std::string((1 << 20) - head.size() - 3, 'x') + "\"}\n";
    ASSERT_EQ(line.size(), std::size_t(1) << 20);
    a->send(line);
    auto r = a->in().next(5s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->find(R"("pong":true)"), std::string::npos);
    // One byte more ends the connection; the daemon and other clients go on.
    auto b = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(b);
    // Goes in before the closing quote, so the request stays valid JSON and its length, now
    // 1048577 bytes, is the sole reason to reject it.
    line.insert(line.size() - 3, "y");
    b->send(line);
    EXPECT_TRUE(b->in().ended(5s));
    // The connection closes without an error response; the reason appears in the daemon's log.
    EXPECT_FALSE(b->in().next(10ms));
    // The log line reaches standard error on its own schedule: wait for it.
    EXPECT_TRUE(d.err().nextContaining("IPC read loop error: bufio.Scanner: token too long", 5s));
    // The first client, which sent the longest allowed line, still has a working connection.
    a->send(request(2, "oru.ping"));
    EXPECT_TRUE(a->in().nextContaining(R"("id":2)", 5s));
}

TEST(DaemonProtocol, FreshStatusAndCapabilities) {
    DaemonProject p;
    auto args = startArgs(p);
    // The odd spelling checks that the value is trimmed and lowercased: the status and the
    // capabilities both report "uds".
    args.insert(args.end(), {"--ipc", " UDS "});
    DaemonProcess d(p, args);
    auto c = SocketClient::connect(p.zarno("zarno-oru.sock"));
    ASSERT_TRUE(c);
    // Two requests in one write; the answers are read in the order the requests were sent.
    c->send(request(1, "oru.getStatus") + request(2, "oru.getCapabilities"));
    auto status = json::parse(*c->in().next(5s))["result"];
    auto caps = json::parse(*c->in().next(5s))["result"];
    EXPECT_EQ(status["analysisProcesses"], json::array());
    // Compared as text to pin the exact form before any run: the targets are null, not an empty
    // array.
    EXPECT_EQ(status["lastRun"].dump(), R"({"scopeKind":"","scopeTargets":null,"signalsEmitted":0,"trigger":""})");
    EXPECT_EQ(status["runs"].dump(), R"({"failed":0,"partial":0,"succeeded":0,"total":0})");
    EXPECT_EQ(status["ipc"], "uds");
    EXPECT_EQ(status["analyzing"], false);
    EXPECT_EQ(status["queued"], 0);
    EXPECT_EQ(status["engine"], "deterministic");
    EXPECT_EQ(status["watching"], true);
    EXPECT_EQ(status["capabilities"], caps);
    // Arrays compare in order, so both lists must follow the order the daemon reports. Adding,
    // removing or moving a method or topic means changing them here too.
    const std::vector<std::string> methods = {
        "oru.ping", "oru.getStatus", "oru.getCapabilities", "oru.subscribe", "oru.unsubscribe",
        "oru.getSubscriptions", "oru.analyze", "oru.cancel", "oru.getSignals", "oru.signal.ack",
        "oru.signal.defer", "oru.signal.resolve", "oru.signal.ignore", "oru.signal.archive", "oru.index.rebuild",
        "oru.validate", "oru.parser.parse", "oru.parser.query", "oru.graph.ingest", "oru.graph.query",
        "oru.graph.write", "oru.graph.update", "oru.graph.delete", "oru.stop", "oru.workflow.run",
        "oru.workflow.resume", "oru.workflow.status"};
    const std::vector<std::string> topics = {
        "daemon.started", "daemon.stopped", "oru.analysis.started", "oru.analysis.queued",
        "oru.analysis.progress", "oru.analysis.active", "oru.analysis.completed", "oru.analysis.failed",
        "oru.analysis.cancelled", "oru.analysis.log", "oru.parser.started", "oru.parser.progress",
        "oru.parser.completed", "oru.graph.ingest.started", "oru.graph.ingest.progress",
        "oru.graph.ingest.completed", "oru.fs.changed", "oru.veld.event", "oru.workflow.started",
        "oru.workflow.progress", "oru.workflow.completed", "oru.workflow.failed", "oru.workflow.cancelled",
        "oru.analysis.suspended"};
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, and into an array otherwise. That is why {"stdio", "uds"} becomes an array
    // while the list around it becomes an object.
    json want = {{"protocolVersion", 1},
                 {"transport", {{"configured", "uds"}, {"supported", {"stdio", "uds"}}}},
                 {"methods", methods},
                 {"topics", topics},
                 {"methodMeta", json::object()},
                 {"topicMeta", json::object()}};
    // Objects are dumped with sorted keys, so the order of insertion here does not affect the
    // comparison.
    for (const auto& m : methods) want["methodMeta"][m] = {{"stability", "stable"}};
    for (const auto& t : topics) want["topicMeta"][t] = {{"stability", "stable"}};
    EXPECT_EQ(caps.dump(), want.dump());
}

TEST(DaemonProtocol, SubscriptionsAndStop) {
    DaemonProject p;
    DaemonProcess d(p, startArgs(p));
    // One bad topic refuses the whole request. The error names just the unknown ones, and
    // "oru.fs.*" is among them because wildcards are not expanded.
    d.send(request(1, "oru.subscribe", R"({"topics":["oru.fs.changed"," oru.fs.changed ","nope","oru.fs.*"]})"));
    EXPECT_EQ(d.out().next(5s), R"({"error":{"code":"INVALID_PARAMS","details":{"invalidTopics":["nope","oru.fs.*"]},"message":"unsupported topics: [nope oru.fs.*]"},"id":1,"ok":false,"type":"res","v":1})");
    // Four requests are sent before any answer is read. Replace sets the list, add extends it to
    // two topics, the unknown mode "merge" is refused without changing anything, and unsubscribing
    // leaves "daemon.stopped", which the end of the test relies on.
    d.send(request(2, "oru.subscribe", R"({"topics":["daemon.stopped"],"mode":"replace"})"));
    d.send(request(3, "oru.subscribe", R"({"topics":["oru.workflow.started"],"mode":"add"})"));
    d.send(request(4, "oru.subscribe", R"({"topics":["daemon.stopped"],"mode":"merge"})"));
    d.send(request(5, "oru.unsubscribe", R"({"topics":["oru.workflow.started"]})"));
    EXPECT_EQ(d.out().next(5s), R"({"id":2,"ok":true,"result":{"mode":"replace","topics":["daemon.stopped"]},"type":"res","v":1})");
    EXPECT_EQ(d.out().next(5s), R"({"id":3,"ok":true,"result":{"mode":"add","topics":["daemon.stopped","oru.workflow.started"]},"type":"res","v":1})");
    EXPECT_EQ(d.out().next(5s), R"({"error":{"code":"INVALID_PARAMS","details":{"param":"mode"},"message":"param 'mode' must be one of replace|add|remove"},"id":4,"ok":false,"type":"res","v":1})");
    EXPECT_EQ(d.out().next(5s), R"({"id":5,"ok":true,"result":{"topics":["daemon.stopped"]},"type":"res","v":1})");
    d.send(request(6, "oru.cancel", R"({"clearQueue":true})"));
    EXPECT_EQ(d.out().next(5s), R"({"id":6,"ok":true,"result":{"canceledActive":false,"clearedQueued":0,"ok":true},"type":"res","v":1})");
    d.send(request(7, "oru.stop"));
    // The answer to the stop request must come before the stopped event.
    EXPECT_EQ(d.out().next(5s), R"({"id":7,"ok":true,"result":{"stopping":true},"type":"res","v":1})");
    auto stopped = d.out().next(5s);
    ASSERT_TRUE(stopped);
    // A stop by request gives the reason "signal" too. The text ends where the event's own id
    // begins, because that id is not known in advance.
    EXPECT_NE(stopped->find(R"("reason":"signal","runs":{"total":0,"succeeded":0,"partial":0,"failed":0}},"id":")"),
              std::string::npos);
    EXPECT_EQ(d.wait(3s), 0);
}

}  // namespace

namespace {

// Returns the resident memory in KiB, or -1 if the process or the line is gone. The label is six
// characters long; stol skips the blanks after it and stops at the unit.
long vmRssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A client that pipelines requests and never reads its answers: the daemon
// stops reading from it once half its budget (16 MiB) waits, so its sends
// block in its own socket; everyone else is still served, and the memory goes
// back when it leaves.
TEST(DaemonProtocol, AClientThatNeverReadsIsHeldBackNotBuffered) {
    DaemonProject p;
    auto args = startArgs(p);
    args.insert(args.end(), {"--ipc", "uds"});
    DaemonProcess d(p, args);
    const std::string sock = p.zarno("zarno-oru.sock");
    // Connected before the greedy client, to show later that existing connections are still
    // served.
    auto other = SocketClient::connect(sock);
    ASSERT_TRUE(other);
    other->send(request(1, "oru.getStatus"));
    auto status = other->in().nextContaining(R"("id":1,)", 5s);
    ASSERT_TRUE(status);
    ASSERT_GT(status->size(), 1000u);  // each answer is some thirty times its request
    // Measured after one status answer, so the cost of producing the first one is part of the
    // baseline.
    const long before = vmRssKiB(d.pid());

    auto greedy = SocketClient::connect(sock);
    ASSERT_TRUE(greedy);
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += request(i, "oru.getStatus");
    // Without a limit, 8 MiB of requests would queue about 300 MB of answers.
    constexpr std::size_t kCap = 8u << 20;
    // The offset is the position in the chunk for the next send. It wraps to 0 at the end, so the
    // chunk repeats as one unbroken stream of requests.
    std::size_t sent = 0, off = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const auto deadline = lastProgress + 20s;
    while (sent < kCap && std::chrono::steady_clock::now() < deadline) {
        // MSG_DONTWAIT returns an error when the socket is full, where a blocking send would hang
        // the test. MSG_NOSIGNAL turns a closed connection into an error instead of a fatal
        // signal.
        ssize_t n = ::send(greedy->fd(), chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            // A send may stop in the middle of a request, and the next one has to continue at that
            // byte to keep the lines intact.
            off = (off + std::size_t(n)) % chunk.size();
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Short pauses are normal while the daemon catches up; half a second without a single
            // byte accepted counts as being held back.
            if (std::chrono::steady_clock::now() - lastProgress > 500ms) break;
            std::this_thread::sleep_for(5ms);
            continue;
        }
        break;
    }
    EXPECT_LT(sent, kCap);  // the daemon stopped taking requests
    const long during = vmRssKiB(d.pid());
    // The limit of 48 MiB leaves room above the 16 MiB that may wait, yet is far below the roughly
    // 300 MB of unlimited buffering.
    EXPECT_LT(during - before, 48 * 1024) << before << " KiB before, " << during << " KiB while held";

    // Sent while the greedy connection is still open and blocked.
    other->send(request(2, "oru.ping"));
    auto pong = other->in().nextContaining(R"("id":2,)", 5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(json::parse(*pong)["result"]["pong"], true);

    // Destroying the client closes its socket, which lets the daemon drop the waiting answers.
    greedy.reset();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep what is freed, whatever the daemon asks.
    return;
#endif
    long after = vmRssKiB(d.pid());
    // Held back, the client cost about 16 MiB; kept by the allocator after it
    // left, about half of that stays unless given back.
    for (int i = 0; i < 100 && after - before > 6 * 1024; ++i) {
        // Memory is returned some time after the disconnect, so the loop polls for up to 100 times
        // 30 ms, about three seconds, and ends early once the growth is within 6 MiB.
        std::this_thread::sleep_for(30ms);
        after = vmRssKiB(d.pid());
    }
    EXPECT_LT(after - before, 6 * 1024) << before << " KiB before, " << during << " KiB held, " << after << " KiB after";
}

}  // namespace
