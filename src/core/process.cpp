#include "core/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fd.h"

extern char** environ;

namespace core {

namespace {

struct Pipe {
    UniqueFd r, w;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r.reset(fds[0]);
        w.reset(fds[1]);
        return true;
    }
};

bool isExecutable(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A descriptor that becomes readable when the child ends (Linux 5.3+); -1 when
// the kernel has none, in which case the loop polls waitpid on a short timer.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

// Writes to the child's standard input without letting a child that already
// exited kill this process with SIGPIPE: the signal is blocked for the write and
// a SIGPIPE it raised is taken back; the write then simply reports EPIPE.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t w = ::write(fd, data, n);
    const int saved = errno;
    if (w < 0 && saved == EPIPE && !wasPending) {
        timespec zero{};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

std::atomic<bool> childrenDieWithUs{false};

// What a child started with fork needs, prepared before the fork: between fork
// and exec the child calls only async-signal-safe functions on these.
struct ForkPlan {
    const char* prog;
    char* const* args;
    char* const* envp;
    int stdinFd;  // -1: /dev/null
    int outFd, errFd;
    const char* cwd;  // nullptr: inherit
    pid_t parent;
    int reportFd;  // write end of a close-on-exec pipe: errno when exec fails
};

[[noreturn]] void childFail(int reportFd, int err) {
    [[maybe_unused]] ssize_t n = ::write(reportFd, &err, sizeof err);
    ::_exit(127);
}

// dup2 that also clears close-on-exec when `fd` already is `target`.
bool moveFd(int fd, int target) {
    if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

[[noreturn]] void execChild(const ForkPlan& p) {
    // Every disposition back to the default (this process ignores SIGPIPE),
    // then the same process group and descriptors as the posix_spawn path.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    ::setpgid(0, 0);
    // Killed when the thread that started it ends; that thread waits in
    // runProcess until the child is reaped, so in practice: when this process
    // ends, however it ends. A parent that died before the request leaves the
    // child with another parent already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p.reportFd, errno);
    if (::getppid() != p.parent) ::_exit(127);
    int in = p.stdinFd;
    if (in < 0 && (in = ::open("/dev/null", O_RDONLY)) < 0) childFail(p.reportFd, errno);
    if (!moveFd(in, 0) || !moveFd(p.outFd, 1) || !moveFd(p.errFd, 2)) childFail(p.reportFd, errno);
    if (p.cwd && ::chdir(p.cwd) != 0) childFail(p.reportFd, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.prog, p.args, p.envp);
    childFail(p.reportFd, errno);
}

// Starts the child with fork and exec; 0 or the errno of the failed start.
int forkExec(ForkPlan plan, pid_t& pid) {
    Pipe report;
    if (!report.open()) return errno;
    plan.reportFd = report.w.get();
    plan.parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) execChild(plan);
    report.w.reset();  // the child's copy alone stays open until it execs
    int err = 0;
    ssize_t n;
    while ((n = ::read(report.r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof err)) return 0;  // end of file: the exec happened
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
}

}  // namespace

void childrenDieWithThisProcess() { childrenDieWithUs = true; }

std::string signalName(int sig) {
    switch (sig) {
    case SIGKILL: return "killed";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: {
        std::string s = "signal " + std::to_string(sig);
        return s;
    }
    }
}

std::string ProcessResult::statusText() const {
    if (termSignal) return "signal: " + signalName(termSignal);
    return "exit status " + std::to_string(exitCode);
}

std::string lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (isExecutable(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return "";
}

Result<std::string> executablePath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink", "/proc/self/exe", errno));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    if (argv.empty()) return fail("exec: no command");
    const std::string prog = lookPath(argv[0]);
    if (prog.empty()) {
        if (argv[0].find('/') != std::string::npos) {
            struct stat st {};
            if (::stat(argv[0].c_str(), &st) != 0) return fail(errnoError("fork/exec", argv[0], errno));
            return fail(errnoError("fork/exec", argv[0], S_ISDIR(st.st_mode) ? EISDIR : EACCES));
        }
        return fail(Error("exec: \"" + argv[0] + "\": executable file not found in $PATH", kExecutableNotFound));
    }

    Pipe in, out, err;
    if ((opts.stdinText && !in.open()) || !out.open() || (!opts.mergeStderr && !err.open()))
        return fail(errnoError("pipe", "", errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.stdinText) posix_spawn_file_actions_adddup2(&fa, in.r.get(), 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? out.w.get() : err.w.get(), 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets its own process group so cancellation can end whatever it
    // started, an empty signal mask, and default dispositions for every signal
    // (this process ignores SIGPIPE; a child must not inherit that).
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string_view::npos && opts.env.count(std::string(kv.substr(0, eq)))) continue;
        envStore.emplace_back(kv);
    }
    for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = argv;
    for (auto& s : argStore) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc;
    if (childrenDieWithUs) {
        // posix_spawn cannot ask for a parent-death signal: fork and exec.
        rc = forkExec(ForkPlan{prog.c_str(), args.data(), envp.data(), opts.stdinText ? in.r.get() : -1, out.w.get(),
                               opts.mergeStderr ? out.w.get() : err.w.get(), opts.cwd.empty() ? nullptr : opts.cwd.c_str(), 0, -1},
                      pid);
    } else {
        rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));

    in.r.reset();
    out.w.reset();
    err.w.reset();
    if (in.w.valid()) ::fcntl(in.w.get(), F_SETFL, O_NONBLOCK);
    const UniqueFd pidfdOwner(openPidFd(pid));
    const int pidfd = pidfdOwner.get();

    using Clock = std::chrono::steady_clock;
    ProcessResult result;
    std::size_t written = 0;
    std::string errLine;
    auto feedErrLines = [&](std::string_view chunk) {
        if (!opts.onStderrLine) return;
        errLine.append(chunk);
        std::size_t start = 0, nl;
        while ((nl = errLine.find('\n', start)) != std::string::npos) {
            opts.onStderrLine(std::string_view(errLine).substr(start, nl - start));
            start = nl + 1;
        }
        errLine.erase(0, start);
    };
    if (opts.stdinText && opts.stdinText->empty()) in.w.reset();

    bool exited = false, killed = false;
    int status = 0;
    std::optional<Clock::time_point> graceFrom;  // from here on the pipes get only `pipeGrace`
    auto killGroup = [&] {
        ::kill(-pid, SIGKILL);
        if (!exited) ::kill(pid, SIGKILL);
        killed = true;
        if (!graceFrom) graceFrom = Clock::now();
    };
    auto reap = [&](bool block) {
        if (exited) return;
        pid_t w;
        while ((w = ::waitpid(pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
        }
        if (w == pid) {
            exited = true;
            if (!graceFrom) graceFrom = Clock::now();
        }
    };
    std::size_t captured = 0;

    while (out.r.valid() || err.r.valid() || !exited) {
        if (!out.r.valid() && !err.r.valid() && pidfd < 0 && !opts.ctx) {
            reap(true);
            break;
        }
        pollfd p[4];
        nfds_t n = 0;
        if (out.r.valid()) p[n++] = {out.r.get(), POLLIN, 0};
        if (err.r.valid()) p[n++] = {err.r.get(), POLLIN, 0};
        if (in.w.valid()) p[n++] = {in.w.get(), POLLOUT, 0};
        if (pidfd >= 0 && !exited) p[n++] = {pidfd, POLLIN, 0};
        int timeout = -1;
        if (opts.ctx || graceFrom || pidfd < 0) timeout = 20;
        int ready = ::poll(p, n, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (opts.ctx && !killed && !exited && opts.ctx->done()) {
            result.cancelled = true;
            killGroup();
        }
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == pidfd) {
                reap(false);
                continue;
            }
            if (p[i].fd == in.w.get()) {
                const std::string& text = *opts.stdinText;
                ssize_t w = writeNoSigpipe(in.w.get(), text.data() + written, text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) in.w.reset();
                continue;
            }
            char buf[65536];
            ssize_t k = ::read(p[i].fd, buf, sizeof buf);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k <= 0) {
                if (p[i].fd == out.r.get()) out.r.reset();
                else err.r.reset();
                continue;
            }
            std::size_t take = static_cast<std::size_t>(k);
            if (opts.maxOutput) {
                if (captured + take > opts.maxOutput) {
                    take = opts.maxOutput - captured;
                    if (!result.outputCapped) {
                        result.outputCapped = true;
                        killGroup();
                    }
                }
                captured += take;
            }
            if (p[i].fd == out.r.get()) {
                result.out.append(buf, take);
            } else {
                result.err.append(buf, take);
                feedErrLines(std::string_view(buf, take));
            }
        }
        if (pidfd < 0) reap(false);
        if (graceFrom && (out.r.valid() || err.r.valid()) && Clock::now() - *graceFrom > opts.pipeGrace) {
            // Somebody (a grandchild) still holds the pipes: end the group and stop reading.
            if (!killed || exited) ::kill(-pid, SIGKILL);
            killed = true;
            out.r.reset();
            err.r.reset();
        }
        if (!out.r.valid() && !err.r.valid() && killed && !exited) reap(true);
    }
    in.w.reset();
    if (!errLine.empty() && opts.onStderrLine) opts.onStderrLine(errLine);
    reap(true);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = -1;
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace core
