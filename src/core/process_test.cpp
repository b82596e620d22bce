#include "core/process.h"

#include <gtest/gtest.h>

namespace {

TEST(Process, CapturesOutputExitCodeAndStdin) {
    auto r = core::runProcess({"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"},
                              core::ProcessOptions{.stdinText = std::string("hello\n")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->out, "out:hello\n");
    EXPECT_EQ(r->err, "err\n");

    std::vector<std::string> lines;
    auto merged = core::runProcess({"sh", "-c", "echo a; echo b >&2; printf c >&2"},
                                   core::ProcessOptions{.mergeStderr = true});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->out.size(), 5u);
    auto lined = core::runProcess({"sh", "-c", "echo one >&2; printf two >&2"},
                                  core::ProcessOptions{.onStderrLine = [&](std::string_view l) { lines.emplace_back(l); }});
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

    auto missing = core::runProcess({"no-such-program-zz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-zz\": executable file not found in $PATH");
}

TEST(Process, CancelKillsTheChild) {
    auto ctx = core::Context::background()->withTimeout(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    auto r = core::runProcess({"sh", "-c", "sleep 30"}, core::ProcessOptions{.ctx = ctx});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
