/*
 * Copies each published line into the queue of every matching listener and hands the lines out one
 * by one to whoever waits on that listener. publish and shutdown pick the listeners under the
 * hub's lock, release it, and then lock each listener in turn, so a slow reader does not hold up
 * the hub. Shared pointers keep a chosen listener alive until that publish is done with it, even
 * if unlisten removes it meanwhile.
 */
#include "zarnod/events.h"

#include <algorithm>

namespace zarnod {

std::optional<std::string> Listener::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    // The queue is tested here, not closed_, so lines queued before shutdown are still handed out;
    // a closed listener gives nothing only once it is drained.
    if (queue_.empty()) return std::nullopt;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    if (dropped_) {
        // The browser learns that it missed lines, and how many.
        line = "{\"dropped\":" + std::to_string(dropped_) + ",\"topic\":\"zarnod.dropped\"}\n" + line;
        dropped_ = 0;
    }
    return line;
}

bool Listener::closed() {
    std::lock_guard lock(mu_);
    return closed_;
}

std::shared_ptr<Listener> EventHub::listen(std::string projectPath) {
    auto l = std::make_shared<Listener>();
    l->projectPath_ = std::move(projectPath);
    std::lock_guard lock(mu_);
    // shutdown has already swapped the list out, so nothing would close a listener added now; it
    // starts out closed instead.
    if (down_) l->closed_ = true;
    else listeners_.push_back(l);
    return l;
}

void EventHub::unlisten(const std::shared_ptr<Listener>& l) {
    std::lock_guard lock(mu_);
    std::erase(listeners_, l);
}

void EventHub::publish(const std::string& projectPath, std::string json) {
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lock(mu_);
        recent_.emplace_back(projectPath, json);
        if (recent_.size() > kRecentLimit) recent_.pop_front();
        for (const auto& l : listeners_)
            if (l->projectPath_.empty() || l->projectPath_ == projectPath) targets.push_back(l);
    }
    for (const auto& l : targets) {
        std::lock_guard lock(l->mu_);
        if (l->queue_.size() >= kQueueLimit) {
            l->queue_.pop_front();
            ++l->dropped_;
        }
        l->queue_.push_back(json);
        l->cv_.notify_one();
    }
}

std::vector<std::string> EventHub::recent(const std::string& projectPath) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [p, line] : recent_)
        if (projectPath.empty() || p == projectPath) out.push_back(line);
    return out;
}

void EventHub::shutdown() {
    std::vector<std::shared_ptr<Listener>> all;
    {
        std::lock_guard lock(mu_);
        down_ = true;
        all.swap(listeners_);
    }
    for (const auto& l : all) {
        std::lock_guard lock(l->mu_);
        l->closed_ = true;
        l->cv_.notify_all();
    }
}

}  // namespace zarnod
