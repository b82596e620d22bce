/*
 * Builds a tree of contexts in which cancellation travels from parent to children, while deadlines
 * are copied down at creation and compared with the clock on demand. Each context guards its code
 * and child list with its own mutex, released before another context is called. The first code
 * stored wins.
 */
#include "core/context.h"

#include <algorithm>

namespace core {

std::shared_ptr<Context> Context::background() { return std::make_shared<Context>(); }

void Context::addChild(const std::shared_ptr<Context>& c) {
    std::string_view code;
    {
        // Checking the code and joining the list under one lock leaves no gap: a concurrent
        // cancelWith either finds the child listed or has already set the code read here.
        std::lock_guard lock(mu_);
        code = code_;
        if (code.empty()) {
            // Children are held weakly; drop the ones that are gone before the
            // list grows, so a long-lived parent that hands out a short-lived
            // context per step stays small (amortised O(1) per child).
            if (children_.size() >= pruneAt_) {
                std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
                // With 20 survivors the next sweep waits for 40 entries; with 3 it waits for 16.
                pruneAt_ = std::max<std::size_t>(16, 2 * children_.size());
            }
            children_.push_back(c);
        }
    }
    if (!code.empty()) c->cancelWith(code);
}

std::shared_ptr<Context> Context::withCancel() {
    auto c = std::make_shared<Context>();
    c->deadline_ = deadline_;
    addChild(c);
    return c;
}

std::shared_ptr<Context> Context::withDeadline(Clock::time_point d) {
    auto c = std::make_shared<Context>();
    // The earlier deadline wins, so a child cannot extend its parent's limit.
    c->deadline_ = deadline_ && *deadline_ < d ? *deadline_ : d;
    addChild(c);
    return c;
}

void Context::cancel() { cancelWith(kCanceled); }

void Context::cancelWith(std::string_view code) {
    std::vector<std::weak_ptr<Context>> children;
    {
        std::lock_guard lock(mu_);
        if (!code_.empty()) return;
        code_ = code;
        // Taking the list out lets the children be cancelled after unlocking.
        children.swap(children_);
    }
    stop_.request_stop();
    cv_.notify_all();
    for (auto& w : children)
        if (auto c = w.lock()) c->cancelWith(code);
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
    std::lock_guard lock(mu_);
    if (code_ == kCanceled) return Error("context canceled", kCanceled);
    // A passed deadline is only reported; code_ stays empty.
    if (code_ == kDeadlineExceeded || (deadline_ && Clock::now() >= *deadline_))
        return Error("context deadline exceeded", kDeadlineExceeded);
    return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    std::unique_lock lock(mu_);
    // Asked for 5 s with 2 s left, this wakes at the deadline and returns false.
    const bool limited = deadline_ && *deadline_ < until;
    if (limited) until = *deadline_;
    cv_.wait_until(lock, until, [&] { return !code_.empty(); });
    if (!code_.empty()) return false;
    return !limited;
}

}  // namespace core
