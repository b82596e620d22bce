// The daemon's side of the transport: who the clients are. Either one client
// on standard input and output, or a socket listener whose accept thread
// takes connections; either way the list of clients that receive events, and
// the release of clients whose reader and writer have both ended.
//
// Threads: the accept thread adds and reaps socket clients; a socket client's
// reader takes it off the live list when its input ends; the event hub copies
// the live list to publish. The client-list lock `mu_` is taken alone (never
// while holding another lock, and no other lock is taken under it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "daemon/transport.h"

namespace oru::daemon {

class Listener {
public:
    // `hooks` serve every client (their `finished` is the listener's own);
    // `acceptError` reports a failed accept ("ipc accept error: ...").
    Listener(std::size_t budget, Client::Hooks hooks, std::function<void(const std::string&)> acceptError);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds a socket at `path`, 0600, listening: a stale socket file is
    // replaced, a live one (something accepts within 150 ms) refused.
    [[nodiscard]] core::Status listen(const std::string& path);
    // Starts the accept thread; it ends, removing the socket file, once `ctx`
    // is done.
    void startAccepting(const std::shared_ptr<core::Context>& ctx);
    // Serves standard input and output. At the end of input the client stays
    // live: events keep going to standard output.
    void startStdio();

    // The clients that receive events.
    std::vector<std::shared_ptr<Client>> live();
    // The standard-stream client, which shares standard output with the
    // daemon's error records (null with the socket transport).
    std::shared_ptr<Client> stdio();

    // Shutting down, after the run context is done: joins the accept thread
    // and gives each client until `deadline` to answer its request and flush.
    void closeClients(std::chrono::steady_clock::time_point deadline);
    // Then: joins every client's threads and releases them all.
    void releaseClients();

private:
    void acceptLoop();
    void add(const std::shared_ptr<Client>& c);
    void reap(bool all);

    const std::size_t budget_;
    Client::Hooks hooks_;
    std::function<void(const std::string&)> acceptError_;
    core::UniqueFd wake_;  // eventfd: the run ended or a client finished
    core::UniqueFd listenFd_;
    std::string socketPath_;
    std::shared_ptr<core::Context> ctx_;
    std::optional<std::stop_callback<std::function<void()>>> onRunEnd_;
    std::thread acceptThread_;

    std::mutex mu_;  // the client-list lock: guards the three members below
    std::vector<std::shared_ptr<Client>> live_;  // receive events
    std::vector<std::shared_ptr<Client>> all_;   // to be joined
    std::shared_ptr<Client> stdio_;
};

}  // namespace oru::daemon
