// One connection to a project's `zarno-oru daemon` over its Unix socket
// (.zarno/zarno-oru.sock), speaking the daemon's line protocol as a client:
// requests {"v":1,"id":N,"type":"req","method":...,"params":{...}} and their
// answers matched by id; event lines are handed to a callback as they come.
//
// The daemon answers one client's requests in order and holds that client's
// events back while a request is in progress, so zarnod keeps one connection
// that only listens to events and takes call connections from a small pool
// (see daemons.h).
//
// Threading: `call` may be used from several threads (each waits for its own
// answer); one reader thread per link; the event callback runs on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/fd.h"
#include "core/value.h"

namespace zarnod {

// Sentinel of an error answered by the daemon (its code is in the message).
inline constexpr std::string_view kDaemonRefused = "daemon_refused";

class DaemonLink : public std::enable_shared_from_this<DaemonLink> {
public:
    // Called with the raw event line and its topic.
    using EventFunc = std::function<void(std::string_view line, std::string_view topic)>;

    static core::Result<std::shared_ptr<DaemonLink>> connect(const std::string& socketPath, EventFunc onEvent = {});
    ~DaemonLink();
    DaemonLink(const DaemonLink&) = delete;
    DaemonLink& operator=(const DaemonLink&) = delete;

    // Sends one request and waits for its answer: the result, or an error
    // "<CODE>: <message>" (kDaemonRefused), or a lost connection or time-out.
    core::Result<core::Value> call(std::string_view method, const core::Map& params,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

    bool alive() const;
    void close();

private:
    explicit DaemonLink(core::UniqueFd fd, EventFunc onEvent);
    void readLoop();

    core::UniqueFd fd_;
    EventFunc onEvent_;
    std::thread reader_;

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::int64_t nextId_ = 0;
    std::map<std::int64_t, std::optional<core::Result<core::Value>>> pending_;
    bool dead_ = false;
    std::mutex writeMu_;  // one request line at a time on the socket
};

}  // namespace zarnod
