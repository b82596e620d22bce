/*
 * Finds project roots, resolves the paths of the files below them and checks the story's schema
 * version. Load sets the root, clears the cache and runs the resolvers once to fill it; later
 * calls return a path already found without looking at the disk. Discovery works apart from the
 * Loader: it walks upward from a start directory and returns the root it finds.
 */
#include "project/loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_read.h"

namespace project {

namespace fs = std::filesystem;

// The cleaning works on the text alone: "/a/b/../c/" becomes "/a/c" without a look at the disk. If
// b is a symbolic link, ".." therefore removes the link's name and does not lead to the parent of
// its target. An empty path stands for the current directory.
core::Result<std::string> absPath(const std::string& path) {
    std::error_code ec;
    fs::path p = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
    if (ec) return core::fail(core::errnoError("getwd", "", ec.value()));
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

core::Result<std::string> canonicalPath(const std::string& path) {
    auto abs = absPath(std::string(core::trimSpace(path)));
    if (!abs) return abs;
    // realpath requires room for PATH_MAX bytes when the caller supplies the buffer.
    char buf[PATH_MAX];
    if (::realpath(abs->c_str(), buf)) return std::string(buf);
    // If some part of the path is missing, the cleaned absolute form is returned, and links in the
    // part that does exist stay unresolved.
    if (errno == ENOENT) return abs;
    return core::fail(core::errnoError("lstat", *abs, errno));
}

// The start directory is tested before its parents, so the nearest project wins: from /a/b the
// order is /a/b, /a, /.
core::Result<std::string> DiscoverProject(const std::string& startDir) {
    auto abs = absPath(startDir);
    if (!abs) return core::fail(core::Error::wrap("invalid start directory", abs.error()));
    if (!core::pathExists(*abs)) return core::fail("start directory does not exist: " + *abs);
    if (!core::isDirectory(*abs)) return core::fail("start path is not a directory: " + *abs);
    fs::path dir = *abs;
    for (;;) {
        if (core::isRegularFile((dir / "story" / "story.json").string())) return dir.string();
        fs::path parent = dir.parent_path();
        // The root directory is its own parent, which ends the walk after the root has been tested
        // too.
        if (parent == dir) return core::fail("no VELD project found (looking for story/story.json)");
        dir = parent;
    }
}

core::Result<std::string> DiscoverProjectFromCWD() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return core::fail(core::Error::wrap("failed to get current working directory",
                                                core::errnoError("getwd", "", ec.value())));
    return DiscoverProject(cwd.string());
}

// A failed check returns before any member changes, so the loader keeps its earlier root and
// cache.
core::Status Loader::Load(const std::string& projectPath) {
    auto abs = absPath(projectPath);
    if (!abs) return core::fail(core::Error::wrap("invalid project path", abs.error()));
    if (!core::pathExists(*abs)) return core::fail("project path does not exist: " + *abs);
    if (!core::isDirectory(*abs)) return core::fail("project path is not a directory: " + *abs);
    // The resolvers below build their paths from this member, so it has to be set before they run.
    projectPath_ = *abs;
    // Every file helper now reaches what lies below the root without following links.
    core::declareProjectRoot(*abs);
    // resolveCached returns a filled entry as it stands, so without this reset a second Load would
    // give paths under the earlier root.
    cache_ = PathCache{};
    // The results are dropped because these calls only fill the cache; a missing file does not
    // make Load fail.
    ResolveStoryJSON();
    ResolveTextFountain();
    ResolveMetadataDir();
    ResolveEventsPath();
    ResolveAnalysisDir();
    ResolveOptionalMetadataFiles();
    return {};
}

namespace {

// Answers from the cache when the path was found before; otherwise checks again.
std::string resolveCached(std::string& cached, bool* cachedFlag, const std::string& path, bool wantDir) {
    // An empty entry means not found, so a file created later is picked up by the next call. A
    // filled entry is not checked again and is returned even after the file is deleted, until the
    // next Load.
    if (!cached.empty()) {
        if (cachedFlag) *cachedFlag = true;
        return cached;
    }
    if (cachedFlag) *cachedFlag = false;
    if (wantDir ? core::isDirectory(path) : core::isRegularFile(path)) cached = path;
    return cached;
}

}  // namespace

std::string Loader::ResolveStoryJSON() {
    return resolveCached(cache_.storyJSON, &cache_.storyJSONCached, paths().storyJSON(), false);
}
std::string Loader::ResolveTextFountain() {
    return resolveCached(cache_.textFountain, &cache_.textFountainCached, paths().textFountain(), false);
}
// Load gets here twice, the second time through ResolveOptionalMetadataFiles, so metadataDirCached
// is already true after a Load that found the directory.
std::string Loader::ResolveMetadataDir() {
    return resolveCached(cache_.metadataDir, &cache_.metadataDirCached, paths().metadataDir(), true);
}
std::string Loader::ResolveEventsPath() {
    return resolveCached(cache_.eventsPath, nullptr, paths().eventsLog(), false);
}
std::string Loader::ResolveAnalysisDir() {
    return resolveCached(cache_.analysisDir, nullptr, paths().runsDir(), true);
}

// Only files that exist get an entry, whereas LoadOptionalMetadataFiles returns one for each known
// name.
std::map<std::string, std::string> Loader::ResolveOptionalMetadataFiles() {
    std::map<std::string, std::string> out;
    const std::string dir = ResolveMetadataDir();
    if (dir.empty()) return out;
    for (auto name : kOptionalMetadataFiles) {
        std::string p = paths().metadataFile(name);
        if (core::isRegularFile(p)) out[std::string(name)] = p;
    }
    return out;
}

// A file that exists but cannot be read keeps exists true, with readable false and a line count of
// 0.
std::map<std::string, OptionalMetadataFileInfo> Loader::LoadOptionalMetadataFiles() {
    std::map<std::string, OptionalMetadataFileInfo> out;
    const std::string dir = ResolveMetadataDir();
    for (auto name : kOptionalMetadataFiles) {
        OptionalMetadataFileInfo info;
        if (!dir.empty()) {
            info.path = paths().metadataFile(name);
            info.exists = core::isRegularFile(info.path);
            if (info.exists) {
                auto content = core::readFile(info.path);
                info.readable = content.has_value();
                if (content) info.lineCount = countValidJSONLines(*content);
            }
        }
        out[std::string(name)] = std::move(info);
    }
    return out;
}

int countValidJSONLines(std::string_view content) {
    core::json::Parser parser;
    int n = 0;
    std::size_t pos = 0;
    // A last line without a newline counts too. For {} and [] split by one newline, 5 characters
    // in all, pos goes 0, 3, 6 and the result is 2. If the text ends in a newline, the extra round
    // at pos == size sees an empty line and adds nothing.
    while (pos <= content.size()) {
        std::size_t nl = content.find('\n', pos);
        if (nl == std::string_view::npos) nl = content.size();
        auto line = core::trimSpace(content.substr(pos, nl - pos));
        if (!line.empty() && parser.parse(line)) ++n;
        pos = nl + 1;
    }
    return n;
}

core::Status validateSchemaVersion(const std::string& storyJSONPath) {
    auto bytes = core::readFile(storyJSONPath);
    if (!bytes) return core::fail(core::Error::wrap("failed to read story.json", bytes.error()));
    core::json::Parser parser;
    auto doc = parser.parse(*bytes);
    if (!doc) return core::fail(core::Error::wrap("failed to parse story.json", doc.error()));
    if (!doc->is_object())
        return core::fail("failed to parse story.json: json: cannot unmarshal " +
                          std::string(core::json::typeName(*doc)) + " into value of type map[string]interface {}");
    // A later duplicate key wins, as when reading records.
    std::optional<core::json::Element> version;
    // value_unsafe skips the type check, so it relies on the is_object test above.
    const auto members = doc->get_object().value_unsafe();
    for (auto [k, v] : members)
        if (k == "schemaVersion") version = v;
    if (!version) return core::fail("story.json is missing required 'schemaVersion' field");
    // A null version is a key that is present, so it is reported as a wrong type and not as a
    // missing field.
    if (!version->is_string()) {
        std::string_view t = core::json::typeName(*version);
        // Type names as a generic JSON reader reports them.
        std::string name = t == "number" ? "float64" : t == "bool" ? "bool" : t == "array" ? "[]interface {}"
                           : t == "object" ? "map[string]interface {}" : "<nil>";
        return core::fail("story.json 'schemaVersion' must be a string, got " + name);
    }
    std::string_view v = version->get_string().value_unsafe();
    // The text has to match exactly; "1.0" is refused as well.
    if (v != kSupportedSchemaVersion)
        return core::fail("incompatible schema version '" + std::string(v) +
                          "' in story.json. Supported versions: " + std::string(kSupportedSchemaVersion));
    return {};
}

}  // namespace project
