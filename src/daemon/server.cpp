/*
 * Builds, runs and takes down the background daemon of one project. Daemon::create checks the
 * flags and the project, takes the project lock and builds the parts; run starts the signal
 * thread, the worker thread and the client input, then stays in the event loop unless a single
 * cycle was asked for. Work goes through one job queue to the worker. The run context is the
 * shared stop signal: a termination signal or stop cancels it, and shutdown then joins the threads
 * and gives the lock back. RunCommand fixes the order, since signals must be blocked before the
 * first thread exists.
 */
#include "daemon/server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/flags.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/json_write.h"
#include "core/text.h"
#include "daemon/sys_util.h"
#include "project/loader.h"
#include "story/source_map.h"

namespace oru::daemon {

namespace {

// The whole value must be a decimal number of at least 1024. "4096" is used, while "512" and "4k"
// fall back to the default.
std::size_t clientBudgetFromEnv() {
    // Lets tests and constrained setups lower the per-client output budget.
    if (const char* v = std::getenv("ZARNO_DAEMON_CLIENT_BUDGET"); v && *v) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (end && *end == '\0' && n >= 1024) return std::size_t(n);
    }
    return Client::kDefaultBudget;
}

// The lock, the socket and the daemon's state live in .zarno: whoever else
// can write there can replace the socket and answer the writer's requests,
// so the directory must be the user's own and closed to writes by others.
core::Status checkPrivateDir(const std::string& dir) {
    // lstat looks at the entry itself; stat would follow a link and report its target, and the
    // link test below could never match.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return core::fail(core::errnoError("lstat", dir, errno));
    if (S_ISLNK(st.st_mode)) return core::fail(dir + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return core::fail(dir + " is not a directory");
    if (st.st_uid != ::geteuid())
        return core::fail(fmt::format("{} is owned by uid {}, not by the current user (uid {})", dir, st.st_uid,
                                      ::geteuid()));
    // Either write bit is enough to refuse: 0775 fails because of the group bit, while 0755
    // passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return core::fail(fmt::format("{} is writable by group or others (mode {:04o}); remove that with chmod go-w",
                                      dir, st.st_mode & 07777));
    return {};
}

}  // namespace

// Returns the daemon with 0, or null with the exit code: 1 for flags or transport, 2 for the
// project, 3 for the .zarno directory or a lock error, 5 when another daemon holds the lock. An
// early return destroys a partly built object, and its destructor runs shutdown, which is why stop
// and shutdown test their pointers before use.
std::pair<std::unique_ptr<Daemon>, int> Daemon::create(const GlobalOptions& global, const std::vector<std::string>& args) {
    std::unique_ptr<Daemon> d(new Daemon());
    d->global_ = global;
    std::FILE* err = global.err;
    DaemonFlags& f = d->flags_;

    core::FlagSet fs("daemon", "Run background incremental mode");
    fs.setOutput(err);
    fs.boolFlag("watch", &f.watch, true, "Watch project files for changes");
    fs.durationFlag("debounce", &f.debounce, std::chrono::milliseconds(350), "Debounce window for file changes");
    fs.durationFlag("poll", &f.poll, std::chrono::milliseconds(250), "Polling interval for file watcher");
    fs.stringFlag("engine", &f.engine, "deterministic", "Analysis engine (deterministic, llm, both)");
    fs.stringFlag("ipc", &f.ipc, "stdio", "IPC transport (stdio, ws, uds)");
    fs.stringFlag("ipc-addr", &f.ipcAddr, "", "IPC address/path");
    fs.stringFlag("zarno-tools-path", &f.toolsPath, "",
                  "Path to zarno-tools binary (default: zarno-tools, env: ZARNO_TOOLS_PATH)");
    fs.boolFlag("run-on-start", &f.runOnStart, true, "Run analyze once at daemon start");
    fs.boolFlag("once", &f.once, false, "Run one analyze cycle and exit");
    fs.stringFlag("budget", &f.budget, "", "AI budget preset/file (reserved)");
    fs.boolFlag("ai", &f.ai, false, "Enable AI-assisted analysis (reserved)");
    fs.boolFlag("no-ai", &f.noAi, false, "Disable AI-assisted analysis (reserved)");
    fs.boolFlag("follow-script", &f.followScript, false,
                "Watch the writer's script recorded at parse time; after a change, parse it and analyse");
    if (auto r = fs.parse(args); !r) {
        writeErr(err, "Error: failed to parse flags: " + r.error().message() + "\n");
        return {nullptr, 1};
    }

    // An explicit project wins; only without one is it looked up from the current directory.
    std::string root = global.project;
    if (root.empty()) {
        auto found = project::DiscoverProjectFromCWD();
        if (!found) {
            writeErr(err, "Error: " + found.error().message() + "\n");
            writeErr(err, "Hint: Use --project <path> to specify project location\n");
            return {nullptr, 2};
        }
        root = *found;
    }
    project::Loader loader;
    if (auto st = loader.Load(root); !st) {
        writeErr(err, "Error: failed to load project: " + st.error().message() + "\n");
        return {nullptr, 2};
    }
    std::string working(core::trimSpace(loader.ProjectPath()));
    if (working.empty()) working = root;
    // If the path can't be made canonical, the one already found is kept. The .zarno directory and
    // events.jsonl are placed under the result.
    if (auto c = project::canonicalPath(working)) working = *c;
    d->storyPath_ = loader.ResolveStoryJSON();
    if (d->storyPath_.empty()) {
        writeErr(err, "Error: project is missing required file story/story.json\n");
        return {nullptr, 2};
    }
    d->fountainPath_ = loader.ResolveTextFountain();
    // Without the flag `scriptPath_` stays empty, and the later steps that depend on it are
    // skipped.
    if (f.followScript) {
        // The script as the last parse recorded it (story/source.json).
        auto source = story::readSourceMap(working);
        if (!source) {
            writeErr(err, "Error: --follow-script: " + source.error().message() + "\n");
            return {nullptr, 2};
        }
        if (source->script.empty()) {
            writeErr(err, "Error: --follow-script: the project records no script; parse one first with "
                          "'zarno-tools parser parse <script> <project>'\n");
            return {nullptr, 2};
        }
        // The path comes from a file in the project, which may be someone
        // else's: only a Fountain script is followed, so a project cannot have
        // the daemon copy any other file of the user's into it.
        if (!core::asciiLower(source->script).ends_with(".fountain")) {
            writeErr(err, "Error: --follow-script: " + source->script +
                              " is not a .fountain script; only Fountain scripts are followed\n");
            return {nullptr, 2};
        }
        // The extension was compared in lower case, so "Draft.FOUNTAIN" gets here too; the path
        // itself keeps its spelling.
        d->scriptPath_ = source->script;
    }
    d->projectPath_ = working;
    d->zarnoDir_ = working + "/.zarno";
    if (auto st = core::makeDirs(d->zarnoDir_); !st) {
        writeErr(err, "Error: failed to create .zarno directory: " + st.error().message() + "\n");
        return {nullptr, 3};
    }
    // Checked after the directory is made and before the lock is taken, so a new directory and an
    // existing one meet the same rule.
    if (auto st = checkPrivateDir(d->zarnoDir_); !st) {
        writeErr(err, "Error: refusing to use .zarno directory: " + st.error().message() + "\n");
        return {nullptr, 3};
    }
    auto lock = acquireProjectLock(d->zarnoDir_);
    if (!lock) {
        // A held lock gets its own exit code, so a caller can tell a running daemon from a failure
        // to lock.
        if (lock.error().is(kErrAlreadyRunning)) {
            writeErr(err, "Error: project is already locked by another daemon\n");
            return {nullptr, 5};
        }
        writeErr(err, "Error: failed to acquire daemon lock: " + lock.error().message() + "\n");
        return {nullptr, 3};
    }
    // From here the daemon owns the lock, and shutdown gives it back.
    d->lock_ = *lock;

    d->log_ = std::make_unique<Logger>("zarno-oru", "", err);
    d->log_->Info("daemon starting");

    d->eventsPath_ = working + "/events.jsonl";
    d->watchPaths_ = {d->storyPath_, d->eventsPath_};
    if (!d->fountainPath_.empty()) d->watchPaths_.push_back(d->fountainPath_);
    if (!d->scriptPath_.empty()) {
        // The recorded script can be the project's own Fountain file, which is already in the
        // list; it is watched once.
        if (std::find(d->watchPaths_.begin(), d->watchPaths_.end(), d->scriptPath_) == d->watchPaths_.end())
            d->watchPaths_.push_back(d->scriptPath_);
        // Without a Fountain file in the project, the copy is expected at text.fountain in the
        // project directory.
        const std::string copy = d->fountainPath_.empty() ? working + "/text.fountain" : d->fountainPath_;
        d->ownReplaces_ = std::make_unique<OwnReplaces>(std::vector<std::string>{d->storyPath_, copy});
    }
    // A failure here doesn't stop the start: the relay begins afresh and the error is reported as
    // an event.
    if (auto st = d->relay_.markExisting(d->eventsPath_); !st) {
        d->relay_ = EventRelay();
        d->emitDaemonError("failed to initialize events relay: " + st.error().message());
    }

    // Case and outer spaces don't matter: " UDS " becomes "uds", and a blank value means stdio.
    d->transport_ = core::asciiLower(core::trimSpace(f.ipc));
    if (d->transport_.empty()) d->transport_ = "stdio";
    if (d->transport_ != "stdio" && d->transport_ != "uds") {
        writeErr(err, "Error: unsupported IPC transport '" + f.ipc + "' (supported: stdio, uds)\n");
        // The lock is already held at this point. Clearing `lock_` leaves the destructor's
        // shutdown an empty lock instead of one released twice.
        releaseProjectLock(d->lock_);
        d->lock_ = {};
        d->log_->Close();
        return {nullptr, 1};
    }

    // The flag comes first, then the environment variable, then the bare program name.
    d->toolPath_ = f.toolsPath;
    if (d->toolPath_.empty())
        if (const char* env = std::getenv("ZARNO_TOOLS_PATH"); env && *env) d->toolPath_ = env;
    if (d->toolPath_.empty()) d->toolPath_ = "zarno-tools";

    // Must exist before the queue and the client hooks are built, because both take its stop
    // token.
    d->runCtx_ = core::Context::background()->withCancel();
    const core::Time startedAt = core::now();
    d->tracker_ = ProgressTracker(loadStorySceneTotal(d->storyPath_));
    d->queue_ = std::make_unique<JobQueue>(d->runCtx_, d->state_);
    d->tools_ = std::make_unique<tools::ZarnoToolsExecutor>(d->toolPath_);
    // Taken once `watchPaths_` is complete, so each watched file has its starting state.
    d->lastSnapshot_ = snapshotFiles(d->watchPaths_);
    d->ownAppends_ = std::make_unique<OwnAppends>(d->eventsPath_);
    d->state_.init(RuntimeState::Static{startedAt, d->projectPath_, f.watch, f.engine, d->toolPath_, d->transport_});
    d->registerMethods();
    d->listener_ = std::make_unique<Listener>(clientBudgetFromEnv(), d->clientHooks(),
                                              [raw = d.get()](const std::string& m) { raw->emitDaemonError(m); });
    return {std::move(d), 0};
}

Daemon::~Daemon() { shutdown(); }

void Daemon::warn(const std::string& text) {
    // The standard logger's form: local date and time, then the text.
    core::Time t = core::now().local();
    const std::string stamp = core::formatRfc3339(t);  // 2006-01-02T15:04:05...
    // Cuts the stamp by position: characters 0 to 9 are the date and 11 to 18 the time, so the
    // form above gives "2006/01/02 15:04:05". A stamp that is too short leaves the time empty.
    std::string date = stamp.substr(0, 10), time = stamp.size() >= 19 ? stamp.substr(11, 8) : "";
    for (char& c : date)
        if (c == '-') c = '/';
    writeErr(global_.err, date + " " + time + " " + text + "\n");
}

Client::Hooks Daemon::clientHooks() {
    Client::Hooks h;
    // The hooks capture `this`, so the daemon must outlive the clients that call them.
    h.onLine = [this](Client& c, std::string_view line) { handleLine(registry_, c, line); };
    h.warn = [this](const std::string& text) { warn(text); };
    // Checked before every request line: the run context's stop flag is one
    // atomic load, where asking the context would take its lock.
    h.stopping = [token = runCtx_->stopToken()] { return token.stop_requested(); };
    return h;
}

// Returns a copy made under the lock, so the caller can read it while a job changes the original.
RunStats Daemon::currentStats() {
    std::lock_guard lock(statsMu_);
    return stats_;
}

JobResult Daemon::enqueueJob(std::string type, std::string trigger, std::optional<core::Map> params, bool allowQueue,
                             bool wait) {
    return queue_->enqueue(std::move(type), std::move(trigger), std::move(params), allowQueue, wait);
}

// Only gives the signal and joins nothing, so it can be repeated. The context is still null when
// create fails early.
void Daemon::stop() {
    signalsDone_ = true;
    if (runCtx_) runCtx_->cancel();
}

void Daemon::stopDaemon() {
    // Closing first means that new jobs are refused before the run context ends.
    queue_->close();
    stop();
}

// sigtimedwait takes a signal only reliably if it is blocked in every thread, which RunCommand
// sees to. The timeout of 100 ms lets the loop notice `signalsDone_`; a timeout or an interrupted
// wait returns -1 and goes round again. After the first signal the thread ends, and later ones
// stay pending.
void Daemon::signalLoop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!signalsDone_) {
        timespec ts{0, 100'000'000};
        int s = ::sigtimedwait(&set, nullptr, &ts);
        if (s == SIGINT || s == SIGTERM) {
            runCtx_->cancel();
            return;
        }
    }
}

int Daemon::setupIpc() {
    if (transport_ == "stdio") return 0;
    std::string path(core::trimSpace(flags_.ipcAddr));
    if (path.empty()) path = zarnoDir_ + "/zarno-oru.sock";
    if (auto st = listener_->listen(path); !st) {
        writeErr(global_.err, "Error: failed to create UDS listener: " + st.error().message() + "\n");
        return 3;
    }
    // Stored back so that "daemon.started" reports the address in use, also when the default was
    // chosen.
    flags_.ipcAddr = path;
    state_.setIpc("uds");
    return 0;
}

int Daemon::run() {
    // Done before any thread starts, so a failed listen returns with nothing to join.
    if (setupIpc() != 0) return 3;
    signalThread_ = std::thread([this] { signalLoop(); });
    workerThread_ = std::thread([this] {
        queue_->runWorker([this](const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
            // Stays open for the whole job and closes when processJob has returned.
            OwnAppends::Window own(ownAppends_.get());
            return processJob(job, jobCtx);
        });
    });
    if (transport_ == "stdio") listener_->startStdio();
    else listener_->startAccepting(runCtx_);

    emit("daemon.started",
         core::Value(core::Map{{"project", core::Value(projectPath_)},
                               {"watch", core::Value(flags_.watch)},
                               {"debounce", core::Value(core::formatDuration(flags_.debounce))},
                               {"poll", core::Value(core::formatDuration(flags_.poll))},
                               {"engine", core::Value(flags_.engine)},
                               {"executor", core::Value(toolPath_)},
                               {"ipc", core::Value(flags_.ipc)},
                               {"ipcAddr", core::Value(flags_.ipcAddr)}}));

    int startupCode = 0;
    // Without watching there would be nothing else to do, so one analysis runs even if
    // run-on-start is off. The call waits, because the exit code is needed below.
    if (flags_.runOnStart || flags_.once || !flags_.watch) {
        JobResult r = enqueueJob("analyze", "daemon-startup", std::nullopt, true, true);
        startupCode = r.exitCode;
        // An error other than a cancel becomes 3 whatever code the job gave; a cancelled job keeps
        // its 130 for now.
        if (r.err && !r.err->is(core::kCanceled)) startupCode = 3;
    }
    if (flags_.once || !flags_.watch) {
        emit("daemon.stopped", core::Value(core::Map{{"reason", core::Value("completed")},
                                                     {"runs", runStatsValue(currentStats())}}));
        // Only 0 and 4 pass through. A cancelled startup run with 130 therefore ends as 3.
        return startupCode == 0 || startupCode == 4 ? startupCode : 3;
    }
    eventLoop();
    // In watch mode the result of the startup run doesn't affect the exit code.
    return 0;
}

void Daemon::shutdown() {
    // RunCommand calls this and the destructor calls it again; the second call returns here.
    if (shutDown_) return;
    shutDown_ = true;
    stop();
    joinWorkflowRuns();  // background runs end with the run context
    // Clients get a short grace to receive what is queued for them (the answer
    // to "oru.stop", "daemon.stopped"); a client that does not read is left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (listener_) listener_->closeClients(deadline);
    // The worker may still be finishing a job, so it is joined before the clients are released.
    if (workerThread_.joinable()) workerThread_.join();
    if (listener_) listener_->releaseClients();
    if (signalThread_.joinable()) signalThread_.join();
    // Released after both threads have been joined, so another daemon can't take the project while
    // they still run.
    releaseProjectLock(lock_);
    lock_ = {};
    if (log_) log_->Close();
}

int RunCommand(const GlobalOptions& global, const std::vector<std::string>& args) {
    // Before any thread starts: interrupt and termination are taken by the
    // signal thread; SIGPIPE stays blocked so a closed peer is a write error.
    // Children start with an empty mask and default dispositions.
    sigset_t set;
    // Threads inherit the mask of the thread that starts them, so setting it here covers the ones
    // started later.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A tool run, a conversion or any other child never outlives the daemon.
    core::childrenDieWithThisProcess();
    auto [d, code] = Daemon::create(global, args);
    // create has already written the reason to the error stream, so only the code is passed on.
    if (!d) return code;
    int rc = d->run();
    d->shutdown();
    return rc;
}

}  // namespace oru::daemon
