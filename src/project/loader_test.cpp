/*
 * Checks how a project directory is found, loaded and validated, using real files in a temporary
 * directory. The tests build small trees, then compare the returned paths and the exact wording of
 * errors, so a reworded message breaks a test here. Discovery climbs from a start directory,
 * loading fixes the project root and resolves paths below it, and the schema check reads one JSON
 * file by its path.
 */
#include "project/loader.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Two decoys lie on the way up from p/a/b/c: at c a directory named story.json, at b a story
// directory with no story.json in it. Neither may stop the search, which has to go on up to p.
TEST(Discover, FindsNearestAncestorWithStoryFile) {
    TempDir dir;
    writeFile(dir / "p/story/story.json", "{}");
    std::filesystem::create_directories(dir / "p/a/b/story");  // a story dir without story.json
    std::filesystem::create_directories(dir / "p/a/b/c/story/story.json");  // story.json that is a directory
    auto root = project::DiscoverProject(dir / "p/a/b/c");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, dir / "p");

    // The search also looks above its start, so this case relies on the temporary directory not
    // lying inside a project.
    auto none = project::DiscoverProject(dir.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no VELD project found (looking for story/story.json)");
    EXPECT_EQ(project::DiscoverProject(dir / "missing").error().message(), "start directory does not exist: " + (dir / "missing"));
    EXPECT_EQ(project::DiscoverProject(dir / "p/story/story.json").error().message(),
              "start path is not a directory: " + (dir / "p/story/story.json"));
}

TEST(Loader, LoadsAndResolvesPaths) {
    TempDir dir;
    writeFile(dir / "p/story/story.json", "{}");
    // Of these five lines three count: the object, the array and the string parse as JSON, while
    // the blank line and the broken one are left out, hence the lineCount of 3 below.
    writeFile(dir / "p/metadata/signals.jsonl", "{\"a\":1}\n[2]\n\n{broken\n\"s\"\n");
    project::Loader l;
    ASSERT_TRUE(l.Load(dir / "p/./"));
    EXPECT_EQ(l.ProjectPath(), dir / "p");
    EXPECT_EQ(l.ResolveStoryJSON(), dir / "p/story/story.json");
    EXPECT_TRUE(l.storyJSONCached());
    EXPECT_EQ(l.ResolveTextFountain(), "");
    EXPECT_FALSE(l.textFountainCached());
    writeFile(dir / "p/text.fountain", "INT. X");  // found later: missing paths are looked up again
    EXPECT_EQ(l.ResolveTextFountain(), dir / "p/text.fountain");
    EXPECT_EQ(l.ResolveEventsPath(), "");
    auto files = l.ResolveOptionalMetadataFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files["signals.jsonl"], dir / "p/metadata/signals.jsonl");
    auto info = l.LoadOptionalMetadataFiles();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_TRUE(info["signals.jsonl"].exists);
    EXPECT_TRUE(info["signals.jsonl"].readable);
    EXPECT_EQ(info["signals.jsonl"].lineCount, 3);
    EXPECT_FALSE(info["events.jsonl"].exists);
    EXPECT_EQ(info["events.jsonl"].path, dir / "p/metadata/events.jsonl");

    project::Loader bare;
    writeFile(dir / "q/story/story.json", "{}");
    ASSERT_TRUE(bare.Load(dir / "q"));
    EXPECT_TRUE(bare.ResolveOptionalMetadataFiles().empty());
    // Without a metadata directory the entries carry an empty path; above, where the directory
    // exists, a missing file still carries the path it would have.
    for (auto& [name, i] : bare.LoadOptionalMetadataFiles()) {
        EXPECT_EQ(i.path, "") << name;
        EXPECT_FALSE(i.exists);
    }
}

TEST(Loader, LoadErrors) {
    TempDir dir;
    writeFile(dir / "file", "x");
    project::Loader l;
    EXPECT_EQ(l.Load(dir / "file").error().message(), "project path is not a directory: " + (dir / "file"));
    EXPECT_EQ(l.Load(dir / "nope").error().message(), "project path does not exist: " + (dir / "nope"));
    // The link points at itself and so cannot be resolved; that is reported like a path that does
    // not exist.
    std::filesystem::create_symlink(dir / "loop", dir / "loop");
    EXPECT_EQ(l.Load(dir / "loop").error().message(), "project path does not exist: " + (dir / "loop"));
}

TEST(SchemaVersion, Checks) {
    TempDir dir;
    struct Case {
        const char* doc;
        const char* want;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"schemaVersion":"1.0.0"})", ""},
        {R"({"story":{}})", "story.json is missing required 'schemaVersion' field"},
        {R"({"schemaVersion":1})", "story.json 'schemaVersion' must be a string, got float64"},
        {R"({"schemaVersion":"1.0"})", "incompatible schema version '1.0' in story.json. Supported versions: 1.0.0"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "s.json", c.doc);
        auto st = project::validateSchemaVersion(dir / "s.json");
        if (*c.want == 0) EXPECT_TRUE(st) << c.doc;
        else EXPECT_EQ(st.error().message(), c.want);
    }
    // Searching backwards from position 0 tests for a prefix, which leaves the end of the message
    // open.
    EXPECT_EQ(project::validateSchemaVersion(dir / "none").error().message().rfind("failed to read story.json: open ", 0), 0u);
}

}  // namespace

TEST(CanonicalPath, ResolvesLinksAndKeepsMissingPathsAbsolute) {
    TempDir dir;
    std::filesystem::create_directories(dir / "p");
    std::filesystem::create_directory_symlink(dir / "p", dir / "link");
    // The temporary directory may itself lie behind a link, so the expected value is resolved as
    // well.
    const std::string real = std::filesystem::canonical(dir / "p").string();
    struct Case {
        std::string in, want;
    } cases[] = {
        {" " + (dir / "link") + "/\n", real},                 // trimmed, link resolved
        {dir / "link/../link/./", real},                       // cleaned before it is resolved
        {dir / "link/missing", dir / "link/missing"},          // a missing path stays absolute, unresolved
    };
    for (const auto& c : cases) {
        auto got = project::canonicalPath(c.in);
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}
