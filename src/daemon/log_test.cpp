/*
 * Exercises the logger against real files in a temporary home directory, reading the log and its
 * ".1" generation back from disk. The tests cover the entry format and the echo, the exact size at
 * which a log is rotated at start, and two loggers sharing one path while it is rotated under
 * them. The oversized logs are filler text written before a logger is constructed, since the
 * constructor does the rotation at start.
 */
#include "daemon/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace oru::daemon {
namespace {

// A missing file gives -1, which keeps it apart from an empty one.
std::int64_t sizeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Log, EntriesAndEcho) {
    testsupport::TempDir home;
    std::FILE* echo = std::tmpfile();
    Logger log("zarno-oru", home.path(), echo);
    log.Info("daemon starting");
    log.Event("oru.fs.changed", "map[paths:[a]]");
    log.Close();
    log.Event("late", "x");  // dropped from the file, still echoed
    const std::string text = testsupport::readFile(home / ".zarno/logs/zarno-oru.log");
    auto nl = text.find('\n');
    const std::string first = text.substr(0, nl);
    EXPECT_EQ(first.substr(0, 7), "{\"ts\":\"");
    EXPECT_NE(first.find(R"(","level":"info","component":"zarno-oru","msg":"daemon starting"})"), std::string::npos);
    // Info was called without an error text, so the "error" member must be left out rather than
    // written empty.
    EXPECT_EQ(first.find("error"), std::string::npos);
    EXPECT_NE(text.find(R"("msg":"map[paths:[a]]","event":"oru.fs.changed"})"), std::string::npos);
    EXPECT_EQ(text.find("late"), std::string::npos);
    // The echo stream was written through the same FILE, so it has to be rewound before it can be
    // read.
    std::rewind(echo);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, echo);
    EXPECT_EQ(std::string(buf, n), "daemon starting\n[daemon] oru.fs.changed: map[paths:[a]]\n[daemon] late: x\n");
    std::fclose(echo);
}

TEST(Log, RotatesOnlyAboveTenMiB) {
    // The limit itself, 10485760 bytes, must stay in place; one byte more must rotate.
    for (std::int64_t size : {Logger::kRotateAbove, Logger::kRotateAbove + 1}) {
        testsupport::TempDir home;
        const std::string path = home / ".zarno/logs/zarno-oru.log";
        testsupport::writeFile(path + ".1", "old generation");
        testsupport::writeFile(path, std::string(std::size_t(size), 'x'));
        Logger log("zarno-oru", home.path(), nullptr);
        log.Info("daemon starting");
        log.Close();
        if (size == Logger::kRotateAbove) {
            // 14 is the length of "old generation".
            EXPECT_EQ(sizeOf(path + ".1"), 14);  // the earlier generation is kept
            EXPECT_GT(sizeOf(path), size);
        } else {
            EXPECT_EQ(sizeOf(path + ".1"), size);  // replaced by the rotated log
            EXPECT_LT(sizeOf(path), 1000);
        }
    }
}

TEST(Log, RotatesWhileRunningAndFollowsAnotherDaemonsRotation) {
    testsupport::TempDir home;
    const std::string path = home / ".zarno/logs/zarno-oru.log";
    // Ten bytes below the limit, so neither constructor rotates and both loggers open the same
    // file.
    testsupport::writeFile(path, std::string(std::size_t(Logger::kRotateAbove - 10), 'x'));
    Logger a("zarno-oru", home.path(), nullptr);
    Logger b("zarno-oru", home.path(), nullptr);
    // The size is checked before an entry is written, so this one still lands in the old file and
    // pushes it past the limit.
    a.Info("first entry passes the limit");
    b.Info("second");  // b rotates the file that passed the limit
    a.Info("third");   // a follows the path to the new file instead of writing into .1
    const std::string now = testsupport::readFile(path);
    const std::string old = testsupport::readFile(path + ".1");
    EXPECT_EQ(now.find("first"), std::string::npos);
    EXPECT_NE(now.find("second"), std::string::npos);
    EXPECT_NE(now.find("third"), std::string::npos);
    EXPECT_NE(old.find("first"), std::string::npos);
    EXPECT_EQ(old.find("third"), std::string::npos);
}

}  // namespace
}  // namespace oru::daemon
