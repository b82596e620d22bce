/*
 * Starts a daemon as a child process in a temporary project and lets a test talk to it over pipes
 * or a Unix socket. DaemonProject lays out the directories and files, and DaemonProcess forks,
 * wires up three pipes and executes the program there. Output flows from a descriptor through a
 * LineSource thread into a mutex-guarded queue, which the test empties with timed reads.
 * SocketClient uses the same reader for its connection. Teardown order matters: a reader's thread
 * can be joined once its input has ended, so the child is killed or the socket shut down first.
 */
#include "support/daemon_harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Ids count from 1 and indexes from 0: two scenes give s1 with index 0 and s2 with index 1, and
// zero scenes give an empty array.
std::string story(int scenes) {
    std::string s = R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T"},"scenes":[)";
    for (int i = 0; i < scenes; ++i) {
        if (i) s += ",";
        s += R"({"id":"s)" + std::to_string(i + 1) + R"(","index":)" + std::to_string(i) + R"(,"title":"S"})";
    }
    return s + "]}\n";
}

}  // namespace

DaemonProject::DaemonProject(int scenes) {
    root_ = dir_ / "project";
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    writeStory(scenes);
}

void DaemonProject::writeStory(int scenes) { writeFile(root_ + "/story/story.json", story(scenes)); }

void DaemonProject::appendEvents(const std::string& text) {
    // O_APPEND puts the text at the current end of the file even if another process has written to
    // it since, and O_CREAT lets the first call create it.
    int fd = ::open((root_ + "/events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// The temporary paths are fixed when the script is written, while the FAKE_ variables are read at
// each run, so they must be in the environment the tool is started with. The call is logged before
// the gate wait, so callCount already includes a run that is still held at the gate.
std::string DaemonProject::fakeTool() {
    const std::string path = tmp() + "/fake-zarno-tools";
    writeFile(path, "#!/bin/sh\n"
                    "echo \"$@\" >> '" + callsLog() + "'\n"
                    "if [ -n \"$FAKE_GATE\" ]; then\n"
                    // Pid files appear whole (written aside, then renamed), the
                    // tool's first, so a test that sees one can read both.
                    "  echo $$ > '" + tmp() + "/tool.pid.tmp'; mv '" + tmp() + "/tool.pid.tmp' '" + tmp() + "/tool.pid'\n"
                    "  if [ -n \"$FAKE_GRANDCHILD\" ]; then sleep 300 & echo $! > '" + tmp() +
                    "/grandchild.pid.tmp'; mv '" + tmp() + "/grandchild.pid.tmp' '" + tmp() + "/grandchild.pid'; fi\n"
                    // A tool whose test has ended (this script removed with the
                    // test's directory) stops waiting rather than poll for ever
                    // as an orphan.
                    "  while [ ! -e \"$FAKE_GATE\" ]; do [ -e \"$0\" ] || exit 1; sleep 0.01; done\n"
                    "fi\n"
                    "if [ -n \"$FAKE_SLEEP\" ]; then\n"
                    "  if [ -e '" + tmp() + "/running' ]; then echo overlap >> '" + tmp() + "/overlap'; fi\n"
                    "  echo $$ > '" + tmp() + "/running'; sleep \"$FAKE_SLEEP\"; rm -f '" + tmp() + "/running'\n"
                    "fi\n"
                    "if [ -n \"$FAKE_STDERR\" ]; then echo \"$FAKE_STDERR\" >&2; fi\n"
                    "printf '%s' \"${FAKE_STDOUT:-{\\\"signalsEmitted\\\":2,\\\"scopeKind\\\":\\\"project\\\"}}\"\n"
                    "exit ${FAKE_EXIT:-0}\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

int DaemonProject::callCount() const {
    // Before the first call there is no log; the stream then fails to open and the count is 0.
    std::ifstream f(callsLog());
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
}

// The thread starts in the body, not in the initialiser list, because thread_ is declared before
// the mutex, the condition variable and the buffers that loop uses.
LineSource::LineSource(int fd) : fd_(fd) { thread_ = std::thread([this] { loop(); }); }

// The shutdown wakes a read blocked on a socket but does nothing to a pipe. The descriptor is
// closed after the join, so its number cannot be reused while the thread still reads from it.
LineSource::~LineSource() {
    ::shutdown(fd_, SHUT_RDWR);
    // A pipe reader ends when the writer side closes; the owner closes that first.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void LineSource::loop() {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The lock is taken after the blocking read, so consumers can take queued lines while the
        // thread waits for input.
        std::lock_guard lock(mu_);
        if (n <= 0) {
            // Text after the last newline is still delivered as a line when the input ends.
            if (!partial_.empty()) lines_.push_back(std::move(partial_));
            eof_ = true;
            cv_.notify_all();
            return;
        }
        all_.append(buf, std::size_t(n));
        partial_.append(buf, std::size_t(n));
        std::size_t start = 0, nl;
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            lines_.push_back(partial_.substr(start, nl - start));
            start = nl + 1;
        }
        // Keeps the unfinished tail for the next read: "ab\ncd" queues "ab" and leaves "cd", and a
        // later "e\n" completes "cde".
        partial_.erase(0, start);
        cv_.notify_all();
    }
}

std::optional<std::string> LineSource::next(Millis timeout) {
    std::unique_lock lock(mu_);
    // Lines queued before the end of input are still handed out after it; an empty result can mean
    // either time-out or end, which ended() tells apart.
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
}

std::vector<std::string> LineSource::drain(Millis window) {
    std::vector<std::string> out;
    // One deadline covers the whole call, so a steady stream of lines cannot extend it. A window
    // of zero returns nothing, even if lines are queued.
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto l = next(left);
        if (!l) break;
        out.push_back(*l);
    }
    return out;
}

// Skipped lines are removed from the queue, so a later call cannot find them; all() still has
// their text.
std::optional<std::string> LineSource::nextContaining(const std::string& needle, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto l = next(left);
        if (!l) return std::nullopt;
        if (l->find(needle) != std::string::npos) return l;
    }
}

// True means that reading has finished, not that the queue is empty.
bool LineSource::ended(Millis timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return eof_; });
}

std::string LineSource::all() {
    std::lock_guard lock(mu_);
    return all_;
}

DaemonProcess::DaemonProcess(const DaemonProject& project, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::vector<std::string>& global) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the new program; if it inherited in[1],
    // closeInput would never give it an end of input. The dup2 copies on 0, 1 and 2 do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> argv{programPath(), "daemon"};
    argv.insert(argv.end(), global.begin(), global.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> full = env;
    // emplace leaves an existing key alone, so a HOME passed in env wins over the project's.
    full.emplace("HOME", project.home());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Inherited variables that are overridden are dropped, so that no name appears twice.
        if (eq != std::string::npos && full.count(kv.substr(0, eq))) continue;
        envs.push_back(kv);
    }
    for (const auto& [k, v] : full) envs.push_back(k + "=" + v);
    // These pointers refer into the strings of envs and argv, which must not change from here
    // until execve.
    std::vector<char*> envp, cargs;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) cargs.push_back(s.data());
    cargs.push_back(nullptr);
    const std::string cwd = project.root();
    // Strings and arrays are built before the fork because the test process may have reader
    // threads: a lock one of them holds, such as the allocator's, would stay locked in the child.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        ::execve(cargs[0], cargs.data(), envp.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed here, the readers see the end of output once the last process
    // holding them exits.
    in_ = in[1];
    out_ = std::make_unique<LineSource>(out[0]);
    err_ = std::make_unique<LineSource>(err[0]);
}

DaemonProcess::~DaemonProcess() {
    // A child already reaped by wait is not signalled, since its pid may belong to another process
    // by now.
    if (!code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(Millis(5000));
    }
    closeInput();
    out_.reset();
    err_.reset();
}

void DaemonProcess::send(const std::string& text) {
    std::size_t off = 0;
    while (in_ >= 0 && off < text.size()) {
        // A write may take part of the text, so the loop goes on from the offset; an error ends it
        // silently.
        ssize_t n = ::write(in_, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
}

void DaemonProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a second close harmless and turns later sends into no-ops.
    in_ = -1;
}

void DaemonProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> DaemonProcess::wait(Millis timeout) {
    // A child can be reaped once, so the first result is kept and returned to later callers.
    if (code_) return code_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
            code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // What the daemon wrote just before it ended may still be in the
            // pipes: let the readers reach their end (a child that still holds
            // a pipe open only costs the short wait).
            (void)out_->ended(Millis(1000));
            (void)err_->ended(Millis(1000));
            return code_;
        }
        // The deadline is checked after the poll, so a zero time-out still checks once.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(Millis(5));
    }
}

std::unique_ptr<SocketClient> SocketClient::connect(const std::string& path, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            auto c = std::unique_ptr<SocketClient>(new SocketClient());
            c->fd_ = fd;
            // The reader closes the descriptor it is given, so it gets a duplicate and fd_ stays
            // with this object for sending.
            c->lines_ = std::make_unique<LineSource>(::dup(fd));
            return c;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(Millis(10));
    }
}

// Shutdown acts on the connection itself, so it also ends the read on the duplicate and lets the
// reader's thread be joined.
SocketClient::~SocketClient() {
    ::shutdown(fd_, SHUT_RDWR);
    lines_.reset();
    ::close(fd_);
}

void SocketClient::send(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += std::size_t(n);
    }
}

// The params text is inserted as it stands, so it must be valid JSON; when empty, the key is left
// out, as in {"id":7,"method":"m"}.
std::string request(int id, const std::string& method, const std::string& params) {
    std::string r = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) r += R"(,"params":)" + params;
    return r + "}\n";
}

// Has no trailing newline, matching the form in which LineSource returns lines.
std::string okResponse(int id, const std::string& result) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + result + R"(,"type":"res","v":1})";
}

// A non-empty rest must begin with a comma, for example ,"a":1, because it directly follows the
// path's closing quote.
std::string projectParams(const DaemonProject& p, const std::string& rest) {
    return R"({"projectPath":")" + p.root() + "\"" + rest + "}";
}

bool pathPresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool processAlive(pid_t pid) {
    // kill treats zero and negative values as process groups, so they are rejected first.
    if (pid <= 0) return false;
    // Signal 0 checks without delivering anything; EPERM means the process exists but belongs to
    // someone else.
    if (::kill(pid, 0) != 0) return errno == EPERM;
    // A zombie has ended; only its parent's wait is missing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may contain some itself, so the last one is
    // sought: in "42 (a) b) Z 1" the state is two characters after it.
    auto close = text.rfind(')');
    return !(close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

bool waitForPath(const std::string& path, Millis timeout, bool exists) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        struct stat st {};
        if ((::lstat(path.c_str(), &st) == 0) == exists) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(Millis(5));
    }
}

}  // namespace testsupport
