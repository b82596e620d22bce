/*
 * Runs real `sh` children through core::runProcess and checks the captured output, the exit or
 * signal status, and what happens on cancel, on too much output and on pipes that stay open.
 * Children meant to hang sleep for 30 or 60 seconds while the tests accept only a few, so a kill
 * that fails shows up as a time limit exceeded. The last test covers core::Context alone: how a
 * parent drops ended children and cancels live ones.
 */
#include "core/process.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

core::ProcessOptions withStdin(std::string text) {
    core::ProcessOptions o;
    o.stdinText = std::move(text);
    return o;
}

core::ProcessOptions withCtx(std::shared_ptr<core::Context> ctx) {
    core::ProcessOptions o;
    o.ctx = std::move(ctx);
    return o;
}

// True when the process is gone or only a zombie waiting for its reaper.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only probes whether the pid exists.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name stands in parentheses and may itself hold ")", so the last one is searched
    // for; the state letter follows two places on. In "42 (sleep) Z 1" the ")" is at 9 and the Z
    // at 11. An empty text, from a process that vanished after the probe, counts as gone.
    auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

TEST(Process, CapturesOutputExitCodeAndStdin) {
    auto r = core::runProcess({"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"}, withStdin("hello\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->out, "out:hello\n");
    EXPECT_EQ(r->err, "err\n");

    std::vector<std::string> lines;
    core::ProcessOptions merge;
    merge.mergeStderr = true;
    auto merged = core::runProcess({"sh", "-c", "echo a; echo b >&2; printf c >&2"}, merge);
    ASSERT_TRUE(merged);
    // "a\n", "b\n" and "c" make 2 + 2 + 1 bytes, all in `out` because both streams share one pipe.
    EXPECT_EQ(merged->out.size(), 5u);
    core::ProcessOptions lined;
    lined.onStderrLine = [&](std::string_view l) { lines.emplace_back(l); };
    auto lr = core::runProcess({"sh", "-c", "echo one >&2; printf two >&2"}, lined);
    ASSERT_TRUE(lr);
    // "two" has no newline; runProcess hands over such a remainder once its read loop is done.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

    auto missing = core::runProcess({"no-such-program-zz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-zz\": executable file not found in $PATH");
}

TEST(Process, CancelKillsTheChild) {
    auto ctx = core::Context::background()->withTimeout(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    auto r = core::runProcess({"sh", "-c", "sleep 30"}, withCtx(ctx));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(Process, SignalIsReportedApartFromTheExitCode) {
    // `$$` is the shell's own pid, so the direct child dies by the signal rather than exiting with
    // a status.
    auto r = core::runProcess({"sh", "-c", "kill -KILL $$"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, -1);
    EXPECT_EQ(r->termSignal, SIGKILL);
    EXPECT_EQ(r->statusText(), "signal: killed");
    EXPECT_EQ(r->shellStatus(), 128 + SIGKILL);

    auto ok = core::runProcess({"sh", "-c", "exit 4"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->statusText(), "exit status 4");
    EXPECT_EQ(ok->termSignal, 0);
}

TEST(Process, ChildGetsDefaultSignalDispositions) {
    // This process ignores SIGPIPE (as the daemon does); the child must not.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    auto r = core::runProcess({"sh", "-c", "kill -PIPE $$; echo survived"});
    // Restored before the assertions, since a failing ASSERT_TRUE returns from the test at once.
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->termSignal, SIGPIPE);
    // Had the child inherited SIG_IGN, the kill would do nothing and "survived" would be printed.
    EXPECT_EQ(r->out, "");
}

TEST(Process, ChildThatLeavesBeforeReadingItsInputIsNoSigpipeDeath) {
    // Far more input than a pipe holds; the child exits without reading it.
    std::string big(4 << 20, 'x');
    // With the default disposition a SIGPIPE raised by the write would end the test program
    // itself, so reaching the checks below is part of the proof.
    auto old = std::signal(SIGPIPE, SIG_DFL);
    auto r = core::runProcess({"sh", "-c", "exit 0"}, withStdin(big));
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, GrandchildHoldingThePipesCannotHangTheCaller) {
    testsupport::TempDir dir;
    const std::string pidFile = dir / "grandchild.pid";
    struct Case {
        const char* name;
        bool cancel;
        std::string script;
    };
    const Case cases[] = {
        // The child hangs and its grandchild holds the pipes; cancellation ends both.
        {"cancelled", true, "sleep 60 & echo $! > " + pidFile + "; wait"},
        // The child exits at once, leaving a grandchild with the pipes open.
        {"orphaned", false, "sleep 60 & echo $! > " + pidFile + "; exit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = core::Context::background()->withCancel();
        std::jthread canceller;
        if (c.cancel) canceller = std::jthread([ctx] {
            std::this_thread::sleep_for(200ms);
            ctx->cancel();
        });
        auto start = std::chrono::steady_clock::now();
        auto r = core::runProcess({"sh", "-c", c.script}, withCtx(ctx));
        ASSERT_TRUE(r);
        // The orphaned case has to wait out the default `pipeGrace` of 500 ms, the cancelled one
        // the 200 ms before cancel(); both stay well below the 60 seconds of the sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(r->cancelled, c.cancel);
        // Assigning an empty jthread joins the old one.
        canceller = {};
        // Nothing is left running.
        std::string text;
        for (int i = 0; i < 50 && text.empty(); ++i) {
            std::ifstream in(pidFile);
            std::getline(in, text);
        }
        ASSERT_FALSE(text.empty());
        const pid_t grandchild = std::stoi(text);
        bool gone = false;
        // SIGKILL takes effect asynchronously, so the grandchild gets up to 100 * 20 ms = 2
        // seconds to disappear.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = processGone(grandchild);
            if (!gone) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(gone) << "grandchild " << grandchild << " still running";
        // Removed so that the next case can only read a pid its own script wrote.
        std::remove(pidFile.c_str());
    }
}

TEST(Process, OutputCapKillsTheChild) {
    auto start = std::chrono::steady_clock::now();
    core::ProcessOptions capped;
    capped.maxOutput = 1 << 20;
    auto r = core::runProcess({"sh", "-c", "yes 0123456789"}, capped);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->outputCapped);
    // Exactly the cap: the chunk that crosses it is cut to the bytes still allowed, and later ones
    // add nothing.
    EXPECT_EQ(r->out.size(), std::size_t{1} << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, EndedChildrenArePruned) {
    auto parent = core::Context::background()->withCancel();
    for (int i = 0; i < 10000; ++i) {
        // The 300 second timeout cannot expire during the loop, so cancel() is what ends each
        // child.
        auto step = parent->withTimeout(300s);
        step->cancel();
    }
    EXPECT_LT(core::ContextTestAccess::childCount(*parent), 64u);
    // Children that are still alive keep being cancelled with the parent.
    auto live = parent->withCancel();
    parent->cancel();
    EXPECT_TRUE(live->done());
}

}  // namespace
