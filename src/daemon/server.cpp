#include "daemon/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/flags.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/json_write.h"
#include "project/loader.h"

namespace oru::daemon {

namespace {

std::string sysText(int err) {
    std::string t = std::strerror(err);
    if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z') t[0] = char(t[0] - 'A' + 'a');
    return t;
}

void signalFd(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
    std::uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

void writeErr(std::FILE* f, std::string_view text) {
    if (f) std::fwrite(text.data(), 1, text.size(), f);
}

std::string lowerTrim(std::string_view s) {
    std::string out(core::trimSpace(s));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Absolute path with symbolic links resolved; a path that does not exist stays absolute.
core::Result<std::string> canonicalPath(const std::string& path) {
    auto abs = project::absPath(std::string(core::trimSpace(path)));
    if (!abs) return abs;
    char buf[PATH_MAX];
    if (::realpath(abs->c_str(), buf)) return std::string(buf);
    if (errno == ENOENT) return abs;
    return core::fail(core::errnoError("lstat", *abs, errno));
}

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
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return core::fail(core::errnoError("lstat", dir, errno));
    if (S_ISLNK(st.st_mode)) return core::fail(dir + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return core::fail(dir + " is not a directory");
    if (st.st_uid != ::geteuid())
        return core::fail(fmt::format("{} is owned by uid {}, not by the current user (uid {})", dir, st.st_uid,
                                      ::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return core::fail(fmt::format("{} is writable by group or others (mode {:04o}); remove that with chmod go-w",
                                      dir, st.st_mode & 07777));
    return {};
}

}  // namespace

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
    if (auto r = fs.parse(args); !r) {
        writeErr(err, "Error: failed to parse flags: " + r.error().message() + "\n");
        return {nullptr, 1};
    }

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
    if (auto c = canonicalPath(working)) working = *c;
    d->storyPath_ = loader.ResolveStoryJSON();
    if (d->storyPath_.empty()) {
        writeErr(err, "Error: project is missing required file story/story.json\n");
        return {nullptr, 2};
    }
    d->fountainPath_ = loader.ResolveTextFountain();
    d->projectPath_ = working;
    d->zarnoDir_ = working + "/.zarno";
    if (auto st = core::makeDirs(d->zarnoDir_); !st) {
        writeErr(err, "Error: failed to create .zarno directory: " + st.error().message() + "\n");
        return {nullptr, 3};
    }
    if (auto st = checkPrivateDir(d->zarnoDir_); !st) {
        writeErr(err, "Error: refusing to use .zarno directory: " + st.error().message() + "\n");
        return {nullptr, 3};
    }
    auto lock = acquireProjectLock(d->zarnoDir_);
    if (!lock) {
        if (lock.error().is(kErrAlreadyRunning)) {
            writeErr(err, "Error: project is already locked by another daemon\n");
            return {nullptr, 5};
        }
        writeErr(err, "Error: failed to acquire daemon lock: " + lock.error().message() + "\n");
        return {nullptr, 3};
    }
    d->lock_ = *lock;

    d->log_ = std::make_unique<Logger>("zarno-oru", "", err);
    d->log_->Info("daemon starting");

    d->eventsPath_ = working + "/events.jsonl";
    d->watchPaths_ = {d->storyPath_, d->eventsPath_};
    if (!d->fountainPath_.empty()) d->watchPaths_.push_back(d->fountainPath_);
    if (auto st = d->relay_.markExisting(d->eventsPath_); !st) {
        d->relay_ = EventRelay();
        d->emitDaemonError("failed to initialize events relay: " + st.error().message());
    }

    d->transport_ = lowerTrim(f.ipc);
    if (d->transport_.empty()) d->transport_ = "stdio";
    if (d->transport_ != "stdio" && d->transport_ != "uds") {
        writeErr(err, "Error: unsupported IPC transport '" + f.ipc + "' (supported: stdio, uds)\n");
        releaseProjectLock(d->lock_);
        d->lock_ = {};
        d->log_->Close();
        return {nullptr, 1};
    }

    d->toolPath_ = f.toolsPath;
    if (d->toolPath_.empty())
        if (const char* env = std::getenv("ZARNO_TOOLS_PATH"); env && *env) d->toolPath_ = env;
    if (d->toolPath_.empty()) d->toolPath_ = "zarno-tools";

    d->runCtx_ = core::Context::background()->withCancel();
    const core::Time startedAt = core::now();
    d->tracker_ = ProgressTracker(loadStorySceneTotal(d->storyPath_));
    d->queue_ = std::make_unique<JobQueue>(d->runCtx_, d->state_);
    d->tools_ = std::make_unique<tools::ZarnoToolsExecutor>(d->toolPath_);
    d->lastSnapshot_ = snapshotFiles(d->watchPaths_);
    d->ownAppends_ = std::make_unique<OwnAppends>(d->eventsPath_);
    d->clientBudget_ = clientBudgetFromEnv();
    d->state_.init(RuntimeState::Static{startedAt, d->projectPath_, f.watch, f.engine, d->toolPath_, d->transport_});
    d->registerMethods();
    return {std::move(d), 0};
}

Daemon::~Daemon() {
    shutdown();
    if (acceptWake_ >= 0) ::close(acceptWake_);
}

void Daemon::warn(const std::string& text) {
    // The standard logger's form: local date and time, then the text.
    core::Time t = core::now().local();
    const std::string stamp = core::formatRfc3339(t);  // 2006-01-02T15:04:05...
    std::string date = stamp.substr(0, 10), time = stamp.size() >= 19 ? stamp.substr(11, 8) : "";
    for (char& c : date)
        if (c == '-') c = '/';
    writeErr(global_.err, date + " " + time + " " + text + "\n");
}

Client::Hooks Daemon::clientHooks() {
    Client::Hooks h;
    h.onLine = [this](Client& c, std::string_view line) { handleLine(registry_, c, line); };
    h.warn = [this](const std::string& text) { warn(text); };
    // Checked before every request line: the run context's stop flag is one
    // atomic load, where asking the context would take its lock.
    h.stopping = [token = runCtx_->stopToken()] { return token.stop_requested(); };
    // A socket client whose reader and writer have both ended is released by
    // the accept loop (which closes its connection): wake it.
    h.finished = [this] {
        if (acceptWake_ >= 0) signalFd(acceptWake_);
    };
    return h;
}

void Daemon::emit(std::string_view topic, core::Value payload) {
    std::vector<std::pair<std::string, core::Value>> one;
    one.emplace_back(std::string(topic), std::move(payload));
    emitAll(std::move(one));
}

void Daemon::emitAll(std::vector<std::pair<std::string, core::Value>> events) {
    std::vector<std::shared_ptr<const std::string>> lines(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (auto line = encodeEvent(events[i].first, events[i].second)) {
            line->push_back('\n');
            lines[i] = std::make_shared<const std::string>(std::move(*line));
        }
    }
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clientsMu_);
        clients = clients_;
    }
    std::vector<std::shared_ptr<const std::string>> mine;
    for (const auto& c : clients) {
        mine.clear();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (lines[i] && c->filter().Match(events[i].first)) mine.push_back(lines[i]);
        if (mine.empty()) continue;
        c->sendEvents(mine);
        if (!c->isSocket())
            if (auto n = c->takeDropped()) state_.AddDroppedEvents(n);
    }
    if (!global_.quiet && log_)
        for (const auto& [topic, payload] : events) log_->Event(topic, renderValue(payload));
}

void Daemon::emitDaemonError(const std::string& message) {
    if (global_.format != "json") {
        writeErr(global_.err, "Error: " + message + "\n");
        return;
    }
    core::JsonWriter w;
    w.beginObject();
    w.member("command", "daemon");
    w.key("errors");
    w.beginArray();
    w.string(message);
    w.endArray();
    w.member("ok", false);
    w.endObject();
    std::string record = w.take();
    // With the standard-stream transport the record shares standard output
    // with the protocol, so it goes through the client's ordered queue.
    std::shared_ptr<Client> stdio;
    {
        std::lock_guard lock(clientsMu_);
        for (const auto& c : clients_)
            if (!c->isSocket()) stdio = c;
    }
    if (stdio) {
        stdio->sendRaw(std::move(record));
        return;
    }
    record.push_back('\n');
    std::lock_guard lock(outMu_);
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
}

RunStats Daemon::currentStats() {
    std::lock_guard lock(statsMu_);
    return stats_;
}

JobResult Daemon::enqueueJob(std::string type, std::string trigger, std::optional<core::Map> params, bool allowQueue,
                             bool wait) {
    return queue_->enqueue(std::move(type), std::move(trigger), std::move(params), allowQueue, wait);
}

void Daemon::stop() {
    signalsDone_ = true;
    if (runCtx_) runCtx_->cancel();
}

void Daemon::stopDaemon() {
    queue_->close();
    stop();
}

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

core::Result<int> Daemon::prepareListener(const std::string& path) {
    if (core::trimSpace(path).empty()) return core::fail("ipc-addr is required for uds transport");
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (auto st = core::makeDirs(path.substr(0, slash)); !st)
            return core::fail(core::Error::wrap("create socket directory", st.error()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return core::fail("ipc path exists and is not a socket: " + path);
        // A socket file: alive when something accepts within 150 ms.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bool alive = false;
        if (probe >= 0) {
            int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (rc == 0) {
                alive = true;
            } else if (errno == EINPROGRESS || errno == EAGAIN) {
                pollfd p{probe, POLLOUT, 0};
                if (::poll(&p, 1, 150) == 1) {
                    int soErr = 0;
                    socklen_t len = sizeof soErr;
                    ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &soErr, &len);
                    alive = soErr == 0;
                }
            }
            ::close(probe);
        }
        if (alive) return core::fail("ipc socket already active: " + path);
        if (::unlink(path.c_str()) != 0)
            return core::fail(core::Error::wrap("remove stale socket", core::errnoError("remove", path, errno)));
    } else if (errno != ENOENT) {
        return core::fail(core::Error::wrap("stat ipc path", core::errnoError("stat", path, errno)));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return core::fail("listen unix " + path + ": bind: invalid argument");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return core::fail("listen unix " + path + ": socket: " + sysText(errno));
    // Bound under a restrictive umask (no other thread runs yet), so the
    // socket is never open to other users, not even briefly.
    const mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(old);
    if (rc != 0) {
        ::close(fd);
        return core::fail("listen unix " + path + ": bind: " + sysText(bindErr));
    }
    if (::listen(fd, 128) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return core::fail("listen unix " + path + ": listen: " + sysText(e));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return core::fail(core::Error::wrap("chmod ipc socket", core::errnoError("chmod", path, e)));
    }
    return fd;
}

int Daemon::setupIpc() {
    acceptWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (transport_ == "stdio") return 0;
    std::string path(core::trimSpace(flags_.ipcAddr));
    if (path.empty()) path = zarnoDir_ + "/zarno-oru.sock";
    auto fd = prepareListener(path);
    if (!fd) {
        writeErr(global_.err, "Error: failed to create UDS listener: " + fd.error().message() + "\n");
        return 3;
    }
    listenFd_ = *fd;
    socketPath_ = path;
    flags_.ipcAddr = path;
    state_.setIpc("uds");
    onRunEnd_.emplace(runCtx_->stopToken(), std::function<void()>([this] { signalFd(acceptWake_); }));
    return 0;
}

void Daemon::startStdioClient() {
    auto c = Client::stdioClient(0, 1, clientBudget_, clientHooks());
    {
        std::lock_guard lock(clientsMu_);
        clients_.push_back(c);
        all_.push_back(c);
    }
    // At the end of standard input the client stays registered: events keep
    // going to standard output.
    c->start(nullptr);
}

constexpr std::size_t kTrimAfter = 1 << 20;

void Daemon::reapClients(bool all) {
    std::vector<std::shared_ptr<Client>> done;
    {
        std::lock_guard lock(clientsMu_);
        for (auto it = all_.begin(); it != all_.end();) {
            if (all || (*it)->finished()) {
                done.push_back(std::move(*it));
                it = all_.erase(it);
            } else {
                ++it;
            }
        }
    }
    bool large = false;
    for (auto& c : done) {
        c->join();
        large = large || c->peakQueued() >= kTrimAfter;
    }
    // Memory of a client that had megabytes waiting went back to the
    // allocator, which keeps it unless asked: hand it back to the system.
    done.clear();
    if (large) ::malloc_trim(0);
}

void Daemon::acceptLoop() {
    int backoffMs = 0;
    while (!runCtx_->done()) {
        reapClients(false);
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {acceptWake_, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            drainFd(acceptWake_);
            continue;
        }
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
            if (runCtx_->done()) break;
            emitDaemonError("ipc accept error: accept unix " + socketPath_ + ": " + sysText(e));
            // Back off (5 ms doubling to 1 s) so running out of descriptors does not spin.
            backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
            pollfd w{acceptWake_, POLLIN, 0};
            ::poll(&w, 1, backoffMs);
            continue;
        }
        backoffMs = 0;
        auto c = Client::socketClient(fd, clientBudget_, clientHooks());
        {
            std::lock_guard lock(clientsMu_);
            clients_.push_back(c);
            all_.push_back(c);
        }
        std::weak_ptr<Client> weak = c;
        c->start([this, weak] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(clientsMu_);
                    std::erase(clients_, self);
                }
                self->closeOutput();
            }
            signalFd(acceptWake_);
        });
    }
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
}

int Daemon::run() {
    if (setupIpc() != 0) return 3;
    signalThread_ = std::thread([this] { signalLoop(); });
    workerThread_ = std::thread([this] {
        queue_->runWorker([this](const Job& job, const std::shared_ptr<core::Context>& jobCtx) {
            OwnAppends::Window own(ownAppends_.get());
            return processJob(job, jobCtx);
        });
    });
    if (transport_ == "stdio") startStdioClient();
    else acceptThread_ = std::thread([this] { acceptLoop(); });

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
    if (flags_.runOnStart || flags_.once || !flags_.watch) {
        JobResult r = enqueueJob("analyze", "daemon-startup", std::nullopt, true, true);
        startupCode = r.exitCode;
        if (r.err && !r.err->is(core::kCanceled)) startupCode = 3;
    }
    if (flags_.once || !flags_.watch) {
        emit("daemon.stopped", core::Value(core::Map{{"reason", core::Value("completed")},
                                                     {"runs", runStatsValue(currentStats())}}));
        return startupCode == 0 || startupCode == 4 ? startupCode : 3;
    }
    eventLoop();
    return 0;
}

void Daemon::eventLoop() {
    Watcher::Hooks hooks;
    hooks.snapshot = [this] { return snapshotFiles(watchPaths_); };
    hooks.onChanges = [this](const std::vector<std::string>& changed) { handleFileChanges(changed); };
    hooks.emit = [this](std::string_view topic, core::Value payload) { emit(topic, std::move(payload)); };
    hooks.enqueueAnalysis = [this] { enqueueJob("analyze", "file-change", std::nullopt, true, false); };
    hooks.ownChange = [this](const std::string& path, const FileState& prev, const FileState& curr) {
        return path == eventsPath_ && ownAppends_->covers(prev, curr);
    };
    Watcher w(systemClock(), flags_.poll, flags_.debounce, lastSnapshot_, std::move(hooks));
    w.run(*runCtx_);
    emit("daemon.stopped",
         core::Value(core::Map{{"reason", core::Value("signal")}, {"runs", runStatsValue(currentStats())}}));
}

void Daemon::handleFileChanges(const std::vector<std::string>& changed) {
    auto has = [&](const std::string& p) { return std::find(changed.begin(), changed.end(), p) != changed.end(); };
    if (has(storyPath_)) handleStoryFileChanged();
    if (has(eventsPath_)) handleEventsFileChanged();
}

void Daemon::handleStoryFileChanged() {
    auto records = tracker_.SetTotalScenes(loadStorySceneTotal(storyPath_));
    if (records.empty()) return;
    state_.SetAnalysisProcesses(tracker_.Snapshots());
    for (auto& r : records) emit("oru.analysis.progress", std::move(r));
    emitActiveAnalysis();
}

void Daemon::emitActiveAnalysis() {
    auto active = tracker_.ActiveSnapshots();
    const auto count = std::int64_t(active.size());
    emit("oru.analysis.active", core::Value(core::Map{{"count", core::Value(count)},
                                                      {"active", core::Value(core::List(active.begin(), active.end()))}}));
}

void Daemon::handleEventsFileChanged() {
    auto events = relay_.drainNew(eventsPath_);
    if (!events) {
        emitDaemonError("failed to relay events.jsonl updates: " + events.error().message());
        return;
    }
    // The whole burst is published at once, in the order the events would
    // have been raised one by one.
    std::vector<std::pair<std::string, core::Value>> out;
    for (const auto& e : *events) {
        out.emplace_back("oru.veld.event", buildVeldEventPayload(e));
        if (auto record = tracker_.Process(e)) {
            state_.SetAnalysisProcesses(tracker_.Snapshots());
            out.emplace_back("oru.analysis.progress", std::move(*record));
            auto active = tracker_.ActiveSnapshots();
            const auto count = std::int64_t(active.size());
            out.emplace_back("oru.analysis.active",
                             core::Value(core::Map{{"count", core::Value(count)},
                                                   {"active", core::Value(core::List(active.begin(), active.end()))}}));
        }
    }
    emitAll(std::move(out));
}

void Daemon::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    stop();
    joinWorkflowRuns();  // background runs end with the run context
    if (acceptThread_.joinable()) acceptThread_.join();
    // Clients get a short grace to receive what is queued for them (the answer
    // to "oru.stop", "daemon.stopped"); a client that does not read is left behind.
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clientsMu_);
        clients = all_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& c : clients) c->finish(deadline);
    if (workerThread_.joinable()) workerThread_.join();
    reapClients(true);
    {
        std::lock_guard lock(clientsMu_);
        clients_.clear();
    }
    if (signalThread_.joinable()) signalThread_.join();
    onRunEnd_.reset();
    releaseProjectLock(lock_);
    lock_ = {};
    if (log_) log_->Close();
}

int RunCommand(const GlobalOptions& global, const std::vector<std::string>& args) {
    // Before any thread starts: interrupt and termination are taken by the
    // signal thread; SIGPIPE stays blocked so a closed peer is a write error.
    // Children start with an empty mask and default dispositions.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A tool run, a conversion or any other child never outlives the daemon.
    core::childrenDieWithThisProcess();
    auto [d, code] = Daemon::create(global, args);
    if (!d) return code;
    int rc = d->run();
    d->shutdown();
    return rc;
}

}  // namespace oru::daemon
