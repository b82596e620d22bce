/*
 * Turns project folders into summaries and serves their story graphs and findings, re-reading
 * files only when their size or modification time has changed. A listing merges the workspace
 * registry with the subfolders of an optional projects folder, then summarizes each path through
 * the same cached loaders that single-project calls use. The caches are keyed by project path and
 * guarded by one mutex, which is released while files are parsed, so slow loads don't block other
 * projects. Results are shared pointers to const data, so a caller can keep using an old snapshot
 * after a newer one replaces it in the cache.
 */
#include "zarnod/catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "feedback/filter.h"
#include "feedback/index.h"
#include "project/paths.h"
#include "signals/latest.h"
#include "story/model.h"
#include "workspace/registry.h"

namespace zarnod {
namespace {

// A file that can't be statted keeps these defaults, so a missing file compares as size 0 and time
// 0.
struct FileStamp {
    bool exists = false;
    std::int64_t size = 0, mtimeNs = 0;
};

// Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2'000'000'005.
FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// When the project was last analysed, as RFC 3339: the newest run record under
// analysis/ (top level only; the console's analyze writes one) or the record of
// the latest whole-story analysis (the daemon's analysis workflow writes that one).
std::string lastAnalysisOf(const project::Paths& paths) {
    // A missing record gives 0 here, which loses to any later time in the max below and, if
    // nothing else is found, yields an empty string.
    std::int64_t best = stampOf(paths.zarnoDir() + "/" + std::string(signals::kLatestFindingsFile)).mtimeNs;
    const std::string dir = paths.runsDir();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return best ? core::formatRfc3339(core::fromUnixNanos(best)) : std::string();
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.ends_with(".json")) continue;
        FileStamp s = stampOf(dir + "/" + std::string(name));
        // A record can vanish between readdir and stat, so it counts only if the stat succeeded.
        if (s.exists) best = std::max(best, s.mtimeNs);
    }
    ::closedir(d);
    return best ? core::formatRfc3339(core::fromUnixNanos(best)) : std::string();
}

}  // namespace


bool isProjectDir(const std::string& dir) { return core::isRegularFile(dir + "/story/story.json"); }

// Works by exclusion: a state not named here, including an unfamiliar one, counts as open.
bool isOpenState(std::string_view state) {
    return state != "resolved" && state != "ignored" && state != "archived";
}

core::Value summaryValue(const ProjectSummary& s) {
    core::Map m{{"id", core::Value(s.id)},
                {"title", core::Value(s.title)},
                {"path", core::Value(s.path)},
                {"modified", core::Value(s.modified)},
                {"missing", core::Value(s.missing)},
                {"source", core::Value(s.source)},
                {"scenes", core::Value(s.scenes)},
                {"openFindings", core::Value(s.openFindings)},
                {"lastAnalysis", core::Value(s.lastAnalysis)}};
    // The key is present only when there is a message, so clients can test for its presence.
    if (!s.error.empty()) m["error"] = core::Value(s.error);
    return core::Value(std::move(m));
}

Catalog::Catalog(std::string zarnoDir) : zarnoDir_(std::move(zarnoDir)) {}

core::Result<std::shared_ptr<const story::StoryGraph>> Catalog::story(const std::string& projectPath) {
    const project::Paths paths(projectPath);
    const std::string file = paths.storyJSON();
    // The stamp is taken before parsing. If the file is written meanwhile, the entry keeps the
    // older stamp, and the next call sees a mismatch and parses again; stamping afterwards could
    // pin stale data.
    FileStamp s = stampOf(file);
    if (!s.exists) return core::fail("project has no story/story.json: " + projectPath);
    {
        std::lock_guard lock(mu_);
        auto it = stories_.find(projectPath);
        if (it != stories_.end() && it->second.size == s.size && it->second.mtime == s.mtimeNs) return it->second.graph;
    }
    auto graph = story::Parse(file);
    if (!graph) return core::fail(graph.error());
    auto shared = std::make_shared<const story::StoryGraph>(std::move(*graph));
    std::lock_guard lock(mu_);
    stories_[projectPath] = StoryEntry{s.size, s.mtimeNs, shared};
    return shared;
}

// An entry is reused only if both the signals log and the index file are unchanged. Neither file
// has to exist for the comparison, since an absent one has a zero stamp; the loader decides what
// that means.
core::Result<std::shared_ptr<const feedback::FeedbackState>> Catalog::findings(const std::string& projectPath) {
    const project::Paths paths(projectPath);
    FileStamp log = stampOf(paths.signalsLog());
    FileStamp idx = stampOf(paths.feedbackIndex());
    {
        std::lock_guard lock(mu_);
        auto it = indexes_.find(projectPath);
        if (it != indexes_.end() && it->second.logSize == log.size && it->second.logMtime == log.mtimeNs &&
            it->second.indexSize == idx.size && it->second.indexMtime == idx.mtimeNs)
            return it->second.state;
    }
    auto state = feedback::Builder().LoadIndex(paths.feedbackIndex(), paths.signalsLog());
    if (!state) return core::fail(state.error());
    auto shared = std::make_shared<const feedback::FeedbackState>(std::move(*state));
    std::lock_guard lock(mu_);
    // The empty last field drops the filter counts cached for the previous state.
    indexes_[projectPath] = IndexEntry{log.size, log.mtimeNs, idx.size, idx.mtimeNs, shared, {}};
    return shared;
}

// Without filters the total comes straight from the statistics. Otherwise the signals are scanned
// once per filter combination, and the count is kept beside the state it was computed from.
core::Result<std::int64_t> Catalog::matching(const std::string& projectPath, const std::string& state,
                                             const std::string& severity, const std::string& domain,
                                             const std::string& scope) {
    auto f = findings(projectPath);
    if (!f) return core::fail(f.error());
    if (state.empty() && severity.empty() && domain.empty() && scope.empty()) return (*f)->statistics.total;
    // The separators keep each filter in its position: state "open" alone gives "open\n\n\n",
    // while severity "open" alone gives "\nopen\n\n".
    const std::string key = state + '\n' + severity + '\n' + domain + '\n' + scope;
    {
        std::lock_guard lock(mu_);
        auto it = indexes_.find(projectPath);
        // Comparing pointers ties the count to this exact snapshot, as another thread may have
        // replaced the entry since findings() returned.
        if (it != indexes_.end() && it->second.state == *f)
            if (auto c = it->second.counts.find(key); c != it->second.counts.end()) return c->second;
    }
    std::int64_t n = 0;
    for (const auto& [id, e] : (*f)->signals)
        if (feedback::matchesSignalFilter(state, severity, domain, scope, e)) ++n;
    std::lock_guard lock(mu_);
    auto it = indexes_.find(projectPath);
    // Stored only if the entry still holds the state that was scanned; otherwise an old count
    // would be served for newer findings.
    if (it != indexes_.end() && it->second.state == *f) it->second.counts[key] = n;
    return n;
}

// The folder name serves as id and title until the story supplies non-empty ones, so missing or
// unparsable projects can still be shown. A parse failure is recorded in the summary and doesn't
// stop the rest.
ProjectSummary Catalog::summarize(const std::string& path, const std::string& source, bool withFindings) {
    ProjectSummary s;
    s.path = path;
    s.source = source;
    s.id = std::filesystem::path(path).filename().string();
    s.title = s.id;
    const project::Paths paths(path);
    FileStamp storyStamp = stampOf(paths.storyJSON());
    if (!core::isDirectory(path) || !storyStamp.exists) {
        s.missing = true;
        return s;
    }
    // The later of the story and signals log times, cut from nanoseconds to milliseconds.
    s.modified = std::max(storyStamp.mtimeNs, stampOf(paths.signalsLog()).mtimeNs) / 1'000'000;
    if (auto g = story(path)) {
        const auto& st = (*g)->story;
        if (!st.id.empty()) s.id = st.id;
        if (!st.title.empty()) s.title = st.title;
        s.scenes = static_cast<std::int64_t>(st.scenes.size());
    } else {
        s.error = g.error().message();
    }
    if (!withFindings) return s;
    if (auto f = findings(path)) {
        for (const auto& [state, n] : (*f)->statistics.byState)
            if (isOpenState(state)) s.openFindings += n;
    }
    s.lastAnalysis = lastAnalysisOf(paths);
    return s;
}

std::vector<ProjectSummary> Catalog::list(const std::string& projectsFolder, bool withFindings) {
    std::vector<ProjectSummary> out;
    std::vector<std::string> seen;
    if (auto reg = workspace::Registry(zarnoDir_).list()) {
        for (const auto& r : *reg) {
            // Registry entries come first, so a project that is also in the projects folder keeps
            // its registry source.
            if (std::find(seen.begin(), seen.end(), r.path) != seen.end()) continue;
            seen.push_back(r.path);
            out.push_back(summarize(r.path, r.source, withFindings));
        }
    }
    if (!projectsFolder.empty()) {
        std::error_code ec;
        // With the error code, a folder that can't be opened gives an empty loop instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator(projectsFolder, ec)) {
            std::string p = cleanPath(e.path().string());
            if (!isProjectDir(p) || std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
            seen.push_back(p);
            out.push_back(summarize(p, "folder", withFindings));
        }
    }
    // Present projects precede missing ones, newest first within each group. Stability keeps ties
    // in the order they were collected, as with missing projects, whose time is never set.
    std::stable_sort(out.begin(), out.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
        if (a.missing != b.missing) return !a.missing;
        return a.modified > b.modified;
    });
    return out;
}

// Counts distinct project folders by checking for the story file alone, without parsing anything.
std::int64_t Catalog::presentCount(const std::string& projectsFolder) {
    std::vector<std::string> seen;
    if (auto reg = workspace::Registry(zarnoDir_).list())
        for (const auto& r : *reg)
            if (isProjectDir(r.path) && std::find(seen.begin(), seen.end(), r.path) == seen.end()) seen.push_back(r.path);
    if (!projectsFolder.empty()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(projectsFolder, ec)) {
            std::string p = cleanPath(e.path().string());
            if (isProjectDir(p) && std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        }
    }
    return static_cast<std::int64_t>(seen.size());
}

// A registered path must match exactly and is accepted even if its folder is gone.
bool Catalog::known(const std::string& path, const std::string& projectsFolder) {
    if (path.empty() || path.front() != '/') return false;
    if (auto reg = workspace::Registry(zarnoDir_).list())
        for (const auto& r : *reg)
            if (r.path == path) return true;
    if (projectsFolder.empty()) return false;
    const std::string folder = cleanPath(projectsFolder);
    // Only direct children qualify: with folder "/p", "/p/a" can pass but "/p/a/b" can't.
    return std::filesystem::path(path).parent_path().string() == folder && isProjectDir(path);
}

}  // namespace zarnod
