/*
 * Keeps one record per project and, through it, a daemon process, a subscribed event connection
 * and spare call connections. Each call first passes through the open step, which returns at once
 * while the event connection lives and otherwise dials the socket, forks a daemon if nobody
 * answers, and subscribes. A reaper thread per started child gathers its stderr and notes its
 * exit, which the start loop, the state report and the shutdown all consult. Where both project
 * locks are needed, startMu is taken before mu; the table lock is held only to look up or copy
 * records.
 */
#include "zarnod/daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/json_write.h"
#include "daemon/protocol.h"
#include "project/paths.h"

extern char** environ;

namespace zarnod {
namespace {

using namespace std::chrono_literals;

std::string jsonString(std::string_view s) {
    std::string out;
    core::appendJsonString(out, s);
    return out;
}

bool isStartTopic(std::string_view t) { return t == "oru.analysis.started" || t == "oru.workflow.started"; }
// Each way a job can end must be listed here, or the active count would stay too high after it.
bool isEndTopic(std::string_view t) {
    return t == "oru.analysis.completed" || t == "oru.analysis.failed" || t == "oru.analysis.cancelled" ||
           t == "oru.workflow.completed" || t == "oru.workflow.failed" || t == "oru.workflow.cancelled";
}

}  // namespace

// The event callback and the reaper hold plain pointers to this record, so it must outlive both.
struct Daemons::Project {
    std::string path;
    std::mutex startMu;  // held while the daemon is found or started

    std::mutex mu;  // guards the members below
    std::shared_ptr<DaemonLink> events;
    std::vector<std::shared_ptr<DaemonLink>> idle;
    // Meaningful only while `ours` is set and `exited` is not; neither this nor `ours` is reset
    // when the child ends.
    pid_t child = 0;
    bool ours = false;
    bool exited = false;
    std::string state = "stopped";
    std::string error;
    // Last 4096 bytes the child wrote to stderr, used to explain a failed start.
    std::string stderrTail;
    std::int64_t active = 0;
    std::thread reaper;
};

// The hub is held by reference and must outlive this object, since event callbacks publish into it
// until their links are gone.
Daemons::Daemons(DaemonOptions opts, EventHub& hub) : opts_(std::move(opts)), hub_(hub) {}

Daemons::~Daemons() { stopAll(); }

std::shared_ptr<Daemons::Project> Daemons::project(const std::string& path) {
    std::lock_guard lock(mu_);
    auto& p = projects_[path];
    if (!p) {
        p = std::make_shared<Project>();
        p->path = path;
    }
    return p;
}

core::Status Daemons::open(const std::string& projectPath) {
    if (stopping_) return core::fail("zarnod is stopping");
    auto p = project(projectPath);
    // Held for the whole start: a second caller waits here, then finds the live event link and
    // returns. `mu` could not serve for this, as the callback and the reaper need it meanwhile.
    std::lock_guard start(p->startMu);
    {
        std::lock_guard lock(p->mu);
        if (p->events && p->events->alive()) return {};
    }
    auto st = ensureRunning(*p);
    std::lock_guard lock(p->mu);
    if (!st) {
        p->state = "failed";
        p->error = st.error().message();
    }
    return st;
}

core::Status Daemons::ensureRunning(Project& p) {
    const std::string sock = project::Paths(p.path).daemonSocket();
    // Runs on the event link's reader thread. The line is already JSON, so it is wrapped as it
    // stands instead of being parsed and written again; only the path needs quoting.
    auto onEvent = [this, path = p.path, pp = &p](std::string_view line, std::string_view topic) {
        {
            std::lock_guard lock(pp->mu);
            if (isStartTopic(topic)) ++pp->active;
            else if (isEndTopic(topic) && pp->active > 0) --pp->active;
        }
        std::string json = "{\"event\":";
        json.append(line);
        json += ",\"projectPath\":";
        json += jsonString(path);
        json += '}';
        hub_.publish(path, std::move(json));
    };
    auto link = DaemonLink::connect(sock, onEvent);
    if (!link) {
        // Nobody answers: start the project's daemon and wait for its socket.
        if (::access(opts_.oruBin.c_str(), X_OK) != 0)
            return core::fail("zarno-oru is missing: " + opts_.oruBin +
                              " cannot be run (install it beside zarnod or set ZARNO_ORU_BIN)");
        int errPipe[2];
        // Close-on-exec keeps the pipe out of other programs zarnod starts; a stray write end
        // would delay the reaper's end of file. The dup2 onto descriptor 2 makes a copy without
        // that flag.
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return core::fail(core::errnoError("pipe", "", errno));
        std::vector<std::string> args = {opts_.oruBin, "daemon", "--project", p.path, "--ipc", "uds", "--watch"};
        if (!opts_.toolsBin.empty()) {
            args.push_back("--zarno-tools-path");
            args.push_back(opts_.toolsBin);
        }
        // A map gives each name one value, so the configured entries replace inherited ones of the
        // same name.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        if (opts_.environment)
            for (auto& [k, v] : opts_.environment()) env[k] = v;
        std::vector<std::string> envText;
        for (auto& [k, v] : env) envText.push_back(k + "=" + v);
        // Everything exec needs is built before the fork, because the child of a threaded process
        // must not allocate: another thread may have held the heap lock. The pointers lead into
        // `args` and `envText`, which must not change from here on.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) return core::fail(core::errnoError("fork", opts_.oruBin, errno));
        if (pid == 0) {
            // The daemon ends with zarnod even when zarnod is killed outright.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // A parent that died before the prctl call would trigger no signal; a changed parent
            // pid reveals that case.
            if (::getppid() != parent) ::_exit(127);
            ::setsid();
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(errPipe[1], 2);
            // The signal mask and ignored signals survive exec, so both are reset; a blocked
            // SIGTERM would keep the daemon from stopping when asked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (::chdir(p.path.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(errPipe[1]);
        {
            std::lock_guard lock(p.mu);
            p.child = pid;
            p.ours = true;
            p.exited = false;
            p.state = "starting";
            p.error.clear();
            p.stderrTail.clear();
        }
        if (p.reaper.joinable()) p.reaper.join();
        // Draining stderr also keeps the child from blocking on a full pipe. `exited` is set only
        // after end of file and waitpid, so whoever sees it set also sees the complete tail.
        p.reaper = std::thread([pp = &p, pid, fd = errPipe[0]] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lock(pp->mu);
                pp->stderrTail.append(buf, static_cast<std::size_t>(n));
                // Drops the oldest bytes: 4000 held plus 300 read makes 4300, so the first 204 go.
                if (pp->stderrTail.size() > 4096) pp->stderrTail.erase(0, pp->stderrTail.size() - 4096);
            }
            ::close(fd);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard lock(pp->mu);
            pp->exited = true;
            pp->state = "stopped";
            // A dead daemon sends no more end events, so its jobs are written off here.
            pp->active = 0;
        });
        // Dials every 50 ms until the socket answers, the child exits or the time runs out.
        auto deadline = std::chrono::steady_clock::now() + opts_.startTimeout;
        for (;;) {
            link = DaemonLink::connect(sock, onEvent);
            if (link) break;
            bool gone;
            std::string tail;
            {
                std::lock_guard lock(p.mu);
                gone = p.exited;
                tail = p.stderrTail;
            }
            if (gone || std::chrono::steady_clock::now() > deadline) {
                // A child already reaped is not signalled, since its pid may belong to another
                // process by now.
                if (!gone) ::kill(pid, SIGTERM);
                while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
                return core::fail("the project's daemon could not start" + (tail.empty() ? std::string() : ": " + tail));
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    std::vector<std::string> topics;
    for (auto t : oru::daemon::topicNames()) topics.emplace_back(t);
    core::List list;
    for (auto& t : topics) list.push_back(core::Value(t));
    auto sub = (*link)->call("oru.subscribe", core::Map{{"topics", core::Value(std::move(list))}}, 10s);
    if (!sub) return core::fail(core::Error::wrap("subscribe to the project's daemon", sub.error()));
    std::lock_guard lock(p.mu);
    p.events = *link;
    // Spare links may lead to an earlier daemon, so the pool starts empty with the new event link.
    p.idle.clear();
    p.state = "running";
    p.error.clear();
    return {};
}

// Takes the most recently returned live link and discards dead ones on the way. With none left it
// dials a new one, without an event callback and outside the lock.
core::Result<std::shared_ptr<DaemonLink>> Daemons::takeLink(Project& p) {
    {
        std::lock_guard lock(p.mu);
        while (!p.idle.empty()) {
            auto l = std::move(p.idle.back());
            p.idle.pop_back();
            if (l->alive()) return l;
        }
    }
    return DaemonLink::connect(project::Paths(p.path).daemonSocket());
}

void Daemons::giveBack(Project& p, std::shared_ptr<DaemonLink> link) {
    if (!link->alive()) return;
    std::lock_guard lock(p.mu);
    // At most four spares are kept; a fifth link is closed when its last reference goes.
    if (p.idle.size() < 4) p.idle.push_back(std::move(link));
}

core::Result<core::Value> Daemons::call(const std::string& projectPath, std::string_view method, core::Map params,
                                        std::chrono::milliseconds timeout) {
    if (auto st = open(projectPath); !st) return core::fail(st.error());
    auto p = project(projectPath);
    if (!params.count("projectPath")) params["projectPath"] = core::Value(projectPath);
    auto link = takeLink(*p);
    if (!link) return core::fail(link.error());
    // No project lock is held while waiting, so a slow call does not delay another on its own
    // link.
    auto res = (*link)->call(method, params, timeout);
    giveBack(*p, std::move(*link));
    return res;
}

DaemonState Daemons::state(const std::string& projectPath) {
    std::shared_ptr<Project> p;
    {
        std::lock_guard lock(mu_);
        auto it = projects_.find(projectPath);
        // Asking about an unknown project does not create a record; the answer is a default
        // DaemonState.
        if (it == projects_.end()) return {};
        p = it->second;
    }
    std::lock_guard lock(p->mu);
    DaemonState s;
    s.state = p->state;
    // The stored state does not change when a daemon zarnod did not start goes away, so "running"
    // is checked against the live link.
    if (s.state == "running" && !(p->events && p->events->alive())) s.state = "stopped";
    s.ours = p->ours && !p->exited;
    s.pid = s.ours ? p->child : 0;
    s.error = p->error;
    s.activeJobs = p->active;
    return s;
}

std::vector<std::string> Daemons::openProjects() {
    // The records are copied first, so the table lock is not held while waiting for a project's
    // lock.
    std::vector<std::shared_ptr<Project>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [k, p] : projects_) all.push_back(p);
    }
    std::vector<std::string> out;
    for (auto& p : all) {
        std::lock_guard lock(p->mu);
        if (p->events && p->events->alive()) out.push_back(p->path);
    }
    return out;
}

std::int64_t Daemons::activeJobs() {
    std::vector<std::shared_ptr<Project>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [k, p] : projects_) all.push_back(p);
    }
    std::int64_t n = 0;
    for (auto& p : all) {
        std::lock_guard lock(p->mu);
        n += p->active;
    }
    return n;
}

// May run again, as the destructor does after an explicit stop: by then the children are marked
// exited, the reapers joined and the event links dropped.
void Daemons::stopAll() {
    stopping_ = true;
    std::vector<std::shared_ptr<Project>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [k, p] : projects_) all.push_back(p);
    }
    for (auto& p : all) {
        // Waits for a start in progress, so that its child is seen below.
        std::lock_guard start(p->startMu);
        std::shared_ptr<DaemonLink> events;
        bool ours;
        pid_t pid;
        {
            std::lock_guard lock(p->mu);
            events = p->events;
            ours = p->ours && !p->exited;
            pid = p->child;
            p->idle.clear();
        }
        if (ours) {
            if (events && events->alive()) (void)events->call("oru.stop", {}, 3s);  // a refusal leaves SIGTERM below
            auto deadline = std::chrono::steady_clock::now() + 5s;
            bool gone = false;
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    std::lock_guard lock(p->mu);
                    gone = p->exited;
                }
                if (gone) break;
                // True once about one second of the five has passed; SIGTERM is then repeated
                // every 20 ms until the child is gone, and SIGKILL follows at the deadline.
                if (std::chrono::steady_clock::now() + 4s > deadline) ::kill(pid, SIGTERM);
                std::this_thread::sleep_for(20ms);
            }
            if (!gone) ::kill(pid, SIGKILL);
        }
        if (events) events->close();
        // Joined without `mu`, which the reaper needs for its last step; holding it here would
        // deadlock.
        if (p->reaper.joinable()) p->reaper.join();
        std::lock_guard lock(p->mu);
        // The local `events` still holds the link, so its destructor, which joins a reader whose
        // callback takes `mu`, runs after this lock is released.
        p->events.reset();
    }
}

}  // namespace zarnod
