/*
 * The tests drive the queue with a real worker thread whose processor blocks until it is released
 * or its context ends. That holds one job in the running state while a test fills, clears or stops
 * the queue behind it. The polling loops and the processor's own wait are bounded, so a job that
 * never starts shows up as a failed expectation.
 */
#include "daemon/queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace oru::daemon {
namespace {

using namespace std::chrono_literals;

// A worker whose jobs block until released (or cancelled).
struct Fixture {
    // Members are built in this order, and the queue needs both the context and the state.
    std::shared_ptr<core::Context> ctx = core::Context::background()->withCancel();
    RuntimeState state;
    JobQueue q{ctx, state};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0}, running{0}, maxRunning{0};
    std::thread worker;

    void start() {
        worker = std::thread([this] {
            q.runWorker([this](const Job&, const std::shared_ptr<core::Context>& jobCtx) {
                int now = ++running;
                int prev = maxRunning.load();
                // Raises the maximum without a lock: a failed exchange reloads `prev`, and the
                // loop ends once another thread has stored a value at least as high.
                while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
                }
                ++started;
                // Registered before `mu` is locked, since the callback locks it and runs at once
                // for a context already cancelled.
                std::stop_callback<std::function<void()>> wake(jobCtx->stopToken(), std::function<void()>([this] {
                    std::lock_guard lock(mu);
                    cv.notify_all();
                }));
                std::unique_lock lock(mu);
                cv.wait_for(lock, 5s, [&] { return release || jobCtx->done(); });
                --running;
                JobResult r;
                r.exitCode = jobCtx->done() ? 130 : 0;
                r.canceled = jobCtx->done();
                return r;
            });
        });
    }
    void releaseAll() {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    // Gives up after 500 rounds of 5 ms, about 2.5 seconds, and leaves the verdict to the caller's
    // checks.
    void waitStarted(int n) {
        for (int i = 0; i < 500 && started < n; ++i) std::this_thread::sleep_for(5ms);
    }
    ~Fixture() {
        // The cancel must come first, because runWorker returns only when the run context ends.
        ctx->cancel();
        if (worker.joinable()) worker.join();
    }
};

TEST(Queue, BusyRuleAndQueueDepth) {
    Fixture f;
    f.start();
    auto first = f.q.enqueue("analyze", "ipc", std::nullopt, false, false);
    EXPECT_TRUE(first.queued);
    EXPECT_EQ(first.queueDepth, 1);
    f.waitStarted(1);
    // Taking the job marked the daemon busy in the same step.
    EXPECT_TRUE(f.state.IsAnalyzing());
    auto refused = f.q.enqueue("analyze", "ipc", std::nullopt, false, false);
    EXPECT_TRUE(refused.busy);
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err->message(), "daemon is busy");
    auto second = f.q.enqueue("analyze", "ipc", std::nullopt, true, false);
    // The first job has been taken, so the count restarted from 0 and this job makes it 1.
    EXPECT_EQ(second.queueDepth, 1);
    auto third = f.q.enqueue("parse", "ipc", std::nullopt, true, false);
    EXPECT_EQ(third.queueDepth, 2);
    f.releaseAll();
    for (int i = 0; i < 500 && f.started < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.started, 3);
    EXPECT_EQ(f.maxRunning, 1);  // one at a time
}

TEST(Queue, CancelWithClearQueueAnswersWaiters) {
    Fixture f;
    f.start();
    f.q.enqueue("analyze", "a", std::nullopt, true, false);
    f.waitStarted(1);
    // This put waits for its result, so it needs a thread of its own until the cancel answers it.
    auto waiter = std::async(std::launch::async, [&] { return f.q.enqueue("analyze", "b", std::nullopt, true, true); });
    f.q.enqueue("analyze", "c", std::nullopt, true, false);
    // "b" and "c" may arrive in either order. With room in the deque, counting and pushing happen
    // under one lock, so a count of 2 means that the cancel will find both.
    for (int i = 0; i < 200; ++i) {
        if (f.state.StatusSnapshot().asMap()->at("queued") == core::Value(std::int64_t(2))) break;
        std::this_thread::sleep_for(5ms);
    }
    auto [active, cleared] = f.q.cancel(true);
    EXPECT_TRUE(active);
    EXPECT_EQ(cleared, 2);
    JobResult r = waiter.get();
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_TRUE(r.canceled);
}

TEST(Queue, EndOfRunWakesBlockedPutsAndWaits) {
    Fixture f;
    f.start();
    f.q.enqueue("analyze", "a", std::nullopt, true, false);
    f.waitStarted(1);
    // The running job has left the deque, so these 128 puts fill it exactly and none of them
    // blocks.
    for (std::size_t i = 0; i < JobQueue::kCapacity; ++i) f.q.enqueue("analyze", "fill", std::nullopt, true, false);
    auto blocked = std::async(std::launch::async, [&] { return f.q.enqueue("analyze", "x", std::nullopt, true, true); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);  // the put blocks on a full queue
    const auto t0 = std::chrono::steady_clock::now();
    f.ctx->cancel();
    JobResult r = blocked.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_TRUE(r.canceled);
    f.worker.join();
    // Queueing is allowed here, so the busy rule is passed over and the answer comes from the
    // ended run.
    auto late = f.q.enqueue("analyze", "y", std::nullopt, true, true);
    ASSERT_TRUE(late.err);
    EXPECT_EQ(late.err->message(), "daemon is stopping");
}

}  // namespace
}  // namespace oru::daemon
