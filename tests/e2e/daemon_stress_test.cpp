// The daemon under load for a bounded time (ZARNO_STRESS_SECONDS, 30 s by
// default): 16 socket clients sending a mix of methods, dropping and
// reconnecting, events appended every 5 ms, story edits causing analyses, and
// one subscriber that never reads.
#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;

// Loads one daemon from many threads, then checks that it answered correctly, stayed within a
// memory limit and still stops on SIGTERM. Client threads and an event writer run until the main
// thread sets the shared stop flag; they report through the atomic counters failures and
// responses. Meanwhile the main thread samples the daemon's resident memory from /proc. The
// threads are joined before anything is judged, and the signal comes last because the status query
// needs a live daemon.
long rssKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    // Reached when the process is gone or has no VmRSS line. The caller keeps a maximum that
    // starts at 0, so -1 never changes it.
    return -1;
}

TEST(DaemonStress, ManyClientsUnderLoad) {
    int seconds = 30;
    // atoi gives 0 for text that is not a number, and the lower bound turns that into one second.
    if (const char* v = std::getenv("ZARNO_STRESS_SECONDS")) seconds = std::max(1, std::atoi(v));
    DaemonProject p(4);
    DaemonProcess d(p, {"--ipc", "uds", "--run-on-start=false", "--poll", "50ms", "--debounce", "0",
                        "--zarno-tools-path", p.fakeTool()},
                    {{"FAKE_SLEEP", "0.02"}, {"ZARNO_DAEMON_CLIENT_BUDGET", "1048576"}});
    const std::string sock = p.zarno("zarno-oru.sock");
    auto silent = SocketClient::connect(sock);
    ASSERT_TRUE(silent);
    // Nothing reads from this client again, yet it stays connected to the end of the test, so its
    // events pile up while the others must still be served.
    silent->send(request(1, "oru.subscribe", R"({"topics":["oru.veld.event","oru.fs.changed","oru.analysis.log"]})"));

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, responses{0};
    const char* methods[] = {"oru.ping", "oru.getStatus", "oru.getSubscriptions", "oru.getCapabilities"};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            // Seeding with the client's index gives each thread its own repeatable sequence of
            // batch sizes and methods.
            std::mt19937 rng{static_cast<unsigned>(c)};
            int id = 0;
            while (!stop) {
                auto cl = SocketClient::connect(sock, 2s);
                if (!cl) {
                    ++failures;
                    return;
                }
                cl->send(request(++id, "oru.subscribe", R"({"topics":["oru.veld.event","oru.analysis.completed"]})"));
                std::set<int> pending{id};
                // Between 5 and 24 requests are sent without reading in between, so up to 25
                // answers are due, counting the subscription.
                const int batch = 5 + int(rng() % 20);
                for (int i = 0; i < batch && !stop; ++i) {
                    cl->send(request(++id, methods[rng() % 4]));
                    pending.insert(id);
                }
                // Exactly one response per id, in order; events may come in between.
                int lastId = 0;
                // Runs even after stop is set, so requests already sent are still checked. Silence
                // for 10 s ends the loop and leaves ids in pending, which counts as one failure.
                while (!pending.empty()) {
                    auto line = cl->in().next(10s);
                    if (!line) break;
                    auto j = json::parse(*line);
                    if (j["type"] != "res") continue;
                    const int rid = j["id"];
                    // erase returns 0 for an id never sent or already answered, and the comparison
                    // catches answers out of order: 3 after 4 is a failure.
                    if (!pending.erase(rid) || rid <= lastId) ++failures;
                    lastId = rid;
                    ++responses;
                }
                if (!pending.empty()) ++failures;
            }
        });
    }
    std::thread events([&] {
        int n = 0;
        while (!stop) {
            ++n;
            // Event ids are unique while run ids cycle through r0 to r6, so events 1 and 8 both
            // belong to r1.
            p.appendEvents("{\"eventId\":\"ev" + std::to_string(n) + "\",\"op\":\"bot.analyze\",\"status\":\"running\"," +
                           "\"run\":{\"runId\":\"r" + std::to_string(n % 7) + "\"}}\n");
            if (n % 100 == 0) p.writeStory(3 + n % 5);
            std::this_thread::sleep_for(5ms);
        }
    });
    long maxRss = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(250ms);
        maxRss = std::max(maxRss, rssKiB(d.pid()));
    }
    stop = true;
    // Joining makes the counters final, and destroying a thread that is still joinable would
    // terminate the test program.
    for (auto& t : clients) t.join();
    events.join();

    EXPECT_EQ(failures, 0);
    // Guards against passing without real traffic, since clients that received nothing could not
    // show a wrong order.
    EXPECT_GT(responses, 100);
    // The samples are in KiB, so the limit is 512 MiB.
    EXPECT_LT(maxRss, 512 * 1024) << "KiB";
    EXPECT_FALSE(readFile(p.tmp() + "/overlap").size()) << "two tool runs overlapped";

    auto c = SocketClient::connect(sock);
    ASSERT_TRUE(c);
    c->send(request(1, "oru.getStatus"));
    auto status = json::parse(*c->in().nextContaining(R"("id":1)", 10s))["result"];
    auto runs = status["runs"];
    // Each counted run must have exactly one outcome; one still in progress must not be in the
    // total.
    EXPECT_EQ(runs["total"], runs["succeeded"].get<int>() + runs["partial"].get<int>() + runs["failed"].get<int>());
    c.reset();

    const auto t0 = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // No tool left mid-run: a run cut short by the stop leaves its marker (the
    // tool's pid) behind, but that process must be gone.
    const std::string running = readFile(p.tmp() + "/running");
    if (!running.empty()) {
        const pid_t pid = static_cast<pid_t>(std::stol(running));
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        // Signal 0 delivers nothing and only tests whether the pid exists. The tool is not a child
        // of the test, so it has to be polled.
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(::kill(pid, 0), 0) << "tool " << pid << " still running";
    }
}

}  // namespace
