/*
 * Checks the core file helpers against symbolic links in real temporary directories. One test
 * crosses link placements with writers and runs each pair with openat2 and with the component
 * walk. Another covers readers, for which links that stay inside are allowed, and the last covers
 * the splitting of paths at nested roots. Declared roots stay declared for the whole process, so
 * each case builds its project in a temporary directory of its own.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/fs.h"
#include "core/json_file.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The names of the entries below `dir`, recursively, with their contents.
std::string snapshot(const std::string& dir) {
    std::string out;
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    // The iterator gives no fixed order, so two listings compare equal only after sorting. New
    // names show up as well as changed contents, so a stray lock or temporary file counts as a
    // change.
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
        out += n + (fs::is_regular_file(n) ? "=" + testsupport::readFile(n) : "") + "\n";
    return out;
}

// Every writer refuses a symbolic link anywhere below a declared project root,
// names it, and leaves what it points at untouched; with and without openat2.
TEST(ProjectFiles, WritersRefuseSymlinksBelowTheRoot) {
    struct Placement {
        const char* name;
        // Runs once .zarno/sub and the outside victim exist, and puts the link in place.
        std::function<void(const std::string& proj, const std::string& out)> arrange;
        std::string target;  // below the project
        std::string link;    // the link the error must name; empty: the write succeeds
    };
    const std::vector<Placement> placements = {
        {"no link", [](auto&, auto&) {}, ".zarno/sub/log.jsonl", ""},
        {"file link",
         [](auto& proj, auto& out) { fs::create_symlink(out + "/victim", proj + "/.zarno/sub/log.jsonl"); },
         ".zarno/sub/log.jsonl", ".zarno/sub/log.jsonl"},
        {"dangling link",
         [](auto& proj, auto& out) { fs::create_symlink(out + "/nothing", proj + "/.zarno/sub/log.jsonl"); },
         ".zarno/sub/log.jsonl", ".zarno/sub/log.jsonl"},
        {"linked directory at the top",
         [](auto& proj, auto& out) {
             fs::remove_all(proj + "/.zarno");
             fs::create_symlink(out, proj + "/.zarno");
             // Makes the target's parent exist through the link, so a writer that followed it
             // could succeed and leave sub/log.jsonl outside.
             fs::create_directory(out + "/sub");
         },
         ".zarno/sub/log.jsonl", ".zarno"},
        {"linked directory one level down",
         [](auto& proj, auto& out) {
             fs::remove_all(proj + "/.zarno/sub");
             fs::create_symlink(out, proj + "/.zarno/sub");
         },
         ".zarno/sub/log.jsonl", ".zarno/sub"},
        {"relative link that stays inside",
         [](auto& proj, auto&) {
             fs::create_directory(proj + "/real");
             fs::remove_all(proj + "/.zarno/sub");
             // Seen from .zarno, "../real" is the project's own directory. Writers refuse it all
             // the same: the rule is about links, not about where they lead.
             fs::create_symlink("../real", proj + "/.zarno/sub");
         },
         ".zarno/sub/log.jsonl", ".zarno/sub"},
    };
    struct Op {
        const char* name;
        std::function<core::Status(const std::string&)> run;
    };
    const std::vector<Op> ops = {
        {"append", [](const std::string& p) { return core::appendRecord(p, "{}\n"); }},
        {"atomic replace", [](const std::string& p) { return core::writeFileAtomic(p, "{}"); }},
        {"pieces", [](const std::string& p) -> core::Status {
             auto f = core::AtomicFile::create(p);
             if (!f) return core::fail(f.error());
             if (auto st = f->write("{}"); !st) return st;
             return f->commit();
         }},
        {"lock", [](const std::string& p) -> core::Status {
             auto l = core::FileLock::acquire(p);
             if (!l) return core::fail(l.error());
             return {};
         }},
        {"mkdir", [](const std::string& p) { return core::makeDirs(p); }},
        {"open for writing", [](const std::string& p) -> core::Status {
             // O_EXCL makes the kernel answer EEXIST for a link, even a dangling one, which
             // exercises that case of the refusal.
             auto fd = core::openForWrite(p, O_WRONLY | O_CREAT | O_EXCL);
             if (!fd) return core::fail(fd.error());
             return {};
         }},
    };
    for (const bool openat2 : {true, false}) {
        core::useOpenat2(openat2);
        for (const auto& pl : placements) {
            for (const auto& op : ops) {
                SCOPED_TRACE(std::string(openat2 ? "openat2, " : "walk, ") + pl.name + ", " + op.name);
                // A fresh tree for each of the 72 runs (2 modes, 6 placements, 6 writers), so that
                // no run sees what another left.
                TempDir dir;
                const std::string proj = dir / "proj", out = dir / "outside";
                fs::create_directories(proj + "/.zarno/sub");
                fs::create_directories(out);
                testsupport::writeFile(out + "/victim", "untouched\n");
                pl.arrange(proj, out);
                // Taken after arrange, which may itself add entries to the outside directory.
                const std::string before = snapshot(out);
                core::declareProjectRoot(proj);
                const std::string target = proj + "/" + pl.target;
                auto st = op.run(target);
                // Stands before the branch on success, so it also covers the runs without a link.
                EXPECT_EQ(snapshot(out), before);
                if (pl.link.empty()) {
                    EXPECT_TRUE(st) << st.error().message();
                    continue;
                }
                ASSERT_FALSE(st);
                EXPECT_TRUE(st.error().is(core::kSymlinkRefused)) << st.error().message();
                // With the link at the top, the target is .zarno/sub/log.jsonl but the message
                // must end by naming .zarno, the link met on the way.
                EXPECT_TRUE(st.error().message().ends_with(": " + proj + "/" + pl.link + " is a symbolic link"))
                    << st.error().message();
                EXPECT_NE(st.error().message().find(target), std::string::npos) << st.error().message();
            }
        }
    }
    // The switch is process-wide, so it is set back for later tests.
    core::useOpenat2(true);
}

// Reads follow links that stay inside the project and refuse those that lead
// out of it; outside every declared root links are followed as before.
TEST(ProjectFiles, ReadsStayInsideTheProject) {
    TempDir dir;
    const std::string proj = dir / "proj", out = dir / "outside";
    testsupport::writeFile(out + "/secret.json", "{\"key\":1}");
    testsupport::writeFile(proj + "/real.json", "{}");
    // This link leads out of the project, the next one to a sibling inside it; the linked
    // directory further down puts secret.json outside although its own name is no link.
    fs::create_symlink(out + "/secret.json", proj + "/info.json");
    fs::create_symlink("real.json", proj + "/casting.json");
    fs::create_directories(proj + "/assets");
    fs::create_symlink(out, proj + "/assets/characters");
    core::declareProjectRoot(proj);

    for (const std::string rel : {"info.json", "assets/characters/secret.json"}) {
        SCOPED_TRACE(rel);
        const std::string path = proj + "/" + rel;
        // The three readers must give the same text, which names the path asked for and not the
        // place the link led to.
        const std::string text = "open " + path + ": leads outside the project " + proj;
        auto r = core::readFile(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
        EXPECT_TRUE(r.error().is(core::kOutsideProject));
        auto lines = core::LineReader::open(path);
        ASSERT_FALSE(lines);
        EXPECT_EQ(lines.error().message(), text);
        auto padded = core::json::PaddedFile::open(path);
        ASSERT_FALSE(padded);
        EXPECT_EQ(padded.error().message(), text);
    }
    auto inside = core::readFile(proj + "/casting.json");
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(*inside, "{}");

    // Outside the project a link is a link: the user's home may use them.
    fs::create_symlink(out + "/secret.json", dir / "elsewhere.json");
    // Only the proj subdirectory is declared, not dir itself, so findBelowRoot finds no root and
    // both calls follow the link.
    EXPECT_TRUE(core::readFile(dir / "elsewhere.json"));
    EXPECT_TRUE(core::appendRecord(dir / "elsewhere.json", "\n"));
}

TEST(ProjectFiles, SplitsPathsAtTheInnermostRoot) {
    TempDir dir;
    // Neither directory exists yet, as the split works on text. The trailing slash of "a/b/" is
    // dropped when the root is stored.
    core::declareProjectRoot(dir / "a");
    core::declareProjectRoot(dir / "a/b/");
    // "./c/.." folds away and leaves a/b/d.json; both roots hold it and the longer one wins.
    auto below = core::findBelowRoot(dir / "a/b/./c/../d.json");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->root, dir / "a/b");
    EXPECT_EQ(below->rel, "d.json");
    EXPECT_FALSE(core::findBelowRoot(dir / "a"));
    // A root is not below itself, so a/b is found under a.
    EXPECT_EQ(core::findBelowRoot(dir / "a/b")->rel, "b");
    // ab merely begins with the same letter as a; the path after it folds to x, which lies beside
    // a.
    EXPECT_FALSE(core::findBelowRoot(dir / "ab/c"));
    EXPECT_FALSE(core::findBelowRoot(dir / "a/../x"));
    std::filesystem::create_directories(dir / "a/d");
    EXPECT_TRUE(core::openBeneath(dir / "a", "d", O_RDONLY | O_DIRECTORY));
    // Refused while the components are split, before the root is opened.
    auto up = core::openBeneath(dir / "a", "../x", O_RDONLY);
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().is(core::kOutsideProject));
}

}  // namespace
