/*
 * Client side of a newline-delimited JSON exchange over a Unix stream socket. A caller reserves a
 * numbered slot, writes its line and sleeps; the link's reader thread cuts the incoming bytes into
 * lines, hands events to the callback and moves an answer into the slot with its id. The slots and
 * the dead flag share one lock and one condition variable. End of stream or a read error makes the
 * link dead for good, so its owner has to dial a new one.
 */
#include "zarnod/daemon_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json_parse.h"
#include "daemon/protocol.h"
#include "zarnod/json.h"

namespace zarnod {
namespace {

// The topic of an event line, read without decoding the whole line.
std::string_view topicOf(std::string_view line) {
    // Matches only the compact spelling, without a space after the colon. In {"topic":"a.b"} the
    // key is found at 1, the value starts at 10, and a.b comes back as a view into `line`.
    static constexpr std::string_view key = "\"topic\":\"";
    auto at = line.find(key);
    if (at == std::string_view::npos) return {};
    auto start = at + key.size();
    auto end = line.find('"', start);
    return end == std::string_view::npos ? std::string_view() : line.substr(start, end - start);
}

}  // namespace

core::Result<std::shared_ptr<DaemonLink>> DaemonLink::connect(const std::string& socketPath, EventFunc onEvent) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes, so a length
    // equal to the array is refused too.
    if (socketPath.size() >= sizeof addr.sun_path) return core::fail("socket path too long: " + socketPath);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return core::fail(core::errnoError("socket", socketPath, errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return core::fail(core::errnoError("dial", socketPath, errno));
    std::shared_ptr<DaemonLink> link(new DaemonLink(std::move(fd), std::move(onEvent)));
    // The thread gets a plain pointer: an owning one would keep the link alive while the reader
    // runs, so dropping the last outside reference would not end it.
    link->reader_ = std::thread([raw = link.get()] { raw->readLoop(); });
    return link;
}

DaemonLink::DaemonLink(core::UniqueFd fd, EventFunc onEvent) : fd_(std::move(fd)), onEvent_(std::move(onEvent)) {}

DaemonLink::~DaemonLink() {
    close();
    if (reader_.joinable()) reader_.join();
}

// Shuts the socket down but keeps the descriptor: the blocked read returns, and the number cannot
// be reused while the reader still uses it.
void DaemonLink::close() {
    std::lock_guard lock(mu_);
    if (!dead_ && fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool DaemonLink::alive() const {
    std::lock_guard lock(mu_);
    return !dead_;
}

void DaemonLink::readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(buf.data() + start, nl - start);
            if (line.find("\"type\":\"evt\"") != std::string_view::npos) {
                // Runs without mu_ held; both views point into buf and are valid only during the
                // callback.
                if (onEvent_) onEvent_(line, topicOf(line));
                continue;
            }
            auto v = core::json::parseValue(line);
            if (!v || !v->asMap()) continue;
            const core::Map& m = *v->asMap();
            auto idIt = m.find("id");
            if (idIt == m.end()) continue;
            auto id = idIt->second.asInt();
            if (!id) continue;
            core::Result<core::Value> answer = core::Value();
            if (core::TrueAt(m, "ok")) {
                auto r = m.find("result");
                answer = r == m.end() ? core::Value() : r->second;
            } else {
                std::string code, message = "daemon refused the request";
                if (auto e = m.find("error"); e != m.end() && e->second.asMap()) {
                    code = core::StringAt(*e->second.asMap(), "code");
                    message = core::StringAt(*e->second.asMap(), "message");
                }
                answer = core::fail(core::Error(code.empty() ? message : code + ": " + message, kDaemonRefused));
            }
            std::lock_guard lock(mu_);
            // No slot means the caller timed out and removed it, so the late answer is dropped.
            if (auto p = pending_.find(*id); p != pending_.end()) {
                p->second = std::move(answer);
                cv_.notify_all();
            }
        }
        // Only an unfinished last line stays in buf, to be completed by the next read.
        buf.erase(0, start);
    }
    std::lock_guard lock(mu_);
    dead_ = true;
    cv_.notify_all();
}

core::Result<core::Value> DaemonLink::call(std::string_view method, const core::Map& params,
                                           std::chrono::milliseconds timeout) {
    std::int64_t id;
    {
        std::lock_guard lock(mu_);
        if (dead_) return core::fail("project daemon connection closed");
        id = ++nextId_;
        // The slot exists before the request is sent, because an answer that finds none is thrown
        // away.
        pending_[id];
    }
    std::string line = jsonText(core::Value(core::Map{{"v", core::Value(oru::daemon::kProtocolVersion)},
                                                      {"id", core::Value(id)},
                                                      {"type", core::Value("req")},
                                                      {"method", core::Value(method)},
                                                      {"params", core::Value(params)}}));
    line += '\n';
    bool sent = true;
    {
        // A send may take only part of the line, so the lock covers the whole loop; otherwise two
        // requests could mix.
        std::lock_guard w(writeMu_);
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::send(fd_.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sent = false;
                break;
            }
            off += static_cast<std::size_t>(n);
        }
    }
    std::unique_lock lock(mu_);
    if (!sent) {
        pending_.erase(id);
        return core::fail("project daemon connection closed");
    }
    bool done = cv_.wait_for(lock, timeout, [&] { return dead_ || pending_[id].has_value(); });
    auto slot = std::move(pending_[id]);
    pending_.erase(id);
    // An answer stored before the connection died still counts, so the slot is checked before the
    // failures.
    if (slot) return std::move(*slot);
    if (!done) return core::fail(fmt::format("project daemon did not answer {} in time", method));
    return core::fail("project daemon connection closed");
}

}  // namespace zarnod
