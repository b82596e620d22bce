#include "core/jsonl.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;

std::vector<std::string> readAll(core::LineReader& r) {
    std::vector<std::string> out;
    std::string_view line;
    while (r.next(line)) out.emplace_back(line);
    return out;
}

// Runs `fn` in a child process, as an unprivileged user when the tests run as
// root (so that file modes bind), and returns its result.
bool inChild(const std::function<bool()>& fn, bool unprivileged) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LineReader, SplitsLinesAcrossBuffers) {
    TempDir dir;
    testsupport::writeFile(dir / "f", "a\n\nb\r\nlast");
    auto r = core::LineReader::open(dir / "f");
    ASSERT_TRUE(r);
    EXPECT_EQ(readAll(*r), (std::vector<std::string>{"a", "", "b\r", "last"}));
    EXPECT_FALSE(r->error());
    EXPECT_EQ(r->lineNumber(), 4u);
    EXPECT_EQ(r->lineOffset(), 6u);

    std::string many;
    for (int i = 0; i < 300000; ++i) many += std::to_string(i) + "\n";  // larger than one buffer
    testsupport::writeFile(dir / "h", many);
    auto h = core::LineReader::open(dir / "h");
    int n = 0;
    std::string_view line;
    while (h->next(line)) ASSERT_EQ(line, std::to_string(n++));
    EXPECT_EQ(n, 300000);

    auto missing = core::LineReader::open(dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(core::kFileMissing));
    auto d = core::LineReader::open(dir.path());
    ASSERT_TRUE(d);  // opening a directory succeeds; reading it fails
    EXPECT_FALSE(d->next(line));
    ASSERT_TRUE(d->error());
    EXPECT_EQ(d->error()->message(), "read " + dir.path() + ": is a directory");
}

TEST(LineReader, LongLinePolicies) {
    TempDir dir;
    const std::string big(70 * 1024, 'x');
    struct Case {
        const char* name;
        std::string content;
        core::LongLines policy;
        std::vector<std::string> lines;
        std::string error;  // empty: none
        std::size_t skipped;
        bool stopped;
    };
    const std::vector<Case> cases = {
        {"stop", "ok\n" + big + "\nafter\n", core::LongLines::Stop, {"ok"}, "", 0, true},
        {"skip", "ok\n" + big + "\nafter\n", core::LongLines::Skip, {"ok", "after"}, "", 1, false},
        {"fail", "ok\n" + big + "\nafter\n", core::LongLines::Fail, {"ok"}, "line 2: longer than 64 KiB", 0, false},
        {"skip last line without newline", "ok\n" + big, core::LongLines::Skip, {"ok"}, "", 1, false},
        {"fail last line without newline", "ok\n" + big, core::LongLines::Fail, {"ok"}, "line 2: longer than 64 KiB", 0,
         false},
        // A line and its newline must fit: 65535 bytes do, 65536 do not.
        {"exactly at the limit", std::string(65535, 'y') + "\n" + std::string(65536, 'z') + "\nend",
         core::LongLines::Skip, {std::string(65535, 'y'), "end"}, "", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir / "f", c.content);
        auto r = core::LineReader::open(dir / "f", c.policy);
        ASSERT_TRUE(r);
        EXPECT_EQ(readAll(*r), c.lines);
        EXPECT_EQ(r->error() ? r->error()->message() : "", c.error);
        EXPECT_EQ(r->skippedLines(), c.skipped);
        EXPECT_EQ(r->stoppedAtLongLine(), c.stopped);
    }
    // Skipped lines still count, so later line numbers match the file.
    testsupport::writeFile(dir / "g", big + "\n\nthird\n");
    auto g = core::LineReader::open(dir / "g", core::LongLines::Skip);
    std::string_view line;
    ASSERT_TRUE(g->next(line));
    ASSERT_TRUE(g->next(line));
    EXPECT_EQ(line, "third");
    EXPECT_EQ(g->lineNumber(), 3u);
    EXPECT_EQ(core::longLineText(7, 100), "line 7: longer than 100 bytes");
}

// A FIFO or a link to a device in place of a log would block or never end;
// every reader and writer refuses it at once.
TEST(LineFiles, NonRegularPathsAreRefused) {
    TempDir dir;
    const std::string fifo = dir / "fifo.jsonl", zero = dir / "zero.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {fifo, zero}) {
        SCOPED_TRACE(path);
        const std::string text = "open " + path + ": not a regular file";
        auto r = core::LineReader::open(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
        EXPECT_TRUE(r.error().is(core::kNotRegular));
        auto a = core::appendRecord(path, "{}\n");
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), text);
        auto f = core::readFile(path);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), text);
        auto l = core::FileLock::acquire(path);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), text);
    }
}

TEST(LogAppender, EndsAnUnterminatedLastLineFirst) {
    TempDir dir;
    const std::string log = dir / "sub.jsonl";
    testsupport::writeFile(log, "{\"a\":1}\n{\"b\":2}");  // a writer died before its newline
    ASSERT_TRUE(core::appendRecord(log, "{\"c\":3}\n"));
    ASSERT_TRUE(core::appendFile(log, "{\"d\":4}\n"));
    EXPECT_EQ(testsupport::readFile(log), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n");

    const std::string fresh = dir / "new.jsonl";
    ASSERT_TRUE(core::appendRecord(fresh, "x\n"));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testsupport::readFile(fresh), "x\n");
}

// A write cut short by the file size limit (or a full disk) is undone, so the
// log keeps only whole records; the process survives the limit's signal.
TEST(LogAppender, FailedAppendLeavesTheLogAsItWas) {
    TempDir dir;
    const std::string log = dir / "log.jsonl";
    const std::string before = "{\"a\":1}\n{\"b\":2}";  // also needs its newline added
    testsupport::writeFile(log, before);
    for (rlim_t limit : {rlim_t(before.size() + 10), rlim_t(before.size())}) {  // partial write; no room at all
        SCOPED_TRACE(limit);
        const bool failedCleanly = inChild(
            [&] {
                rlimit rl{limit, limit};
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
                auto st = core::appendRecord(log, "{\"c\":\"" + std::string(100, 'c') + "\"}\n");
                return !st && st.error().message().starts_with("write " + log + ": ");
            },
            false);
        EXPECT_TRUE(failedCleanly);
        EXPECT_EQ(testsupport::readFile(log), before);
    }
    ASSERT_TRUE(core::appendRecord(log, "{\"c\":3}\n"));
    EXPECT_EQ(testsupport::readFile(log), before + "\n{\"c\":3}\n");
}

// A log that can only be read can still be locked and checked; only an actual
// append fails, with the reason the log could not be opened for writing.
TEST(LogAppender, ReadOnlyLogCanBeLockedButNotWritten) {
    TempDir dir;
    const std::string log = dir / "ro.jsonl";
    testsupport::writeFile(log, "{}\n");
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_TRUE(inChild(
        [&] {
            {
                auto locked = core::LogAppender::lock(log);
                if (!locked) return false;
                auto st = locked->append("{}\n");
                if (st || st.error().message() != "open " + log + ": permission denied" ||
                    !core::LogAppender::isOpenError(st.error()))
                    return false;
            }
            return bool(core::FileLock::acquire(log));
        },
        true));
    EXPECT_EQ(testsupport::readFile(log), "{}\n");
}

TEST(AtomicFile, RemovesTemporariesLeftByKilledWriters) {
    TempDir dir;
    const std::string target = dir / "graph-cache.json";
    testsupport::writeFile(target + ".tmp-0badf00d", "half a record");  // a killed writer's leftover
    testsupport::writeFile(dir / "other.json.tmp-0badf00d", "another record's");
    auto live = core::AtomicFile::create(target);  // a writer still at work
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->write("in progress"));
    ASSERT_TRUE(core::writeFileAtomic(target, "new"));
    EXPECT_EQ(testsupport::readFile(target), "new");
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);  // the live writer's temporary stays
    EXPECT_EQ(names[0], "graph-cache.json");
    EXPECT_TRUE(names[1].starts_with("graph-cache.json.tmp-") && names[1] != "graph-cache.json.tmp-0badf00d");
    EXPECT_EQ(names[2], "other.json.tmp-0badf00d");
    ASSERT_TRUE(live->commit());
    EXPECT_EQ(testsupport::readFile(target), "in progress");
}

}  // namespace
