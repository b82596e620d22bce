/*
 * Takes one temporary home through lock, refusal, publish and withdraw, all within a single
 * process.
 */
#include "zarnod/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/test_support.h"

namespace zarnod {
namespace {

TEST(ZarnodInstance, OneAtATimeAndItsRuntimeFileOnlyItsOwn) {
    testsupport::TempDir home;
    const std::string dir = home.path() + "/.zarno";
    auto first = Instance::acquire(dir);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->publish({::getpid(), 4321, "1.2.3", "2026-01-01T00:00:00Z"}));
    // flock ties the lock to the open file and not to the process, so a second open here conflicts
    // just as another daemon's would. The pid in the refusal comes from the record published
    // above.
    auto second = Instance::acquire(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "zarnod is already running (pid " + std::to_string(::getpid()) + ")");

    auto rec = decodeRuntime(*core::readFile(first->runtimePath()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->port, 4321);
    EXPECT_EQ(rec->version, "1.2.3");

    // A runtime file that another zarnod has written since is left alone.
    ASSERT_TRUE(core::writeFileAtomic(first->runtimePath(), encodeRuntime({1, 9, "x", "y"})));
    first->withdraw();
    EXPECT_TRUE(core::pathExists(first->runtimePath()));
    // Publishing again puts this process's pid back in the file, so the same withdraw call now
    // removes it.
    ASSERT_TRUE(first->publish({::getpid(), 4321, "1.2.3", "t"}));
    first->withdraw();
    EXPECT_FALSE(core::pathExists(first->runtimePath()));
}

}  // namespace
}  // namespace zarnod
