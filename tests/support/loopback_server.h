// A small HTTP server on the loopback interface for tests and benchmarks: the
// stand-in for every outside web service (speech, images, storage) and the
// far end of the HTTP client's own tests. Header-only (cpp-httplib, which is
// linked only into test and benchmark programs); include from those only.
//
// It listens on 127.0.0.1 (or another 127.x address) only, on a port of the system's choosing, serves on
// its own thread from a task queue of several workers (so a parallelism fault
// is not hidden by a serial server), and stops and joins when it goes out of
// scope. It records every request (method, raw target with its query, headers,
// body) unless told not to, and answers 404 to any route it was not given.
// Route paths are cpp-httplib patterns: "/status/(\\d+)" fills Request::matches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testsupport {

// One request as the server received it.
struct HttpCall {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
    // The value of a request header (names match in any case), or "<absent>".
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<absent>") : it->second;
    }
};

struct LoopbackOptions {
    int threads = 16;     // workers answering at once
    bool record = true;   // keep every request for calls() and count those in flight
    std::string host = "127.0.0.1";  // another 127.x address stands for another host
};

class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    LoopbackServer() : LoopbackServer(LoopbackOptions{}) {}
    explicit LoopbackServer(LoopbackOptions opts) : record_(opts.record), host_(opts.host) {
        const int threads = opts.threads;
        svr_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        svr_.set_keep_alive_timeout(1);  // stop() waits for idle kept-alive connections
        svr_.set_tcp_nodelay(true);      // small answers leave at once, not after a delayed ACK
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Routes; give them before start().
    void get(const std::string& path, Handler h) { svr_.Get(path, wrap(std::move(h))); }
    void post(const std::string& path, Handler h) { svr_.Post(path, wrap(std::move(h))); }
    void put(const std::string& path, Handler h) { svr_.Put(path, wrap(std::move(h))); }
    void del(const std::string& path, Handler h) { svr_.Delete(path, wrap(std::move(h))); }

    // Binds its host on a free port and returns once the server is accepting,
    // so a stop() that follows at once is never lost.
    void start() {
        if (!host_.starts_with("127.")) throw std::runtime_error("loopback test server: not a loopback host: " + host_);
        port_ = svr_.bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("loopback test server: no port to bind on " + host_);
        thread_ = std::thread([this] {
            svr_.listen_after_bind();
            ended_ = true;
        });
        while (!svr_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended_) {
            thread_.join();
            throw std::runtime_error("loopback test server stopped before it served");
        }
    }
    // Stops serving and joins the thread; further calls do nothing.
    void stop() {
        if (!thread_.joinable()) return;
        svr_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }
    std::vector<HttpCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The most requests that were being answered at one moment.
    int inFlightMax() const { return maxInFlight_; }

private:
    Handler wrap(Handler h) {
        if (!record_) return h;
        return [this, h = std::move(h)](const httplib::Request& r, httplib::Response& w) {
            {
                std::lock_guard lock(mu_);
                calls_.push_back({r.method, r.target, r.headers, r.body});
            }
            int now = ++inFlight_;
            int seen = maxInFlight_.load();
            while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
            }
            // Leaves the count right when the handler throws (the server answers 500).
            struct Leave {
                std::atomic<int>& n;
                ~Leave() { --n; }
            } leave{inFlight_};
            h(r, w);
        };
    }

    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
    bool record_;
    std::string host_;
    std::mutex mu_;
    std::vector<HttpCall> calls_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
    std::atomic<bool> ended_{false};
};

// A loopback port with nothing listening: bound once by the system's choice,
// then closed. Hosted defaults point here in tests so nothing leaves the machine.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("closedPort: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("closedPort: no loopback port to bind");
    return ntohs(a.sin_port);
}
inline std::string closedURL() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

}  // namespace testsupport
