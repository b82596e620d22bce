// The monitor against a local fake zarnod (127.0.0.1, port 0) with a temporary HOME.
#include "tray/core/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone is not an answer of the fake: the test stops the server for it, so the connection itself
// fails. The other values choose what the health request gets.
enum class Daemon { Healthy, Unavailable, BadBody, Squatter, Gone };
// PortZero is a well-formed record without a usable port, while Garbage is JSON cut off in the
// middle; both must count as no runtime file.
enum class File { None, PortZero, Garbage, Valid };

// A fake zarnod: /api/health answers as `mode` says, /api/projects lists
// `projectCount` projects whose `modified` is a shuffled 0..n-1.
class FakeDaemon {
public:
    // Handlers are registered before the server starts. Mode and count are atomic because tests
    // change them between requests, while `delay_` is a plain value and has to be set before the
    // first request.
    FakeDaemon() {
        server_.get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
            switch (mode_.load()) {
                case Daemon::Unavailable: res.status = 503; res.set_content("busy", "text/plain"); return;
                // Valid JSON of the wrong shape: the version is a number where DecodeHealth wants
                // a string, so the whole body is refused.
                case Daemon::BadBody: res.set_content("{\"ok\":true,\"version\":5}", "application/json"); return;
                case Daemon::Squatter:
                    // Well formed, but the pid is 78 where the valid runtime file says 77; that
                    // difference alone makes PollOnce report Error.
                    res.set_content(R"({"ok":true,"service":"zarnod","version":"2.4.1","uptime_seconds":9,)"
                                    R"("pid":78,"port":1,"project_count":3,"active_jobs":0})",
                                    "application/json");
                    return;
                default:
                    // The pid matches the runtime file. The unknown key `extra` must be ignored,
                    // and the reported port 1 does no harm because PollOnce does not compare it.
                    res.set_content(R"({"ok":true,"service":"zarnod","version":"2.4.1","uptime_seconds":9,)"
                                    R"("pid":77,"port":1,"project_count":3,"active_jobs":0,"extra":[1]})",
                                    "application/json");
            }
        });
        server_.get("/api/projects", [this](const httplib::Request&, httplib::Response& res) {
            std::string body = "[";
            int n = projectCount_.load();
            for (int i = 0; i < n; ++i) {
                // For 3 projects this gives 0, 1, 2; for 25 it starts 0, 7, 14, 21, 3. A count
                // divisible by 7 would repeat values and break the order check.
                int modified = (i * 7) % n;  // 7 and 25 share no factor: a permutation
                if (i) body += ",";
                body += R"({"id":"p)" + std::to_string(modified) + R"(","title":"T","path":"/w/p)" +
                        std::to_string(modified) + R"(","modified":)" + std::to_string(1700000000 + modified) + "}";
            }
            res.set_content(body + "]", "application/json");
        });
        server_.start();
    }
    void Stop() { server_.stop(); }
    int Port() const { return server_.port(); }

    std::atomic<Daemon> mode_{Daemon::Healthy};
    std::atomic<int> projectCount_{3};
    std::chrono::milliseconds delay_{0};

private:
    // The last member is destroyed first, so the fields that the handlers read outlive the server.
    testsupport::LoopbackServer server_;
};

// Gives each test an empty home directory through HOME, which the monitor's default `homeDir`
// looks up at every poll.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and different tests apart; leftovers
        // under the same name are removed before use.
        home_ = fs::temp_directory_path() / ("tray-home-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        // Copied into a string because the setenv call that follows may invalidate the pointer
        // from getenv.
        if (const char* h = std::getenv("HOME")) oldHome_ = h;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
        fs::remove_all(home_);
    }
    void writeRuntime(const std::string& text) {
        fs::create_directories(home_ / ".zarno");
        // The temporary stream is closed at the end of the statement, so the text is written out
        // before the next poll opens the file.
        std::ofstream(home_ / ".zarno" / "runtime.json") << text;
    }
    void setFile(File f, int port) {
        switch (f) {
            // Removing a file that does not exist is no error, so None also works as the first
            // step of a case.
            case File::None: fs::remove(home_ / ".zarno" / "runtime.json"); break;
            case File::PortZero: writeRuntime(R"({"pid":1,"port":0,"version":"x","startedAt":"t"})"); break;
            case File::Garbage: writeRuntime("{\"port\": 80"); break;
            case File::Valid:
                // The pid has to equal the one the healthy fake reports, and the port has to be
                // the fake's real one, known only at run time.
                writeRuntime(R"({"pid":77,"port":)" + std::to_string(port) +
                             R"(,"version":"2.4.1","startedAt":"2026-01-01T00:00:00Z"})");
                break;
        }
    }

    fs::path home_;
    std::optional<std::string> oldHome_;
};

// One poll: the file and daemon to set up before it, and the status and project count to find
// after it.
struct Step {
    File file;
    Daemon daemon;
    Status expect;
    std::size_t projects;  // projects kept after the poll
};

// The steps of a case share one monitor, so what a step expects can depend on the status reached
// by the step before.
struct Case {
    const char* name;
    std::vector<Step> steps;
    int served = 3;  // projects the fake lists
};

TEST_F(MonitorTest, PollsFollowTheDaemon) {
    // Gone is tried after three pasts: with no earlier poll it gives Stopped, after Running it
    // gives Starting and still does at the next poll, after Error it gives Stopped. The 3 projects
    // survive Starting but not the removal of the file.
    const Case cases[] = {
        {"no runtime file", {{File::None, Daemon::Healthy, Status::Stopped, 0}}},
        {"port 0", {{File::PortZero, Daemon::Healthy, Status::Stopped, 0}}},
        {"runtime file not JSON", {{File::Garbage, Daemon::Healthy, Status::Stopped, 0}}},
        {"503", {{File::Valid, Daemon::Unavailable, Status::Error, 0}}},
        {"body does not decode", {{File::Valid, Daemon::BadBody, Status::Error, 0}}},
        {"another process answers on the port", {{File::Valid, Daemon::Squatter, Status::Error, 0}}},
        {"healthy", {{File::Valid, Daemon::Healthy, Status::Running, 3}}},
        {"nothing answers, never ran", {{File::Valid, Daemon::Gone, Status::Stopped, 0}}},
        {"running, then gone with the file kept: stays Starting",
         {{File::Valid, Daemon::Healthy, Status::Running, 3},
          {File::Valid, Daemon::Gone, Status::Starting, 3},
          {File::Valid, Daemon::Gone, Status::Starting, 3}}},
        {"error, then gone",
         {{File::Valid, Daemon::Unavailable, Status::Error, 0}, {File::Valid, Daemon::Gone, Status::Stopped, 0}}},
        {"error, then healthy",
         {{File::Valid, Daemon::Unavailable, Status::Error, 0}, {File::Valid, Daemon::Healthy, Status::Running, 3}}},
        {"running, then the file removed clears the projects",
         {{File::Valid, Daemon::Healthy, Status::Running, 3}, {File::None, Daemon::Healthy, Status::Stopped, 0}}},
        {"25 projects keep the 10 newest", {{File::Valid, Daemon::Healthy, Status::Running, 10}}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake and a new monitor for each case, so no status or list carries over. The home
        // directory is shared, but each step writes or removes the file before it polls.
        auto daemon = std::make_unique<FakeDaemon>();
        daemon->projectCount_ = c.served;
        int port = daemon->Port();
        Monitor m(MakeCurlClient(kRequestTimeout), nullptr);
        for (const Step& s : c.steps) {
            setFile(s.file, port);
            if (s.daemon == Daemon::Gone) {
                daemon->Stop();
            } else {
                daemon->mode_ = s.daemon;
            }
            m.PollOnce();
            EXPECT_EQ(m.CurrentStatus(), s.expect);
            // Starting and Error keep the port named by the file; only Stopped resets it to 0.
            EXPECT_EQ(m.Port(), s.expect == Status::Stopped ? 0 : port);
            EXPECT_EQ(m.Projects().size(), s.projects);
        }
        // The first step decides, but the version is read after the last one: it must still be
        // there once the daemon is Stopped, as an empty version does not overwrite it.
        if (c.steps.front().expect == Status::Running) {
            EXPECT_EQ(m.Version(), "2.4.1");
        }
        if (c.served == 25) {
            auto projects = m.Projects();
            for (std::size_t i = 0; i < projects.size(); ++i) {
                // The offsets run from 0 to 24, so index 0 expects 1700000024 and index 9 expects
                // 1700000015.
                EXPECT_EQ(projects[i].modified, 1700000000 + 24 - static_cast<int>(i));
            }
            EXPECT_EQ(projects.front().path, "/w/p24");
        }
    }
}

TEST_F(MonitorTest, SlowHealthAnswerEndsThePollAtTheTimeLimit) {
    FakeDaemon daemon;
    // Longer than the 3 s of kRequestTimeout, so the request fails at about 3 s. The window
    // checked below, 2.9 s to 3.8 s, allows for timer slack yet ends before the answer would
    // arrive.
    daemon.delay_ = 4s;
    setFile(File::Valid, daemon.Port());
    Monitor m(MakeCurlClient(kRequestTimeout), nullptr);
    auto start = std::chrono::steady_clock::now();
    m.PollOnce();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3800ms);
    EXPECT_EQ(m.CurrentStatus(), Status::Stopped);  // failed request, and it was not running
}

TEST_F(MonitorTest, ChangeCallbackFiresOnChangesOnlyAndMayCallBack) {
    FakeDaemon daemon;
    setFile(File::Valid, daemon.Port());
    std::vector<std::string> actions;
    Monitor m(MakeCurlClient(kRequestTimeout), [&](std::string_view a) { actions.emplace_back(a); });

    std::mutex mu;
    std::vector<Status> seen;
    std::vector<int> ports;
    m.SetOnChange([&](Status s) {
        // Reading the monitor from inside the callback must not deadlock.
        int port = m.Port();
        (void)m.Projects();
        (void)m.Version();
        std::lock_guard lock(mu);
        // The monitor must already hold the status being announced; a mismatch is recorded as 99,
        // which makes the comparison of the lists fail.
        seen.push_back(m.CurrentStatus() == s ? s : Status(99));
        ports.push_back(port);
    });

    // Each state is polled twice and only the first poll of a pair is a change, so these four
    // polls and the two without a file give three callbacks.
    for (Daemon d : {Daemon::Healthy, Daemon::Healthy, Daemon::Unavailable, Daemon::Unavailable}) {
        daemon.mode_ = d;
        m.PollOnce();
    }
    setFile(File::None, 0);
    m.PollOnce();
    m.PollOnce();
    EXPECT_EQ(seen, (std::vector<Status>{Status::Running, Status::Error, Status::Stopped}));
    // The port seen inside the callback is the one stored together with the new status, hence 0
    // for Stopped.
    EXPECT_EQ(ports, (std::vector<int>{daemon.Port(), daemon.Port(), 0}));

    // Start is announced every time, even while already Starting, and runs the script.
    seen.clear();
    m.StartDaemon();
    m.StartDaemon();
    m.StopDaemon();
    EXPECT_EQ(seen, (std::vector<Status>{Status::Starting, Status::Starting, Status::Stopped}));
    EXPECT_EQ(actions, (std::vector<std::string>{"start", "start", "stop"}));

    // A callback that changes the status itself re-enters without deadlock.
    seen.clear();
    m.SetOnChange([&](Status s) {
        seen.push_back(s);
        // This call comes from within the callback for Error, so the second notify is nested in
        // the first and Stopped is recorded before the outer SetStatus returns.
        if (s == Status::Error) m.SetStatus(Status::Stopped, 0);
    });
    m.SetStatus(Status::Error, 5);
    EXPECT_EQ(seen, (std::vector<Status>{Status::Error, Status::Stopped}));

    m.ClearOnChange();
    // The status does change here, but with the callback dropped `seen` keeps its two entries.
    m.SetStatus(Status::Running, 5);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MonitorTest, PollTaskPollsAtOnceAndStopsPromptly) {
    FakeDaemon daemon;
    setFile(File::Valid, daemon.Port());
    MonitorSettings settings;
    // With an hour between polls, only the immediate first poll can report Running in time, and
    // Stop has to interrupt a wait that is far from over.
    settings.interval = std::chrono::hours(1);
    Monitor m(MakeCurlClient(kRequestTimeout), nullptr, settings);
    std::atomic<bool> running{false};
    m.SetOnChange([&](Status s) { running = s == Status::Running; });
    m.Start();
    // A limit on the wait, so that a poll that never comes fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(running);
    auto start = std::chrono::steady_clock::now();
    m.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace tray
