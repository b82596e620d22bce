/*
 * Exercises AppendAsset against real files in temporary directories and checks the written JSON
 * with a separate parser, nlohmann. One test makes two appends with a foreign edit between them,
 * one offers registries that must be refused, and one lets processes and threads append to the
 * same file at once. The asset() helper supplies the entries, varying only path and size.
 */
#include "workflow/media_registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace workflow {
namespace {

using nlohmann::json;

// The id set here must not survive, as AppendAsset assigns its own. The default size of 7 differs
// from the 1000-byte file in the first test, so an uncorrected value would show.
MediaAsset asset(std::string path, std::int64_t size = 7) {
    MediaAsset a;
    a.id = "caller-id";
    a.type = "audition";
    a.path = std::move(path);
    a.format = "mp3";
    a.sizeBytes = size;
    a.provider = "edge";
    return a;
}

TEST(MediaRegistry, AppendsInOrderAndKeepsWhatItDoesNotKnow) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "audio/a.mp3", std::string(1000, 'x'));
    auto first = AppendAsset(dir.path(), asset("audio/a.mp3"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->starts_with("ma_"));
    // "ma_" takes 3 characters and the text form of a ULID 26, which makes 29.
    EXPECT_EQ(first->size(), 29u);

    // Somebody else's members survive our rewrite.
    auto doc = json::parse(testsupport::readFile(dir / "media.json"));
    doc["version"] = 2;
    doc["assets"][0]["note"] = "kept";
    testsupport::writeFile(dir / "media.json", doc.dump(2));

    // This file does not exist, so the lookup of its size fails and the 42 must come through
    // unchanged.
    MediaAsset b = asset("missing.mp3", 42);
    b.providerModel = "m";
    b.context = core::Map{{"character", core::Value("c1")}};
    auto second = AppendAsset(dir.path(), b);
    ASSERT_TRUE(second);
    const std::string text = testsupport::readFile(dir / "media.json");
    doc = json::parse(text);
    ASSERT_EQ(doc["assets"].size(), 2u);
    EXPECT_EQ(doc["assets"][0]["id"], *first);
    EXPECT_EQ(doc["assets"][0]["sizeBytes"], 1000) << "the file's size wins";
    EXPECT_EQ(doc["assets"][0]["note"], "kept");
    EXPECT_EQ(doc["assets"][0]["context"], json::object());
    EXPECT_FALSE(doc["assets"][0].contains("providerModel"));
    EXPECT_EQ(doc["assets"][1]["id"], *second);
    EXPECT_EQ(doc["assets"][1]["sizeBytes"], 42) << "no file: the caller's size stays";
    EXPECT_EQ(doc["assets"][1]["providerModel"], "m");
    EXPECT_EQ(doc["version"], 2);
    EXPECT_LT(text.find("\"id\""), text.find("\"type\"")) << "members in their declared order";
}

TEST(MediaRegistry, UnreadableOrCorruptRegistryIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* prefix;
    };
    // The cases break at different points: cut-off JSON fails in the parser, an array parses but
    // is no object, and a directory passes stat but cannot be read as a file.
    const Case cases[] = {
        {"corrupt", [](const std::string& p) { testsupport::writeFile(p, "{\"assets\": [ {\"id\": "); }, "parse media.json: "},
        {"not an object", [](const std::string& p) { testsupport::writeFile(p, "[1,2]"); }, "parse media.json: "},
        {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); }, "read media.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string path = dir / "media.json";
        c.make(path);
        // A directory has no text to compare, so the empty string switches off the comparison
        // below.
        const std::string before = std::filesystem::is_directory(path) ? "" : testsupport::readFile(path);
        auto r = AppendAsset(dir.path(), asset("x.mp3"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
        if (!before.empty()) {
            EXPECT_EQ(testsupport::readFile(path), before);
        }
        // A refused call must not leave a temporary file behind either.
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(f.path().filename().string().find(".tmp"), std::string::npos) << f.path();
    }
}

TEST(MediaRegistry, ConcurrentWritersKeepEveryEntry) {
    testsupport::TempDir dir;
    constexpr int kThreads = 8, kProcesses = 2, kEach = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // The forks come before this test starts its threads, so a child cannot inherit the
        // registry mutex locked by a thread that does not exist in it. The child ends with _exit,
        // which keeps it from returning into the test runner, and reports failed appends through
        // its exit status.
        pid_t pid = ::fork();
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; ++i)
                if (!AppendAsset(dir.path(), asset("p" + std::to_string(p) + "-" + std::to_string(i)))) ++bad;
            ::_exit(bad ? 1 : 0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!AppendAsset(dir.path(), asset("t" + std::to_string(t) + "-" + std::to_string(i)))) ++failures;
        });
    for (auto& th : threads) th.join();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures, 0);
    auto doc = json::parse(testsupport::readFile(dir / "media.json"));
    // Sets drop duplicates, so sizes equal to the total show that no id was given twice and no
    // writer's path was lost.
    std::set<std::string> ids, paths;
    for (const auto& a : doc["assets"]) {
        ids.insert(a["id"].get<std::string>());
        paths.insert(a["path"].get<std::string>());
    }
    // (8 threads + 2 processes) * 50 appends = 500 entries.
    const std::size_t total = (kThreads + kProcesses) * kEach;
    EXPECT_EQ(doc["assets"].size(), total);
    EXPECT_EQ(ids.size(), total);
    EXPECT_EQ(paths.size(), total);
}

}  // namespace
}  // namespace workflow
