#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace core {

namespace {

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        close(r);
        close(w);
    }
};

bool isExecutable(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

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
    if (prog.empty()) return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");

    Pipe in, out, err;
    if ((opts.stdinText && !in.open()) || !out.open() || (!opts.mergeStderr && !err.open()))
        return fail(errnoError("pipe", "", errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.stdinText) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? out.w : err.w, 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets its own process group so cancellation can end whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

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
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));

    Pipe::close(in.r);
    Pipe::close(out.w);
    Pipe::close(err.w);
    if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);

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
    if (opts.stdinText && opts.stdinText->empty()) Pipe::close(in.w);
    bool killed = false;
    while (out.r >= 0 || err.r >= 0) {
        pollfd p[3];
        nfds_t n = 0;
        if (out.r >= 0) p[n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) p[n++] = {err.r, POLLIN, 0};
        if (in.w >= 0) p[n++] = {in.w, POLLOUT, 0};
        int ready = ::poll(p, n, opts.ctx ? 50 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (opts.ctx && !killed && opts.ctx->done()) {
            ::kill(-pid, SIGKILL);
            killed = true;
            result.cancelled = true;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            if (p[i].fd == in.w) {
                const std::string& text = *opts.stdinText;
                ssize_t w = ::write(in.w, text.data() + written, text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN) || written == text.size()) Pipe::close(in.w);
                continue;
            }
            char buf[65536];
            ssize_t k = ::read(p[i].fd, buf, sizeof buf);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (k <= 0) {
                if (p[i].fd == out.r) Pipe::close(out.r);
                else Pipe::close(err.r);
                continue;
            }
            if (p[i].fd == out.r) {
                result.out.append(buf, static_cast<std::size_t>(k));
            } else {
                result.err.append(buf, static_cast<std::size_t>(k));
                feedErrLines(std::string_view(buf, static_cast<std::size_t>(k)));
            }
        }
    }
    Pipe::close(in.w);
    if (!errLine.empty() && opts.onStderrLine) opts.onStderrLine(errLine);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace core
