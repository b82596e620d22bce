// Cancellation and deadlines.
//
// A Context is cancelled by its owner, by its deadline passing, or by its parent
// being cancelled. Child processes, HTTP calls, waits and sleeps all observe one.
// Contexts are shared (std::shared_ptr) and thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace core {

inline constexpr std::string_view kCanceled = "context_canceled";
inline constexpr std::string_view kDeadlineExceeded = "context_deadline_exceeded";

class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<Context> background();
    std::shared_ptr<Context> withCancel();
    std::shared_ptr<Context> withDeadline(Clock::time_point deadline);
    std::shared_ptr<Context> withTimeout(Clock::duration d) { return withDeadline(Clock::now() + d); }

    void cancel();
    bool done() const;
    // "context canceled" or "context deadline exceeded" once done.
    std::optional<Error> err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // Sleeps for `d` or until done; returns false when the context ended first.
    bool sleepFor(Clock::duration d) const;
    // A stop token that is requested when this context is cancelled (not on deadline).
    std::stop_token stopToken() const { return stop_.get_token(); }

    Context() = default;

private:
    void cancelWith(std::string_view code);
    void addChild(const std::shared_ptr<Context>& c);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    std::string_view code_;  // set once cancelled
    std::stop_source stop_;
    std::vector<std::weak_ptr<Context>> children_;
    std::size_t pruneAt_ = 16;  // prune expired children when the list reaches this size

    friend struct ContextTestAccess;
};

// Test hook: the number of children a context currently tracks.
struct ContextTestAccess {
    static std::size_t childCount(const Context& c) {
        std::lock_guard lock(c.mu_);
        return c.children_.size();
    }
};

}  // namespace core
