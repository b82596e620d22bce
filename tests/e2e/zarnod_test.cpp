// The built zarnod on loopback with a temporary HOME: its runtime file, its
// refusals of requests from other pages, and a project imported from the
// bundled screenplay worked through its real zarno-oru daemon and zarno-tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/daemon_harness.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::TempDir;

// Drives the built zarnod over HTTP and checks what it answers and what it leaves on disk. Zarnod
// starts the program under a given HOME, learns the port from the runtime file and the token from
// a served page, and sends requests with the headers the server asks for. EventStream reads the
// event stream on a second thread while a test goes on making requests. A failed start leaves
// port() at 0, so a test asserts on it before it sends anything.
std::string zarnodPath() { return (fs::path(testsupport::programPath()).parent_path() / "zarnod").string(); }

// Starts `argv` with HOME set and the voice services on a closed loopback port.
pid_t spawnWithHome(const std::vector<std::string>& argv, const std::string& home, const std::string& cwd = "",
                    const std::map<std::string, std::string>& env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        // These come before the voice endpoints are set, so an entry for one of those five names
        // would be overwritten.
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        for (const char* v : {"ZARNO_TTS_VOICEBOX_ENDPOINT", "ZARNO_TTS_KITTENTTS_ENDPOINT", "ZARNO_TTS_OPENAI_ENDPOINT",
                              "ZARNO_TTS_ELEVENLABS_ENDPOINT", "ZARNO_TTS_SONRA_ENDPOINT"})
            setenv(v, "http://127.0.0.1:9", 1);
        // Without this, a value inherited from the shell that runs the tests could lead
        // configuration lookups away from the temporary HOME.
        unsetenv("XDG_CONFIG_HOME");
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process. A wrong directory or a failed execv therefore shows up only as status 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // execv wants a null-terminated array of char*. It does not change the strings, so casting
        // away const is sound.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The caller owns the child from here and has to reap it, with waitExit or waitpid.
    return pid;
}

// Polls every 20 ms instead of blocking, so that the timeout holds. A death by signal is reported
// as a shell does it: SIGKILL (9) gives 137. nullopt means the child was not reaped in time. Once
// a call has returned a status the pid is spent, and another call for it would just run into the
// timeout.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// One running zarnod.
class Zarnod {
public:
    // Waits up to 500 rounds of 20 ms, about 10 seconds, for the runtime file to name this child.
    // If that does not happen the port stays 0 and no page is fetched.
    explicit Zarnod(const std::string& home, const std::map<std::string, std::string>& env = {}) : home_(home) {
        pid_ = spawnWithHome({zarnodPath()}, home, "", env);
        const std::string file = runtimeFile();
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            if (fs::exists(file)) {
                // Parsing with exceptions off turns a half-written file into a discarded value.
                // That is not an object, so the loop tries again.
                auto j = json::parse(testsupport::readFile(file), nullptr, false);
                // Comparing the pid keeps a file left by an earlier process from supplying its
                // port.
                if (j.is_object() && j.value("pid", 0) == pid_) port_ = j.value("port", 0);
            }
            if (port_ == 0) std::this_thread::sleep_for(20ms);
        }
        if (port_ == 0) return;
        auto page = client().Get("/projects/index.html");
        if (!page || page->status != 200) page = client().Get("/index.html");
        if (page) {
            // The token is taken as the 64 characters after this marker. It stays empty if the
            // page lacks the marker.
            const std::string marker = "name=\"zarnod-token\" content=\"";
            auto at = page->body.find(marker);
            if (at != std::string::npos) token_ = page->body.substr(at + marker.size(), 64);
        }
    }
    // Asks politely first and kills after 10 seconds, so no process outlives its test. An already
    // reaped child is skipped, because the system may have given its pid to another process.
    ~Zarnod() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            if (!waitExit(pid_, 10s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    std::string runtimeFile() const { return home_ + "/.zarno/runtime.json"; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Each call makes a new connection object. The read timeout is 300 seconds because some
    // answers, such as that of /api/analyze, come only when the work is done.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(300, 0);
        return c;
    }
    // The two headers a changing request must carry. The refusal cases leave out or alter one at a
    // time.
    httplib::Headers own() const { return {{"Origin", origin()}, {"X-Zarnod-Token", token_}}; }
    // Sends neither Origin nor token, as reads need none. It uses EXPECT because ASSERT cannot be
    // used in a function that returns a value. A failed connection therefore returns null, and a
    // body that is not JSON a discarded value.
    json get(const std::string& path, int want = 200) const {
        auto r = client().Get(path.c_str());
        EXPECT_TRUE(r) << path;
        if (!r) return {};
        EXPECT_EQ(r->status, want) << path << ": " << r->body;
        return json::parse(r->body, nullptr, false);
    }
    json post(const std::string& path, const json& body, int want = 200) const {
        auto r = client().Post(path.c_str(), own(), body.dump(), "application/json");
        EXPECT_TRUE(r) << path;
        if (!r) return {};
        EXPECT_EQ(r->status, want) << path << ": " << r->body;
        return json::parse(r->body, nullptr, false);
    }
    // exited_ is set only if the child was reaped, so after a timeout the destructor still ends
    // it.
    std::optional<int> stopWith(int sig) {
        kill(pid_, sig);
        auto code = waitExit(pid_, 15s);
        exited_ = code.has_value();
        return code;
    }
    // Sends no signal: it is for an exit that was asked for over HTTP.
    std::optional<int> waitForExit() {
        auto code = waitExit(pid_, 15s);
        exited_ = code.has_value();
        return code;
    }

private:
    std::string home_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
    bool exited_ = false;
};

// Encoding keeps characters such as & and = in a path from splitting the query string.
std::string q(const std::string& s) { return httplib::detail::encode_query_param(s); }

TEST(Zarnod, RuntimeFileNamesTheLiveProcessOnly) {
    TempDir home;
    // A runtime file left by a zarnod that is gone is replaced.
    testsupport::writeFile(home.path() + "/.zarno/runtime.json",
                           R"({"pid":999999,"port":1,"startedAt":"x","version":"0"})");
    // The constructor accepts only a file with the new pid, so a port above 0 already proves that
    // the old file was replaced.
    Zarnod z(home.path());
    ASSERT_GT(z.port(), 0);
    auto health = z.get("/api/health");
    for (const char* key : {"ok", "service", "version", "uptime_seconds", "pid", "port", "project_count", "active_jobs"})
        EXPECT_TRUE(health.contains(key)) << key;
    EXPECT_EQ(health["pid"], z.pid());
    EXPECT_EQ(health["port"], z.port());
    EXPECT_EQ(z.get("/api/projects"), json::array());

    // Same HOME, hence the same runtime file: the second process must give way and name the first
    // one's pid.
    auto second = testsupport::run({zarnodPath()}, "", {{"HOME", home.path()}});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "zarnod: zarnod is already running (pid " + std::to_string(z.pid()) + ")\n");

    // Status 0 shows that the signal was handled. A process killed by SIGTERM (15) would give 143
    // here.
    EXPECT_EQ(z.stopWith(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(z.runtimeFile()));

    // The stop request ends it the same way.
    Zarnod again(home.path());
    ASSERT_GT(again.port(), 0);
    again.post("/api/stop", json::object());
    EXPECT_EQ(again.waitForExit(), 0);
    EXPECT_FALSE(fs::exists(again.runtimeFile()));
}

TEST(Zarnod, RefusesRequestsThatAreNotTheAppsOwn) {
    TempDir home, elsewhere;
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), home.path() + "/harbour");
    // A complete project that is not registered, so a 403 for it cannot be put down to missing
    // files.
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), elsewhere.path() + "/other");
    testsupport::writeFile(elsewhere.path() + "/other/media.json",
                           R"({"assets":[{"id":"ma_1","path":"/etc/passwd","type":"artwork"}]})");
    Zarnod z(home.path());
    ASSERT_GT(z.port(), 0);
    ASSERT_EQ(z.token().size(), 64u);
    const std::string project = home.path() + "/harbour";
    z.post("/api/projects", {{"path", project}});
    const std::string host = "127.0.0.1:" + std::to_string(z.port());

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    // The status tells which check refused: 421 for the Host; 403 for the origin, token, fetch
    // site or an unregistered path; 400 for a malformed id; 404 for something not found; 422 for a
    // path that cannot be added. Cases about a later check carry a valid Origin and token so that
    // they get that far.
    const Case cases[] = {
        {"foreign Host", "GET", "/api/projects", {{"Host", "attacker.example:" + std::to_string(z.port())}}, "", 421},
        {"foreign Origin", "POST", "/api/stop", {{"Origin", "http://attacker.example"}, {"X-Zarnod-Token", z.token()}}, "{}", 403},
        {"missing Origin", "POST", "/api/stop", {{"X-Zarnod-Token", z.token()}}, "{}", 403},
        {"missing token", "POST", "/api/analyze", {{"Origin", z.origin()}}, R"({"projectPath":")" + project + "\"}", 403},
        {"wrong token", "POST", "/api/stop", {{"Origin", z.origin()}, {"X-Zarnod-Token", std::string(64, '0')}}, "{}", 403},
        {"cross-site read", "GET", "/api/projects/details", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
        {"unregistered project", "GET", "/api/outline?projectPath=" + q(elsewhere.path() + "/other"), {}, "", 403},
        {"registered path climbed out of", "GET", "/api/stats?projectPath=" + q(project + "/../../etc"), {}, "", 403},
        {"relative project path", "GET", "/api/outline?projectPath=harbour", {}, "", 403},
        {"unregistered project changed", "POST", "/api/findings/action", {{"Origin", z.origin()}, {"X-Zarnod-Token", z.token()}},
         json{{"projectPath", elsewhere.path() + "/other"}, {"signalId", "x"}, {"action", "ack"}}.dump(), 403},
        {"media outside the registry", "GET", "/api/media/file?projectPath=" + q(project) + "&id=ma_1", {}, "", 404},
        {"a path as a table read", "GET", "/api/tableread/file?projectPath=" + q(project) + "&read=..%2F..&track=x", {}, "", 400},
        {"a path as a track", "GET", "/api/tableread/file?projectPath=" + q(project) + "&read=1&track=..%2Fx", {}, "", 400},
        {"add a directory without a project", "POST", "/api/projects", {{"Origin", z.origin()}, {"X-Zarnod-Token", z.token()}},
         json{{"path", elsewhere.path()}}.dump(), 422},
        {"add a file that is no script", "POST", "/api/projects", {{"Origin", z.origin()}, {"X-Zarnod-Token", z.token()}},
         json{{"path", project + "/story/story.json"}}.dump(), 422},
        {"page outside the app", "GET", "/../../etc/passwd", {}, "", 404},
        {"an option as a finding's id", "GET", "/api/finding?projectPath=" + q(project) + "&signalId=--project%3D%2F", {}, "",
         400},
        {"an option as a character", "POST", "/api/cast", {{"Origin", z.origin()}, {"X-Zarnod-Token", z.token()}},
         json{{"projectPath", project}, {"characterId", "--force"}, {"voiceProfileId", "narrator"}}.dump(), 400},
    };
    for (const auto& c : cases) {
        auto cli = z.client();
        httplib::Headers h = c.headers;
        auto r = std::string(c.method) == "GET" ? cli.Get(c.path.c_str(), h)
                                                : cli.Post(c.path.c_str(), h, c.body, "application/json");
        // A fatal check, because the lines below dereference the response.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        // Refusals are held to the header rules too: no permission for other origins to read them,
        // and a script policy limited to the app itself.
        EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << c.name;
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos) << c.name;
    }
    // Nothing refused left a trace: the server still runs, the stranger was not added.
    auto listed = z.get("/api/projects");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"], project);
    (void)host;
}

TEST(Zarnod, SaysWhyAProjectsDaemonCannotStart) {
    TempDir home, work;
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), work.path() + "/harbour");
    const std::string project = work.path() + "/harbour";
    // A .zarno that is a symbolic link makes the project's daemon refuse the project.
    fs::create_directories(work.path() + "/elsewhere");
    // The target exists, so it is the link itself that is refused and not a dangling path.
    fs::create_directory_symlink(work.path() + "/elsewhere", project + "/.zarno");
    Zarnod z(home.path());
    ASSERT_GT(z.port(), 0);
    // Adding the project succeeds; the failure shows only when its daemon is needed.
    z.post("/api/projects", {{"path", project}});
    auto opened = z.post("/api/project/open", {{"projectPath", project}}, 503);
    EXPECT_EQ(opened["daemon"]["state"], "failed");
    EXPECT_NE(opened["daemon"]["error"].get<std::string>().find(".zarno is a symbolic link"), std::string::npos)
        << opened.dump();
    // A plain read of the same project reports the failure in a top-level error, not inside a
    // daemon object.
    auto page = z.get("/api/findings?projectPath=" + q(project), 503);
    EXPECT_NE(page["error"].get<std::string>().find("could not start"), std::string::npos) << page.dump();
}

TEST(Zarnod, SaysWhichProgramIsMissing) {
    TempDir home, work;
    fs::copy_file(testsupport::sourcePath("examples/the-night-ferry.fountain"), work.path() + "/ferry.fountain");
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), work.path() + "/harbour");
    Zarnod z(home.path(), {{"ZARNO_ORU_BIN", work.path() + "/no/zarno-oru"},
                           {"ZARNO_TOOLS_PATH", work.path() + "/no/zarno-tools"}});
    ASSERT_GT(z.port(), 0);
    // Importing a screenplay needs zarno-tools, so the add itself fails. The ready project below
    // can be added without it and fails only on opening, for want of zarno-oru.
    auto imported = z.post("/api/projects", {{"path", work.path() + "/ferry.fountain"}}, 503);
    EXPECT_NE(imported["error"].get<std::string>().find("zarno-tools is missing"), std::string::npos) << imported.dump();
    z.post("/api/projects", {{"path", work.path() + "/harbour"}});
    auto opened = z.post("/api/project/open", {{"projectPath", work.path() + "/harbour"}}, 503);
    EXPECT_NE(opened["daemon"]["error"].get<std::string>().find("zarno-oru is missing"), std::string::npos)
        << opened.dump();
}

// Collects the event stream's data lines on a thread.
class EventStream {
public:
    EventStream(const Zarnod& z, const std::string& project) : client_(z.client()) {
        // The thread is started in the body, not in the initializer list, because it uses mu_,
        // text_ and stop_, which are declared after thread_ and would not exist yet.
        thread_ = std::thread([this, path = "/api/events?projectPath=" + q(project)] {
            client_.Get(path.c_str(), [this](const char* data, size_t n) {
                std::lock_guard lock(mu_);
                text_.append(data, n);
                // Returning false ends the request, so a chunk that arrives after the stop flag is
                // set is the last one.
                return !stop_;
            });
        });
    }
    // The flag alone would not wake a Get that waits for data, so the connection is stopped as
    // well. The join must come before the members the thread uses are destroyed.
    ~EventStream() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    // Searches everything received so far, so an event that came before the call counts and one
    // split over two chunks is still found. The inner block frees the lock before the sleep so
    // that the reader can append.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mu_);
                if (text_.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mu_;
    std::string text_;
    std::atomic<bool> stop_{false};
};

TEST(Zarnod, WorksAnImportedScriptThroughItsOwnDaemonAndStopsOnlyThat) {
    TempDir home, work;
    fs::copy_file(testsupport::sourcePath("examples/the-night-ferry.fountain"), work.path() + "/ferry.fountain");
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), work.path() + "/harbour");
    const std::string harbour = work.path() + "/harbour";
    // A daemon that zarnod did not start: zarnod uses it and leaves it running.
    pid_t foreign = spawnWithHome({testsupport::programPath(), "daemon", "--project", harbour, "--ipc", "uds",
                                   "--zarno-tools-path", testsupport::toolsProgramPath()},
                                  home.path());
    // The socket shows that this daemon is up, so zarnod can find it when harbour is opened.
    ASSERT_TRUE(testsupport::waitForPath(harbour + "/.zarno/zarno-oru.sock", 10s));

    Zarnod z(home.path());
    ASSERT_GT(z.port(), 0);
    auto imported = z.post("/api/projects", {{"path", work.path() + "/ferry.fountain"}});
    // The import makes a project directory beside the script, named after it without the
    // extension.
    const std::string project = work.path() + "/ferry";
    EXPECT_EQ(imported["path"], project);
    EXPECT_EQ(imported["title"], "The Night Ferry");
    EXPECT_GT(imported["scenes"].get<int>(), 0);
    z.post("/api/projects", {{"path", harbour}});

    // Opened before the project is, to catch the event of its daemon starting.
    EventStream events(z, project);
    auto opened = z.post("/api/project/open", {{"projectPath", project}});
    EXPECT_EQ(opened["daemon"]["state"], "running");
    EXPECT_EQ(opened["daemon"]["ours"], true);
    const pid_t ours = opened["daemon"]["pid"].get<pid_t>();
    // Matched as raw text, so it depends on the order of the keys and on there being no spaces.
    EXPECT_TRUE(events.waitFor(R"("data":{"ours":true,"state":"running"},"topic":"zarnod.daemon")", 5s));
    auto theirs = z.post("/api/project/open", {{"projectPath", harbour}});
    EXPECT_EQ(theirs["daemon"]["ours"], false);

    auto analysed = z.post("/api/analyze", {{"projectPath", project}});
    EXPECT_EQ(analysed["status"], "completed") << analysed.dump();
    EXPECT_TRUE(events.waitFor("\"topic\":\"oru.analysis.completed\"", 20s));

    // The projects page says when the project was last analysed.
    bool listed = false;
    // Without the flag, a project absent from the list would pass, as the check inside the loop
    // would not run.
    for (const auto& p : z.get("/api/projects/details"))
        if (p["path"] == project) {
            listed = true;
            EXPECT_FALSE(p["lastAnalysis"].get<std::string>().empty()) << p.dump();
        }
    EXPECT_TRUE(listed);

    auto outline = z.get("/api/outline?projectPath=" + q(project));
    ASSERT_GT(outline["scenes"].size(), 0u);
    EXPECT_FALSE(outline["scenes"][0]["heading"].get<std::string>().empty());

    auto page = z.get("/api/findings?projectPath=" + q(project) + "&limit=5");
    ASSERT_FALSE(page["signals"].empty()) << page.dump();
    const std::string id = page["signals"][0]["signalId"];
    z.post("/api/findings/action", {{"projectPath", project}, {"signalId", id}, {"action", "ack"}, {"note", "<b>seen</b>"}});
    auto shown = z.get("/api/finding?projectPath=" + q(project) + "&signalId=" + id);
    EXPECT_EQ(shown["data"]["signal"]["state"], "acknowledged") << shown.dump();
    auto acked = z.get("/api/findings?projectPath=" + q(project) + "&state=acknowledged");
    ASSERT_EQ(acked["signals"].size(), 1u);
    EXPECT_EQ(acked["total"], 1);
    // The total counts all findings and not the page: with limit=1 it still equals the total in
    // the statistics.
    EXPECT_EQ(z.get("/api/findings?projectPath=" + q(project) + "&limit=1")["total"],
              z.get("/api/stats?projectPath=" + q(project))["total"]);
    EXPECT_EQ(acked["signals"][0]["signalId"], id);

    auto pdf = z.client().Get(("/api/report.pdf?projectPath=" + q(project)).c_str());
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->status, 200);
    EXPECT_EQ(pdf->body.substr(0, 5), "%PDF-");
    // A part, as an audio player asks for one when it seeks.
    auto part = z.client().Get(("/api/report.pdf?projectPath=" + q(project)).c_str(), {{"Range", "bytes=1-3"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Range ends are inclusive and count from 0, so bytes 1 to 3 of "%PDF-" are "PDF".
    EXPECT_EQ(part->body, "PDF");

    // A project whose directory went away stays listed, as missing.
    testsupport::copyTree(testsupport::sourcePath("examples/harbour-lights"), work.path() + "/gone");
    z.post("/api/projects", {{"path", work.path() + "/gone"}});
    fs::remove_all(work.path() + "/gone");
    auto details = z.get("/api/projects/details");
    // The ferry, harbour and gone, in the order they were added, which puts the missing one at
    // index 2. The plain list below leaves it out and has two.
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[2]["path"], work.path() + "/gone");
    EXPECT_EQ(details[2]["missing"], true);
    EXPECT_EQ(z.get("/api/projects").size(), 2u);

    EXPECT_EQ(z.stopWith(SIGTERM), 0);
    EXPECT_FALSE(testsupport::processAlive(ours));
    EXPECT_TRUE(testsupport::processAlive(foreign));
    // This daemon is the test's own child, so the test has to end and reap it.
    kill(foreign, SIGTERM);
    EXPECT_TRUE(waitExit(foreign, 10s).has_value());
}

}  // namespace
