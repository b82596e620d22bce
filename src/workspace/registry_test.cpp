/*
 * Exercises the registry on real files, each test in a temporary home of its own: order and
 * duplicates, parallel writers, and a damaged projects file.
 */
#include "workspace/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/test_support.h"

namespace workspace {
namespace {

TEST(ProjectsRegistry, KeepsEachProjectOnceAndInOrder) {
    testsupport::TempDir home;
    Registry reg(home.path() + "/.zarno");
    auto empty = reg.list();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(reg.add("/work/b", "app"));
    ASSERT_TRUE(reg.add("/work/a/./", "parser"));
    ASSERT_TRUE(reg.add("/work/b/../b", "import"));  // the same directory again
    auto list = reg.list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].path, "/work/b");
    // The first entry is kept, so the source is still "app" and not the later "import".
    EXPECT_EQ((*list)[0].source, "app");
    EXPECT_EQ((*list)[1].path, "/work/a");
    ASSERT_TRUE(reg.remove("/work/b"));
    ASSERT_TRUE(reg.remove("/never/added"));
    EXPECT_EQ(reg.list()->size(), 1u);
}

TEST(ProjectsRegistry, ConcurrentAddsAllLand) {
    testsupport::TempDir home;
    const std::string dir = home.path() + "/.zarno";
    std::vector<std::thread> writers;
    // Each thread has its own Registry object, so only the lock file keeps the eight
    // read-edit-write rounds apart. Without it, one save could drop an entry another had just
    // written.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] { ASSERT_TRUE(Registry(dir).add("/p/" + std::to_string(i), "app")); });
    for (auto& t : writers) t.join();
    EXPECT_EQ(Registry(dir).list()->size(), 8u);
}

TEST(ProjectsRegistry, AnUnreadableFileIsAnErrorNotAnEmptyList) {
    testsupport::TempDir home;
    const std::string dir = home.path() + "/.zarno";
    // The directory is made by hand because no add() has run yet to create it.
    ASSERT_TRUE(core::makeDirs(dir));
    ASSERT_TRUE(core::writeFileAtomic(dir + "/projects.json", "{not json"));
    EXPECT_FALSE(Registry(dir).list());
    // Nor is it overwritten by an add, which would lose the writer's list.
    EXPECT_FALSE(Registry(dir).add("/p", "app"));
    // Compares the bytes, so even a rewrite to an empty but valid list would fail the test.
    EXPECT_EQ(*core::readFile(dir + "/projects.json"), "{not json");
}

}  // namespace
}  // namespace workspace
