#include "daemon/lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace oru::daemon {
namespace {

// A pid that names no process: a child that has already been reaped.
long deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    int st = 0;
    waitpid(pid, &st, 0);
    return pid;
}

TEST(Lock, AcquireHoldAndReclaim) {
    testsupport::TempDir dir;
    const std::string meta = dir / ".zarno";
    const std::string lockPath = meta + "/daemon.lock";
    // A live holder (our parent process) keeps the lock.
    testsupport::writeFile(lockPath, "{\"pid\":" + std::to_string(getppid()) + ",\"startedAt\":\"x\"}\n");
    auto held = acquireProjectLock(meta);
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is(kErrAlreadyRunning));

    // Locks that are never reclaimed: undecodable, pid 0, negative, not a number.
    for (std::string text : {"garbage", "{\"pid\":0}", "{\"pid\":-3}", "{\"pid\":\"12\"}", ""}) {
        testsupport::writeFile(lockPath, text);
        EXPECT_FALSE(acquireProjectLock(meta)) << text;
        EXPECT_EQ(testsupport::readFile(lockPath), text);
    }

    // A dead holder, or our own (reused) pid, is stale.
    for (long pid : {deadPid(), long(getpid())}) {
        testsupport::writeFile(lockPath, "{\"pid\":" + std::to_string(pid) + "}\n");
        auto lock = acquireProjectLock(meta);
        ASSERT_TRUE(lock) << pid;
        const std::string text = testsupport::readFile(lockPath);
        EXPECT_EQ(text.rfind("{\"pid\":" + std::to_string(getpid()) + ",\"startedAt\":\"", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        releaseProjectLock(*lock);
    }
    EXPECT_FALSE(testsupport::readFile(lockPath).size());
}

TEST(Lock, RacingStartersOnAStaleLockLeaveOneOwner) {
    testsupport::TempDir dir;
    const std::string meta = dir / ".zarno";
    testsupport::writeFile(meta + "/daemon.lock", "{\"pid\":" + std::to_string(deadPid()) + "}\n");
    // Every starter tries at once, reports whether it won, and keeps what it
    // holds until all have tried: a winner gone early would leave a stale
    // lock that a slow loser may rightly take.
    int gate[2], results[2], release[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(release[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // start together
            auto lock = acquireProjectLock(meta);
            const char won = lock ? '1' : '0';
            (void)!write(results[1], &won, 1);
            (void)!read(release[0], &c, 1);  // until the test has every answer
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    close(results[1]);
    close(release[0]);
    int winners = 0, answers = 0;
    char c;
    while (answers < 8 && read(results[0], &c, 1) == 1) {
        ++answers;
        if (c == '1') ++winners;
    }
    close(results[0]);
    close(release[1]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    EXPECT_EQ(answers, 8);
    EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace oru::daemon
