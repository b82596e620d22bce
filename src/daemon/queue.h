// The job queue: analysis, parse and ingest jobs run one at a time, in queue
// order, on one worker thread; at most 128 jobs wait.
//
// Lock order: `mu_` (the queue lock) may be held while the runtime state's
// lock is taken, never the reverse; nothing else is nested, and no event is
// emitted with `mu_` held.
//
// Stopping never hangs: when the run context ends, blocked puts and result
// waits wake and answer "cancelled" (exit code 130), and the worker answers
// the jobs still queued before it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/value.h"
#include "daemon/status.h"

namespace oru::daemon {

struct JobResult {
    int exitCode = 0;
    std::optional<AnalyzeSummary> summary;
    std::optional<core::Error> err;
    bool busy = false;         // refused: the daemon was busy
    bool queued = false;       // accepted without waiting
    std::int64_t queueDepth = 0;
    bool canceled = false;
};

// The answer of a cancelled job.
JobResult canceledResult();

// Where a waiting caller receives its job's result.
class ResultSlot {
public:
    void set(JobResult r);
    // Waits for the result; a cancelled answer when `ctx` ends first.
    JobResult wait(const std::shared_ptr<core::Context>& ctx);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<JobResult> result_;
};

struct Job {
    std::string type;  // "analyze" (also when empty), "parse", "ingest"
    std::string trigger;
    std::optional<core::Map> params;
    std::shared_ptr<ResultSlot> response;  // only when the caller waits
};

class JobQueue {
public:
    static constexpr std::size_t kCapacity = 128;
    using Processor = std::function<JobResult(const Job&, const std::shared_ptr<core::Context>& jobCtx)>;

    JobQueue(std::shared_ptr<core::Context> runCtx, RuntimeState& state);
    ~JobQueue();

    JobResult enqueue(std::string type, std::string trigger, std::optional<core::Map> params, bool allowQueue,
                      bool wait);
    // The worker's body; returns when the run context ends.
    void runWorker(const Processor& process);
    // Cancels the running job; with `clearQueue` removes every queued job
    // (waiting callers get a cancelled answer). Returns {a job was running, removed}.
    std::pair<bool, int> cancel(bool clearQueue);
    // Refuses new jobs and cancels the running one.
    void close();

private:
    bool busyLocked() const;

    std::shared_ptr<core::Context> runCtx_;
    RuntimeState& state_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::int64_t queuedCount_ = 0;  // enqueued and not yet taken (including puts still blocked)
    std::shared_ptr<core::Context> active_;
    bool closed_ = false;
    bool ended_ = false;  // the run context ended
    std::optional<std::stop_callback<std::function<void()>>> onEnd_;
};

}  // namespace oru::daemon
