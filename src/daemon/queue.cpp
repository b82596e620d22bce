/*
 * A job travels from the calling thread to the worker through a bounded deque, and its answer
 * comes back through a ResultSlot that both hold. enqueue counts the job, waits for room and
 * pushes it; runWorker pops it, runs the processor outside the lock and fills the slot. Blocked
 * puts and the worker share one condition variable, so a change that either may wait for is
 * followed by notify_all. The end of the run context becomes `ended_`, which both test when they
 * wake.
 */
#include "daemon/queue.h"

#include "daemon/protocol.h"

namespace oru::daemon {

JobResult canceledResult() {
    JobResult r;
    r.exitCode = 130;
    r.canceled = true;
    r.err = core::Error("context canceled", core::kCanceled);
    r.summary = AnalyzeSummary{};
    return r;
}

void ResultSlot::set(JobResult r) {
    std::lock_guard lock(mu_);
    // The first result stays; a later call only wakes the waiters again.
    if (!result_) result_ = std::move(r);
    cv_.notify_all();
}

JobResult ResultSlot::wait(const std::shared_ptr<core::Context>& ctx) {
    // Registered before `mu_` is taken: if the context has already ended, the callback runs right
    // here and would deadlock on a held lock. On return the lock is released first, so the
    // destructor can wait for a callback in progress.
    std::stop_callback<std::function<void()>> wake(ctx->stopToken(), std::function<void()>([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    }));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value() || ctx->done(); });
    if (result_) return *result_;
    return canceledResult();
}

JobQueue::JobQueue(std::shared_ptr<core::Context> runCtx, RuntimeState& state)
    : runCtx_(std::move(runCtx)), state_(state) {
    onEnd_.emplace(runCtx_->stopToken(), std::function<void()>([this] {
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
    }));
}

// Deregistering waits for a callback running on another thread, while `mu_` and `cv_` still exist.
JobQueue::~JobQueue() { onEnd_.reset(); }

bool JobQueue::busyLocked() const { return state_.IsAnalyzing() || queuedCount_ > 0; }

JobResult JobQueue::enqueue(std::string type, std::string trigger, std::optional<core::Map> params, bool allowQueue,
                            bool wait) {
    std::unique_lock lock(mu_);
    if (!allowQueue && busyLocked()) {
        JobResult r;
        r.busy = true;
        r.err = errDaemonBusy();
        return r;
    }
    if (closed_ || ended_) {
        JobResult r;
        r.err = core::Error("daemon is stopping");
        return r;
    }
    Job job{std::move(type), std::move(trigger), std::move(params), nullptr};
    if (wait) job.response = std::make_shared<ResultSlot>();
    auto slot = job.response;
    // Counted before there is room, so blocked puts are included: with 128 jobs in the deque, the
    // next put gets depth 129 and then waits.
    const std::int64_t depth = ++queuedCount_;
    state_.SetQueued(queuedCount_);
    // The put blocks while the queue is full; the end of the run context wakes it.
    cv_.wait(lock, [&] { return jobs_.size() < kCapacity || ended_; });
    if (ended_) {
        if (queuedCount_ > 0) --queuedCount_;
        state_.SetQueued(queuedCount_);
        return canceledResult();
    }
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    // The worker needs `mu_` to take the job, so it must be free before the wait on the slot.
    lock.unlock();
    if (slot) return slot->wait(runCtx_);
    JobResult r;
    r.queued = true;
    r.queueDepth = depth;
    return r;
}

void JobQueue::runWorker(const Processor& process) {
    for (;;) {
        Job job;
        std::shared_ptr<core::Context> jobCtx;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !jobs_.empty() || ended_; });
            if (ended_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            cv_.notify_all();  // a slot is free for a blocked put
            if (queuedCount_ > 0) --queuedCount_;
            state_.SetQueued(queuedCount_);
            // Taking the job, recording its cancel handle and marking the daemon
            // busy happen together, so a cancel or a busy check never sees a gap.
            jobCtx = runCtx_->withCancel();
            active_ = jobCtx;
            if (job.type.empty() || job.type == "analyze") state_.SetAnalyzing(true);
        }
        JobResult r = process(job, jobCtx);
        state_.SetAnalyzing(false);
        {
            std::lock_guard lock(mu_);
            active_.reset();
        }
        // Filled after the busy mark is cleared, so a caller that enqueues again on its answer
        // isn't refused because of this job.
        if (job.response) job.response->set(std::move(r));
    }
    // Jobs left at the end are answered, never abandoned.
    std::deque<Job> left;
    {
        std::lock_guard lock(mu_);
        left.swap(jobs_);
        // Only jobs in the deque are subtracted; a blocked put takes off its own. With 128 queued
        // and one blocked, 129 becomes 1 here and 0 when that put wakes.
        queuedCount_ = std::max<std::int64_t>(0, queuedCount_ - std::int64_t(left.size()));
        state_.SetQueued(queuedCount_);
        cv_.notify_all();
    }
    for (auto& j : left)
        if (j.response) j.response->set(canceledResult());
}

std::pair<bool, int> JobQueue::cancel(bool clearQueue) {
    std::deque<Job> removed;
    bool canceledActive = false;
    {
        std::lock_guard lock(mu_);
        if (active_) {
            canceledActive = true;
            active_->cancel();
        }
        if (clearQueue) {
            removed.swap(jobs_);
            queuedCount_ = std::max<std::int64_t>(0, queuedCount_ - std::int64_t(removed.size()));
            state_.SetQueued(queuedCount_);
            cv_.notify_all();
        }
    }
    for (auto& j : removed)
        if (j.response) j.response->set(canceledResult());
    return {canceledActive, int(removed.size())};
}

// Queued jobs stay where they are, and the worker loop goes on until the run context ends.
void JobQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (active_) active_->cancel();
}

}  // namespace oru::daemon
