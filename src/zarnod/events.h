// The fan-out of daemon events to the browser's event streams.
//
// Each page that listens gets a Listener with its own bounded queue: a slow or
// stalled page loses its oldest lines (and is told how many on the next line
// it gets) rather than holding memory or holding anyone else up. The hub also
// keeps the latest lines for the console's first view.
//
// Threading: publish from any thread (the daemon links' readers); each
// listener is drained by its stream's worker. One lock for the listener list,
// one per listener, never nested with each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarnod {

class EventHub;

class Listener {
public:
    // The next line (a JSON text), waiting up to `timeout`; nothing on a
    // time-out or once the hub shut down (see closed()).
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    bool closed();

private:
    friend class EventHub;
    std::string projectPath_;  // empty: every project
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

class EventHub {
public:
    static constexpr std::size_t kQueueLimit = 4096;
    static constexpr std::size_t kRecentLimit = 500;

    std::shared_ptr<Listener> listen(std::string projectPath);
    void unlisten(const std::shared_ptr<Listener>& l);
    // `json` is one event as the browser gets it; `projectPath` selects listeners.
    void publish(const std::string& projectPath, std::string json);
    // The latest lines, oldest first (all projects, or one).
    std::vector<std::string> recent(const std::string& projectPath);
    void shutdown();

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::deque<std::pair<std::string, std::string>> recent_;
    bool down_ = false;
};

}  // namespace zarnod
