// The daemon's request and event paths against a floor measured in the same run.
//
// Round trips: "oru.ping" on 1, 4 and 16 connections (one request in flight
// each) and 64 requests in flight on one connection, against a bare Unix-socket
// echo server (a thread per connection that reads a line and writes it back)
// driven by the same client with the same request bytes.
//
// Event fan-out: 1, 10 and 100 subscribers to "oru.veld.event"; 10,000 events
// appended to events.jsonl in one write and as 100 back-to-back appends; the
// figure is the time from the first append until the last subscriber has every
// event. The same again with one extra subscriber that never reads.
//
// The daemon is the built zarno-oru (beside this program's build directory, or
// ZARNO_ORU_BIN), run over its socket in a temporary project and HOME.
// DAEMON_BENCH_SECONDS sets the length of each round-trip run (default 2);
// DAEMON_BENCH_PART=roundtrips or fanout runs only that half.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Buffered line reads from a blocking socket.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its newline; false at the end of input.
    bool next(std::string& line) {
        for (;;) {
            if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
                line.assign(buf_, pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            if (pos_ > 0) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            char tmp[65536];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(tmp, std::size_t(n));
        }
    }

private:
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
};

int connectTo(const std::string& path, int attempts = 500) {
    for (int i = 0; i < attempts; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
    std::exit(1);
}

// The floor: a thread per connection, read a line, write it back. It runs in
// a child process of its own (started before this program starts any thread),
// so its CPU time can be read apart from the client's.
class EchoServer {
public:
    explicit EchoServer(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
            std::perror("echo server");
            std::exit(1);
        }
        accept_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    LineReader r(c);
                    std::string line;
                    while (r.next(line)) {
                        line.push_back('\n');
                        if (!writeAll(c, line.data(), line.size())) break;
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    std::thread accept_;
};

struct RoundTrips {
    double perSecond = 0;
    double p50us = 0, p99us = 0;
    std::uint64_t requests = 0;
    double seconds = 0;
    std::vector<double> latencies;
};

std::string pingLine(std::uint64_t id) {
    return "{\"id\":" + std::to_string(id) + ",\"type\":\"req\",\"method\":\"oru.ping\",\"params\":{}}\n";
}

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

// `conns` connections, each keeping `window` requests in flight, for `seconds`.
RoundTrips measure(const std::string& path, int conns, int window, double seconds) {
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(conns));
    std::vector<std::uint64_t> done(static_cast<std::size_t>(conns), 0);
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) fds.push_back(connectTo(path));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const int fd = fds[std::size_t(i)];
            LineReader r(fd);
            std::vector<Clock::time_point> sent;  // by id, in order
            std::uint64_t next = 0, answered = 0;
            auto sendOne = [&] {
                std::string l = pingLine(next++);
                sent.push_back(Clock::now());
                return writeAll(fd, l.data(), l.size());
            };
            std::string batch;
            for (int k = 0; k < window; ++k) {
                batch += pingLine(next++);
                sent.push_back(Clock::now());
            }
            if (!writeAll(fd, batch.data(), batch.size())) return;
            std::string line;
            bool sending = true;
            while (answered < next && r.next(line)) {
                const auto now = Clock::now();
                lat[std::size_t(i)].push_back(std::chrono::duration<double, std::micro>(now - sent[answered]).count());
                ++answered;
                if (sending && now >= end) sending = false;
                if (sending && !sendOne()) break;
            }
            done[std::size_t(i)] = answered;
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = secondsSince(start);
    for (int fd : fds) ::close(fd);
    RoundTrips out;
    std::vector<double> all;
    std::uint64_t total = 0;
    for (int i = 0; i < conns; ++i) {
        total += done[std::size_t(i)];
        all.insert(all.end(), lat[std::size_t(i)].begin(), lat[std::size_t(i)].end());
    }
    out.perSecond = double(total) / elapsed;
    out.requests = total;
    out.seconds = elapsed;
    out.p50us = percentile(all, 0.50);
    out.p99us = percentile(all, 0.99);
    out.latencies = std::move(all);
    return out;
}

// The echo server as a child process, or (DAEMON_BENCH_ECHO=thread) as
// threads of this program, the cheaper floor of earlier runs: switching
// between threads of one process costs less than between two processes, which
// the daemon always pays. Its CPU time is then not measured.
class EchoProcess {
public:
    explicit EchoProcess(std::string path, bool inProcess) : path_(std::move(path)) {
        if (inProcess) {
            local_ = std::make_unique<EchoServer>(path_);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            {
                EchoServer server(path_);
                for (;;) ::pause();  // until SIGTERM
            }
        }
    }
    ~EchoProcess() {
        if (local_) return;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    std::unique_ptr<EchoServer> local_;
};

// User plus system CPU seconds a process has used so far.
double cpuSeconds(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command name: state is field 3; utime and stime are 14 and 15.
    std::size_t pos = close + 2;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && pos < text.size(); ++field) {
        const auto end = text.find(' ', pos);
        if (field == 14) utime = std::strtoull(text.c_str() + pos, nullptr, 10);
        if (field == 15) stime = std::strtoull(text.c_str() + pos, nullptr, 10);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The daemon as a child process with its socket in the project.
class Daemon {
public:
    Daemon(const std::string& bin, const std::string& root, const std::string& home) {
        sock_ = root + "/.zarno/zarno-oru.sock";
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("HOME", home.c_str(), 1);
            if (::chdir(root.c_str()) != 0) _exit(127);
            // No start-up analysis, fastest polling, and no analysis after the
            // appends (the debounce outlasts the run); the tool is never run.
            ::execl(bin.c_str(), bin.c_str(), "daemon", "--ipc", "uds", "--run-on-start=false", "--poll", "50ms",
                    "--debounce", "1h", "--zarno-tools-path", "/bin/false", nullptr);
            _exit(127);
        }
    }
    ~Daemon() {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    const std::string& socket() const { return sock_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string sock_;
};

// A client subscribed to "oru.veld.event" that counts event lines.
class Subscriber {
public:
    Subscriber(const std::string& path, bool reads) : fd_(connectTo(path)) {
        const std::string sub =
            "{\"id\":1,\"type\":\"req\",\"method\":\"oru.subscribe\",\"params\":{\"topics\":[\"oru.veld.event\"]}}\n";
        writeAll(fd_, sub.data(), sub.size());
        LineReader r(fd_);
        std::string line;
        r.next(line);  // the subscription's answer (nothing else is sent before it)
        if (reads) thread_ = std::thread([this] { loop(); });
    }
    ~Subscriber() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Resets the target: `ready` is set once `want` more lines arrived.
    void expect(std::uint64_t want) {
        std::lock_guard lock(mu_);
        target_ = count_ + want;
        doneAt_.reset();
    }
    std::optional<Clock::time_point> doneAt() {
        std::lock_guard lock(mu_);
        return doneAt_;
    }

private:
    void loop() {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const auto lines = std::uint64_t(std::count(buf, buf + n, '\n'));
            std::lock_guard lock(mu_);
            count_ += lines;
            if (!doneAt_ && target_ && count_ >= target_) doneAt_ = Clock::now();
        }
    }
    int fd_;
    std::thread thread_;
    std::mutex mu_;
    std::uint64_t count_ = 0, target_ = 0;
    std::optional<Clock::time_point> doneAt_;
};

void appendFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
    ::close(fd);
}

// Seconds from the first append until every reading subscriber has all events.
double fanOut(const std::string& eventsPath, std::vector<std::unique_ptr<Subscriber>>& readers, int batches,
              int& round) {
    constexpr int kEvents = 10000;
    ++round;
    std::vector<std::string> chunks(static_cast<std::size_t>(batches));
    for (int i = 0; i < kEvents; ++i) {
        auto& c = chunks[std::size_t(i * batches / kEvents)];
        c += "{\"eventId\":\"r" + std::to_string(round) + "-" + std::to_string(i) +
             "\",\"op\":\"bench.append\",\"status\":\"ok\",\"target\":{\"kind\":\"scene\",\"id\":\"s1\"}}\n";
    }
    for (auto& s : readers) s->expect(kEvents);
    const auto start = Clock::now();
    for (const auto& c : chunks) appendFile(eventsPath, c);
    const auto limit = start + std::chrono::seconds(60);
    for (;;) {
        Clock::time_point last = start;
        bool all = true;
        for (auto& s : readers) {
            auto t = s->doneAt();
            if (!t) {
                all = false;
                break;
            }
            last = std::max(last, *t);
        }
        if (all) return std::chrono::duration<double>(last - start).count();
        if (Clock::now() > limit) {
            std::fprintf(stderr, "fan-out round %d did not complete\n", round);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string oruBinary() {
    if (const char* b = std::getenv("ZARNO_ORU_BIN"); b && *b) return b;
    // <build>/bench/daemon_bench -> <build>/src/zarno-oru
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "zarno-oru").string();
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = 2;
    if (const char* s = std::getenv("DAEMON_BENCH_SECONDS"); s && *s) seconds = std::atof(s);
    const char* partEnv = std::getenv("DAEMON_BENCH_PART");
    const std::string part = partEnv ? partEnv : "";
    const bool roundTrips = part.empty() || part == "roundtrips", fanOuts = part.empty() || part == "fanout";
    const std::string bin = oruBinary();
    if (::access(bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zarno-oru not found at %s (set ZARNO_ORU_BIN)\n", bin.c_str());
        return 1;
    }

    char tmpl[] = "/tmp/daemon-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string root = dir + "/p", home = dir + "/home";
    fs::create_directories(root + "/story");
    fs::create_directories(home);
    std::ofstream(root + "/story/story.json")
        << R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T"},"scenes":[{"id":"s1","index":0,"title":"S"}]})"
        << "\n";

    {
        const char* echoEnv = std::getenv("DAEMON_BENCH_ECHO");
        EchoProcess echo(dir + "/echo.sock", echoEnv && std::string(echoEnv) == "thread");
        Daemon daemon(bin, root, home);
        ::close(connectTo(daemon.socket()));  // started
        ::close(connectTo(echo.path()));

        // The machine is shared, so each case alternates short rounds of the
        // echo server and the daemon: the ratio is the median of the rounds'
        // ratios (each pair measured back to back), and the CPU time each
        // server spent per round trip is a figure that load does not move.
        constexpr int kRounds = 5;
        if (roundTrips) {
            std::printf("## round trips (%d alternating rounds of %.2f s per server)\n", kRounds, seconds / kRounds);
            std::printf("%-20s %10s %8s %8s %10s %8s %8s %7s %9s %9s %7s\n", "case", "echo/s", "p50 us", "p99 us",
                        "ping/s", "p50 us", "p99 us", "ratio", "echo cpu", "ping cpu", "cpu x");
        }
        struct Case {
            const char* name;
            int conns, window;
        } cases[] = {{"1 connection", 1, 1}, {"4 connections", 4, 1}, {"16 connections", 16, 1},
                     {"64 pipelined on 1", 1, 64}};
        for (const auto& c : cases) {
            if (!roundTrips) break;
            std::vector<double> ratios, echoLat, pingLat;
            std::uint64_t echoN = 0, pingN = 0;
            double echoT = 0, pingT = 0, echoCpu = 0, pingCpu = 0;
            for (int round = 0; round < kRounds; ++round) {
                double before = cpuSeconds(echo.pid());
                RoundTrips e = measure(echo.path(), c.conns, c.window, seconds / kRounds);
                echoCpu += cpuSeconds(echo.pid()) - before;
                before = cpuSeconds(daemon.pid());
                RoundTrips d = measure(daemon.socket(), c.conns, c.window, seconds / kRounds);
                pingCpu += cpuSeconds(daemon.pid()) - before;
                ratios.push_back(d.perSecond / e.perSecond);
                echoN += e.requests, pingN += d.requests;
                echoT += e.seconds, pingT += d.seconds;
                echoLat.insert(echoLat.end(), e.latencies.begin(), e.latencies.end());
                pingLat.insert(pingLat.end(), d.latencies.begin(), d.latencies.end());
            }
            std::sort(ratios.begin(), ratios.end());
            const double echoCpuUs = echoCpu * 1e6 / double(echoN), pingCpuUs = pingCpu * 1e6 / double(pingN);
            std::printf("%-20s %10.0f %8.1f %8.1f %10.0f %8.1f %8.1f %7.2f %9.2f %9.2f %7.2f\n", c.name,
                        double(echoN) / echoT, percentile(echoLat, 0.5), percentile(echoLat, 0.99),
                        double(pingN) / pingT, percentile(pingLat, 0.5), percentile(pingLat, 0.99),
                        ratios[ratios.size() / 2], echoCpuUs, pingCpuUs, echoCpuUs / pingCpuUs);
            std::fflush(stdout);
        }

        if (fanOuts) std::printf("\n## event fan-out: 10,000 events, medians of 3 (ms from the first append)\n");
        if (fanOuts) std::printf("%-34s %10s %12s %7s\n", "subscribers", "1 append", "100 appends", "ratio");
        const std::string events = root + "/events.jsonl";
        int round = 0;
        for (bool stalled : {false, true}) {
            if (!fanOuts) break;
            for (int n : {1, 10, 100}) {
                std::vector<std::unique_ptr<Subscriber>> readers;
                for (int i = 0; i < n; ++i) readers.push_back(std::make_unique<Subscriber>(daemon.socket(), true));
                std::unique_ptr<Subscriber> idle;
                if (stalled) idle = std::make_unique<Subscriber>(daemon.socket(), false);
                std::vector<double> once, batched;
                for (int rep = 0; rep < 3; ++rep) {
                    once.push_back(fanOut(events, readers, 1, round) * 1000);
                    batched.push_back(fanOut(events, readers, 100, round) * 1000);
                }
                const double o = median(once), b = median(batched);
                std::string name = std::to_string(n) + (stalled ? " + 1 that never reads" : "");
                std::printf("%-34s %10.1f %12.1f %7.2f\n", name.c_str(), o, b, b / o);
                std::fflush(stdout);
            }
        }
    }
    fs::remove_all(dir);
    return 0;
}
