/*
 * Accepts clients on a Unix socket or serves one on the standard streams, and keeps them until
 * their threads are joined. The accept thread sleeps in poll on the listening socket and on an
 * eventfd, which is signalled when the run ends, a client finishes or its input ends. Clients sit
 * in two lists under one mutex: one for receiving events, one for joining. For a socket the order
 * is listen, startAccepting, then, once the run context is done, closeClients and releaseClients.
 */
#include "daemon/listener.h"

#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"
#include "daemon/sys_util.h"

namespace oru::daemon {

namespace {

// Whether something accepts on the socket file at `addr` within 150 ms.
bool socketAlive(const sockaddr_un& addr) {
    core::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // Other errors, such as a refused connection, mean that nobody listens. EAGAIN is what a Unix
    // socket gives when the listener's queue is full, so it does not count as dead.
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{probe.get(), POLLOUT, 0};
    if (::poll(&p, 1, 150) != 1) return false;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    // A socket also becomes ready when its connection fails; only the pending error tells the two
    // apart.
    return soErr == 0;
}

// A client that had this much waiting gave the allocator megabytes.
constexpr std::size_t kTrimAfter = 1 << 20;

}  // namespace

Listener::Listener(std::size_t budget, Client::Hooks hooks, std::function<void(const std::string&)> acceptError)
    : budget_(budget), hooks_(std::move(hooks)), acceptError_(std::move(acceptError)), wake_(newEventFd()) {
    // A socket client whose reader and writer have both ended is released by
    // the accept loop (which closes its connection): wake it.
    hooks_.finished = [this] { core::signalFd(wake_.get()); };
}

Listener::~Listener() {
    // Removing the stop callback waits for one that is running in another thread, so it cannot
    // touch the eventfd after the members are gone. The join returns only if the accept loop ends,
    // so the run context must be done by now.
    onRunEnd_.reset();
    if (acceptThread_.joinable()) acceptThread_.join();
}

core::Status Listener::listen(const std::string& path) {
    if (core::trimSpace(path).empty()) return core::fail("ipc-addr is required for uds transport");
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        if (auto st = core::makeDirs(path.substr(0, slash)); !st)
            return core::fail(core::Error::wrap("create socket directory", st.error()));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused even when it points
    // to a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return core::fail("ipc path exists and is not a socket: " + path);
        sockaddr_un probe{};
        probe.sun_family = AF_UNIX;
        std::strncpy(probe.sun_path, path.c_str(), sizeof probe.sun_path - 1);
        if (socketAlive(probe)) return core::fail("ipc socket already active: " + path);
        if (::unlink(path.c_str()) != 0)
            return core::fail(core::Error::wrap("remove stale socket", core::errnoError("remove", path, errno)));
    } else if (errno != ENOENT) {
        return core::fail(core::Error::wrap("stat ipc path", core::errnoError("stat", path, errno)));
    }
    // The path must fit together with its terminating zero: with the 108 bytes Linux has here, 107
    // characters are the most.
    if (path.size() >= sizeof addr.sun_path) return core::fail("listen unix " + path + ": bind: invalid argument");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return core::fail("listen unix " + path + ": socket: " + core::sysText(errno));
    // Bound under a restrictive umask (no other thread runs yet), so the
    // socket is never open to other users, not even briefly.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(old);
    if (rc != 0) return core::fail("listen unix " + path + ": bind: " + core::sysText(bindErr));
    if (::listen(fd.get(), 128) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return core::fail("listen unix " + path + ": listen: " + core::sysText(e));
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return core::fail(core::Error::wrap("chmod ipc socket", core::errnoError("chmod", path, e)));
    }
    // The members are set only after every step has succeeded; on an earlier return the local
    // descriptor closes itself.
    listenFd_ = std::move(fd);
    socketPath_ = path;
    return {};
}

void Listener::startAccepting(const std::shared_ptr<core::Context>& ctx) {
    ctx_ = ctx;
    // If the context is already done, the callback runs right here; the signal stays in the
    // eventfd. `ctx_` must be set before the thread starts, since the loop reads it at once.
    onRunEnd_.emplace(ctx_->stopToken(), std::function<void()>([this] { core::signalFd(wake_.get()); }));
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Listener::add(const std::shared_ptr<Client>& c) {
    std::lock_guard lock(mu_);
    live_.push_back(c);
    all_.push_back(c);
}

void Listener::startStdio() {
    auto c = Client::stdioClient(0, 1, budget_, hooks_);
    add(c);
    {
        std::lock_guard lock(mu_);
        // Set under a second lock, because `add` takes the same non-recursive mutex itself.
        stdio_ = c;
    }
    c->start(nullptr);
}

// Returns a copy, so the caller can go through the clients without the lock while the shared
// pointers keep them alive.
std::vector<std::shared_ptr<Client>> Listener::live() {
    std::lock_guard lock(mu_);
    return live_;
}

std::shared_ptr<Client> Listener::stdio() {
    std::lock_guard lock(mu_);
    return stdio_;
}

// Takes the clients off the list under the lock but joins them outside it: a socket client's
// end-of-input callback needs `mu_`, so joining with the lock held could deadlock. With `all` set
// it also waits for clients that have not finished.
void Listener::reap(bool all) {
    std::vector<std::shared_ptr<Client>> done;
    {
        std::lock_guard lock(mu_);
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

void Listener::acceptLoop() {
    int backoffMs = 0;
    while (!ctx_->done()) {
        // Runs on each pass, so a wake-up from a finished client leads to its release through the
        // `continue` below.
        reap(false);
        pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            // Wake-ups are handled before connections. The loop condition is then checked again,
            // so after the end of the run a waiting connection is not accepted; otherwise poll
            // reports it once more on the next pass.
            drainFd(wake_.get());
            continue;
        }
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        core::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) continue;
            if (ctx_->done()) break;
            if (acceptError_) acceptError_("ipc accept error: accept unix " + socketPath_ + ": " + core::sysText(e));
            // Back off (5 ms doubling to 1 s) so running out of descriptors does not spin.
            backoffMs = backoffMs ? std::min(backoffMs * 2, 1000) : 5;
            // Waits on the eventfd instead of sleeping, so the end of the run cuts the pause
            // short. The event is not drained here; the main poll still sees it.
            pollfd w{wake_.get(), POLLIN, 0};
            ::poll(&w, 1, backoffMs);
            continue;
        }
        backoffMs = 0;
        auto c = Client::socketClient(std::move(fd), budget_, hooks_);
        add(c);
        // A shared pointer in the callback could make the client keep itself alive.
        std::weak_ptr<Client> weak = c;
        c->start([this, weak] {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard lock(mu_);
                    // Ends only the delivery of events; the client stays in `all_` until `reap`
                    // has joined its threads.
                    std::erase(live_, self);
                }
                self->closeOutput();
            }
            core::signalFd(wake_.get());
        });
    }
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
}

void Listener::closeClients(std::chrono::steady_clock::time_point deadline) {
    // Joined first, so that no client can be added after the list is copied.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mu_);
        clients = all_;
    }
    // Called without the lock, since a client's callback may need it to end.
    for (auto& c : clients) c->finish(deadline);
}

void Listener::releaseClients() {
    // Joining comes first; the standard-stream client is still held by `live_` and `stdio_`, so it
    // is let go only by the lines after this.
    reap(true);
    std::lock_guard lock(mu_);
    live_.clear();
    stdio_.reset();
}

}  // namespace oru::daemon
