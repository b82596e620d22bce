// `zarno-oru daemon`: usage, start-up failures, the project lock, --once and
// the exit on signals, run against the built program.
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/daemon_harness.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Starts the built program in a fresh project for each test and checks three results: the exit
// code, the text on stderr and the files left behind in the metadata directory. Runs that end by
// themselves go through runDaemon, which returns once the program is done. Tests that talk to a
// live daemon or signal it hold a DaemonProcess instead. The usage text below is compared byte for
// byte, so a change to a flag, its help or its default has to be made here too.
constexpr const char* kDaemonUsage =
    "Usage: zarno-oru daemon [flags]\n\nRun background incremental mode\n\n"
    "  -ai\n    \tEnable AI-assisted analysis (reserved)\n"
    "  -budget string\n    \tAI budget preset/file (reserved)\n"
    "  -debounce duration\n    \tDebounce window for file changes (default 350ms)\n"
    "  -engine string\n    \tAnalysis engine (deterministic, llm, both) (default \"deterministic\")\n"
    "  -follow-script\n    \tWatch the writer's script recorded at parse time; after a change, parse it and analyse\n"
    "  -ipc string\n    \tIPC transport (stdio, ws, uds) (default \"stdio\")\n"
    "  -ipc-addr string\n    \tIPC address/path\n"
    "  -no-ai\n    \tDisable AI-assisted analysis (reserved)\n"
    "  -once\n    \tRun one analyze cycle and exit\n"
    "  -poll duration\n    \tPolling interval for file watcher (default 250ms)\n"
    "  -run-on-start\n    \tRun analyze once at daemon start (default true)\n"
    "  -watch\n    \tWatch project files for changes (default true)\n"
    "  -zarno-tools-path string\n    \tPath to zarno-tools binary (default: zarno-tools, env: ZARNO_TOOLS_PATH)\n";

// Passes no --project, so the program must find the project from its working directory, which is
// the project root unless a test gives another. The call returns only when the program has ended,
// so the arguments must lead to a failure or include --once.
RunResult runDaemon(const DaemonProject& p, std::vector<std::string> args, std::string cwd = "") {
    std::vector<std::string> argv{programPath(), "daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd.empty() ? p.root() : cwd, {{"HOME", p.home()}});
}

TEST(DaemonStart, UsageAndStartupFailures) {
    DaemonProject p;
    auto help = runDaemon(p, {"-h"});
    EXPECT_EQ(help.exitCode, 1);
    EXPECT_EQ(help.err, std::string(kDaemonUsage) + "Error: failed to parse flags: flag: help requested\n");

    auto bad = runDaemon(p, {"--bogus"});
    EXPECT_EQ(bad.exitCode, 1);
    // The parse error appears twice: once before the usage text and once after it with the "Error:
    // " prefix. For -h above, only the second form is printed.
    EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + std::string(kDaemonUsage) +
                           "Error: failed to parse flags: flag provided but not defined: -bogus\n");

    auto ws = runDaemon(p, {"--ipc", "ws"});
    EXPECT_EQ(ws.exitCode, 1);
    // The transport is rejected after the daemon has announced its start, so the next check makes
    // sure this late failure leaves no lock.
    EXPECT_EQ(ws.err, "daemon starting\nError: unsupported IPC transport 'ws' (supported: stdio, uds)\n");
    EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));

    TempDir empty;
    auto none = runDaemon(p, {}, empty.path());
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_NE(none.err.find("\nHint: Use --project <path> to specify project location\n"), std::string::npos);

    // A project without its story: exit 2 and no metadata directory.
    TempDir bare;
    writeFile(bare / "text.fountain", "x");
    auto noStory = run({programPath(), "daemon", "--project", bare.path()}, bare.path(), {{"HOME", p.home()}});
    EXPECT_EQ(noStory.exitCode, 2);
    EXPECT_FALSE(pathPresent(bare / ".zarno"));

    // A regular file where the socket goes: exit 3 and the lock released.
    writeFile(p.zarno("zarno-oru.sock"), "not a socket");
    // The blanks and capitals in " UDS " are deliberate. The name must be trimmed and compared
    // without regard to case, or this run would end with exit 1 and the unsupported transport
    // message instead of reaching the socket path.
    auto sock = runDaemon(p, {"--ipc", " UDS ", "--zarno-tools-path", p.fakeTool(), "--once"});
    EXPECT_EQ(sock.exitCode, 3);
    EXPECT_NE(sock.err.find("Error: failed to create UDS listener: ipc path exists and is not a socket: " +
                            p.zarno("zarno-oru.sock") + "\n"),
              std::string::npos);
    EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));
}

// Another user who can write to .zarno can replace the socket: the daemon
// starts only in a directory of its own user that nobody else can write to.
TEST(DaemonStart, RefusesAMetadataDirectoryOthersControl) {
    DaemonProject p;
    const std::string dir = p.zarno("");
    // Drops the trailing separator, because the expected messages name the directory without it.
    const std::string zarno = dir.substr(0, dir.size() - 1);
    ::mkdir(zarno.c_str(), 0755);
    // Each row breaks one condition only: 0775 has the write bit for the group, 0757 the one for
    // others, and the last row has a good mode but a foreign owner.
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string why;
    } cases[] = {
        {0775, ::geteuid(), zarno + " is writable by group or others (mode 0775); remove that with chmod go-w"},
        {0757, ::geteuid(), zarno + " is writable by group or others (mode 0757); remove that with chmod go-w"},
        {0755, ::geteuid() + 1,
         zarno + " is owned by uid " + std::to_string(::geteuid() + 1) + ", not by the current user (uid " +
             std::to_string(::geteuid()) + ")"},
    };
    for (const auto& c : cases) {
        // Sets the mode explicitly, since the mode given to mkdir is reduced by the umask and the
        // previous row left another one.
        ASSERT_EQ(::chmod(zarno.c_str(), c.mode), 0);
        // A group of -1 leaves the group unchanged. The first two rows keep the current owner, so
        // a failed chown is accepted only for the row that changes it.
        if (::chown(zarno.c_str(), c.owner, gid_t(-1)) != 0) {
            ASSERT_NE(c.owner, ::geteuid());
            continue;  // changing the owner takes privileges this run lacks
        }
        auto r = runDaemon(p, {"--once", "--zarno-tools-path", p.fakeTool()});
        EXPECT_EQ(r.exitCode, 3) << c.why;
        // Comparing the whole of stderr also shows that the refusal comes before the "daemon
        // starting" line.
        EXPECT_EQ(r.err, "Error: refusing to use .zarno directory: " + c.why + "\n");
        EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));
        // Hands the directory back, so that the owner is not what a later run trips over.
        ASSERT_EQ(::chown(zarno.c_str(), ::geteuid(), gid_t(-1)), 0);
    }
    ASSERT_EQ(::chmod(zarno.c_str(), 0755), 0);
    // The same directory passes once mode and owner are right, which ties the refusals above to
    // those two properties.
    EXPECT_EQ(runDaemon(p, {"--once", "--zarno-tools-path", p.fakeTool()}).exitCode, 0);
}

TEST(DaemonStart, OnceModeExitCodes) {
    DaemonProject p;
    const std::string tool = p.fakeTool();
    // Pairs the tool's exit code with the daemon's: 0 and 4 pass through, while 2 comes out as 3.
    struct Case {
        std::string exit;
        int want;
    } cases[] = {{"0", 0}, {"4", 4}, {"2", 3}};
    for (const auto& c : cases) {
        // With neither watching nor a start-up run requested, the daemon still does one analysis
        // and ends by itself, without --once.
        DaemonProcess d(p, {"--watch=false", "--run-on-start=false", "--zarno-tools-path", tool},
                        {{"FAKE_EXIT", c.exit}});
        d.send(request(1, "oru.subscribe", R"({"topics":["daemon.stopped"]})"));
        EXPECT_EQ(d.wait(10s), c.want) << c.exit;
        auto stopped = d.out().nextContaining(R"("topic":"daemon.stopped")", 2s);
        ASSERT_TRUE(stopped) << c.exit;
        EXPECT_NE(stopped->find(R"("reason":"completed")"), std::string::npos);
    }
    // Must stay ahead of the run with the missing tool, so that the count covers just the three
    // cases above.
    EXPECT_EQ(p.callCount(), 3);  // one start-up analysis each, also with --run-on-start=false
    EXPECT_EQ(runDaemon(p, {"--once", "--zarno-tools-path", p.tmp() + "/missing"}).exitCode, 3);
}

TEST(DaemonStart, LockIsExclusiveAndStaleLocksAreReclaimed) {
    DaemonProject p;
    const std::string tool = p.fakeTool();
    // Watching stays on by default, so this daemon keeps running and holds the lock until it is
    // signalled.
    DaemonProcess first(p, {"--zarno-tools-path", tool, "--run-on-start=false"});
    ASSERT_TRUE(waitForPath(p.zarno("daemon.lock"), 5s));
    first.send(request(1, "oru.ping"));
    // The lock is read only after the daemon has answered, not as soon as the file appears, when
    // its content might still be incomplete.
    ASSERT_TRUE(first.out().nextContaining("pong", 5s));
    const std::string lock = readFile(p.zarno("daemon.lock"));
    // rfind with position 0 tests for a prefix; the start time after it differs on each run.
    EXPECT_EQ(lock.rfind("{\"pid\":" + std::to_string(first.pid()) + ",\"startedAt\":\"", 0), 0u);

    auto second = runDaemon(p, {"--zarno-tools-path", tool});
    EXPECT_EQ(second.exitCode, 5);
    EXPECT_EQ(second.err, "Error: project is already locked by another daemon\n");
    // The refused daemon must leave the holder's lock untouched, byte for byte.
    EXPECT_EQ(readFile(p.zarno("daemon.lock")), lock);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(3s), 0);
    EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));

    // A lock left by a process that is gone is replaced.
    pid_t dead = fork();
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    if (dead == 0) _exit(0);
    // Reaping matters: until then the child is a zombie and its pid still counts as existing, so
    // the lock would not look stale.
    waitpid(dead, nullptr, 0);
    writeFile(p.zarno("daemon.lock"), "{\"pid\":" + std::to_string(dead) + ",\"startedAt\":\"x\"}\n");
    EXPECT_EQ(runDaemon(p, {"--once", "--zarno-tools-path", tool}).exitCode, 0);

    // One that cannot be read back is never reclaimed.
    writeFile(p.zarno("daemon.lock"), "{\"pid\":0}\n");
    // The content is valid JSON, but 0 identifies no single process. The lock therefore counts as
    // held, with the same exit code 5 as for a live daemon.
    EXPECT_EQ(runDaemon(p, {"--once", "--zarno-tools-path", tool}).exitCode, 5);
}

TEST(DaemonStart, EightStartersOnAStaleLockLeaveOneDaemon) {
    DaemonProject p;
    const std::string tool = p.fakeTool();
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    writeFile(p.zarno("daemon.lock"), "{\"pid\":" + std::to_string(dead) + "}\n");
    std::vector<std::unique_ptr<DaemonProcess>> ds;
    for (int i = 0; i < 8; ++i)
        ds.push_back(std::make_unique<DaemonProcess>(p, std::vector<std::string>{"--zarno-tools-path", tool,
                                                                                 "--run-on-start=false"}));
    // The losers exit at once; on a slow machine (or an instrumented build)
    // starting eight processes takes a while, so they get a generous deadline
    // together, and the one still running afterwards is the winner.
    int fives = 0;
    DaemonProcess* winner = nullptr;
    std::vector<bool> ended(ds.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every process still running for 50 ms in turn, so a pass takes about 400 ms at most.
    // It stops when one is left or at the deadline.
    for (int left = int(ds.size()); left > 1 && std::chrono::steady_clock::now() < deadline;) {
        for (std::size_t i = 0; i < ds.size(); ++i) {
            if (ended[i]) continue;
            if (auto code = ds[i]->wait(50ms)) {
                ended[i] = true;
                --left;
                // An exit with any other code also lowers the number left but is not counted here,
                // so the check for seven fails.
                if (*code == 5) ++fives;
            }
        }
    }
    for (std::size_t i = 0; i < ds.size(); ++i)
        if (!ended[i]) {
            EXPECT_EQ(winner, nullptr) << "two daemons still running";
            winner = ds[i].get();
        }
    EXPECT_EQ(fives, 7);
    // Still null if all eight ended, since the number left is checked only between passes.
    ASSERT_NE(winner, nullptr);
    // The comma after the pid is part of the match; without it, pid 12 would also match a lock
    // that holds 123.
    EXPECT_EQ(readFile(p.zarno("daemon.lock")).rfind("{\"pid\":" + std::to_string(winner->pid()) + ",", 0), 0u);
    winner->signal(SIGINT);
    EXPECT_EQ(winner->wait(3s), 0);
}

TEST(DaemonStart, SignalsStopCleanlyWithNothingLeftBehind) {
    for (int sig : {SIGINT, SIGTERM}) {
        DaemonProject p;
        const std::string gate = p.tmp() + "/gate";
        DaemonProcess d(p, {"--ipc", "uds", "--zarno-tools-path", p.fakeTool()},
                        {{"FAKE_GATE", gate}, {"FAKE_GRANDCHILD", "1"}});
        // The start-up analysis is running (blocked in the tool) when the signal comes.
        ASSERT_TRUE(waitForPath(p.tmp() + "/grandchild.pid", 5s));
        ASSERT_TRUE(waitForPath(p.zarno("zarno-oru.sock"), 5s));
        struct stat st {};
        ASSERT_EQ(::stat(p.zarno("zarno-oru.sock").c_str(), &st), 0);
        // Only the owner may read or write the socket, which on Linux is what connecting to it
        // requires.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const pid_t tool = std::stoi(readFile(p.tmp() + "/tool.pid"));
        const pid_t grandchild = std::stoi(readFile(p.tmp() + "/grandchild.pid"));
        d.signal(sig);
        // The gate file is never created here, so the tool cannot finish by its own means; ending
        // within 3 s means that the daemon did not wait for it to complete.
        EXPECT_EQ(d.wait(3s), 0) << sig;
        EXPECT_FALSE(pathPresent(p.zarno("daemon.lock")));
        EXPECT_FALSE(pathPresent(p.zarno("zarno-oru.sock")));
        // The grandchild is not a child of the test process, so waitpid cannot be used on it. Its
        // /proc entry is watched instead, with a second's grace for it to be reaped.
        EXPECT_TRUE(waitForPath("/proc/" + std::to_string(grandchild), 1s, false) || !processAlive(grandchild));
        EXPECT_FALSE(processAlive(tool));
        EXPECT_FALSE(processAlive(grandchild));
    }
}

}  // namespace
