#include "core/context.h"

namespace core {

std::shared_ptr<Context> Context::background() { return std::make_shared<Context>(); }

void Context::addChild(const std::shared_ptr<Context>& c) {
    std::string_view code;
    {
        std::lock_guard lock(mu_);
        code = code_;
        if (code.empty()) children_.push_back(c);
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
    if (code_ == kDeadlineExceeded || (deadline_ && Clock::now() >= *deadline_))
        return Error("context deadline exceeded", kDeadlineExceeded);
    return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
    auto until = Clock::now() + d;
    std::unique_lock lock(mu_);
    const bool limited = deadline_ && *deadline_ < until;
    if (limited) until = *deadline_;
    cv_.wait_until(lock, until, [&] { return !code_.empty(); });
    if (!code_.empty()) return false;
    return !limited;
}

}  // namespace core
