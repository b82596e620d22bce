/*
 * Finds the project a script belongs to, keeps cached views of what that project holds, and saves
 * a script into it. The lookup walks the file system and compares each project's recorded source
 * with the script. The two caches, one for the signals log and one for parsed stories, compare a
 * stamp of the files with the stored one and read again only when it differs. A save runs the
 * external parser first and then loads the project for analysis, so the analysis sees the story
 * that was just parsed.
 */
#include "lsp/project.h"

#include <filesystem>

#include "analysis/pass.h"
#include "core/fs.h"
#include "daemon/json_value.h"
#include "project/loader.h"
#include "project/paths.h"
#include "signals/decode.h"
#include "signals/log.h"
#include "story/source_map.h"
#include "tools/executor.h"

namespace lsp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSourceRecordLimit = std::size_t{64} << 20;

// Only the presence of the file counts here; a project whose story does not parse is still found.
bool isProject(const fs::path& dir) { return core::isRegularFile((dir / "story" / "story.json").string()); }

// The script a project's story was parsed from, as its source record names it.
std::string recordedScript(const fs::path& root) {
    auto text = core::readFile((root / "story" / "source.json").string(), kSourceRecordLimit);
    if (!text) return {};
    auto v = oru::daemon::parseJsonValue(*text);
    if (!v || !v->asMap()) return {};
    return core::StringAt(*v->asMap(), "script");
}

// Compares the files themselves and not their spelling, so a path through a symbolic link still
// matches. If the comparison fails, for instance because the recorded script was moved away, the
// answer is false.
bool sameFile(const std::string& a, const fs::path& b) {
    std::error_code ec;
    return !a.empty() && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::optional<std::string> FindProject(const std::string& scriptPath) {
    const fs::path script(scriptPath);
    const fs::path dir = script.parent_path();
    std::error_code ec;
    // Projects that name this script as their source: first those directly
    // inside the script's directory (a project made beside the script), then
    // the script's directory and those above it.
    std::vector<fs::path> candidates;
    // The error_code forms keep this from throwing: a directory that cannot be opened just adds no
    // candidates.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && isProject(it->path())) candidates.push_back(it->path());
    // Directory order is unspecified, so sorting makes the choice repeatable when two projects
    // beside the script both record it: "/w/a" is tried before "/w/b". The enclosing directories
    // are appended afterwards and stay nearest first.
    std::sort(candidates.begin(), candidates.end());
    for (fs::path d = dir;; d = d.parent_path()) {
        if (isProject(d)) candidates.push_back(d);
        // A root directory is its own parent, and so is an empty path, which ends the walk after
        // that directory has been tested.
        if (d == d.parent_path()) break;
    }
    for (const auto& c : candidates)
        if (sameFile(recordedScript(c), script)) return c.string();
    // Else the nearest project enclosing the script.
    for (fs::path d = dir;; d = d.parent_path()) {
        if (isProject(d)) return d.string();
        if (d == d.parent_path()) break;
    }
    return std::nullopt;
}

std::string NewProjectDir(const std::string& scriptPath) {
    const fs::path script(scriptPath);
    return (script.parent_path() / script.stem()).string();
}

void LogState::refresh(const std::string& signalsPath) {
    // The stamp is taken before the scan. A record appended while the scan runs then makes the
    // next stamp differ, and the log is read again.
    const feedback::LogStamp now = feedback::stampLog(signalsPath);
    if (now == stamp_) return;
    auto byHash = std::make_shared<Table>();
    std::map<std::string, std::string, std::less<>> hashOfId;
    std::map<std::string, LoggedState, std::less<>> latest;  // by signal id: state and note of the latest record
    auto scanned = signals::scanSignalLog(signalsPath, core::LongLines::Skip, core::LineReader::kNoLimit,
                                          [&](const signals::SignalEventView& r) {
                                              // Each record overwrites the state and note of its
                                              // signal, so the last one in the log wins:
                                              // "detected" followed by "deferred" ends as
                                              // "deferred". Records of every event type count
                                              // here, while only "detected" ones carry the hash
                                              // into the table.
                                              LoggedState& e = latest[std::string(r.signalId)];
                                              e.state = std::string(r.eventType);
                                              e.note = std::string(r.note);
                                              if (r.eventType == "detected") {
                                                  std::string h = signals::stateHash(r.signal);
                                                  // The first signal id seen for a hash keeps it. If
                                                  // s1 and then s2 are detected with the same hash,
                                                  // the entry names s1, and later states of s2 find no
                                                  // hash below and are dropped.
                                                  if (!byHash->contains(h)) {
                                                      (*byHash)[h].signalId = std::string(r.signalId);
                                                      hashOfId.emplace(std::string(r.signalId), std::move(h));
                                                  }
                                              }
                                              return true;
                                          });
    // Leaving before the stamp is stored means a failed read is tried again on the next call.
    if (!scanned) return;
    for (auto& [id, e] : latest) {
        auto h = hashOfId.find(id);
        if (h == hashOfId.end()) continue;
        LoggedState& out = (*byHash)[h->second];
        out.state = std::move(e.state);
        out.note = std::move(e.note);
    }
    table_ = std::move(byHash);
    stamp_ = now;
}

namespace {

// Size and modification time of each file, as one text to compare.
std::string stampOf(std::initializer_list<std::string> paths) {
    std::string out;
    for (const auto& p : paths) {
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (ec) {
            out += "-;";
            continue;
        }
        const auto time = fs::last_write_time(p, ec).time_since_epoch().count();
        out += std::to_string(size) + "@" + std::to_string(time) + ";";
    }
    return out;
}

// The aliases file: {"aliases": {"CUE": {"characterId": ..., "name": ...}}},
// by the names the characters have in `g` (the declared name when the story
// no longer has the id).
std::map<std::string, std::string> readAliases(const std::string& path, const story::StoryGraph& g) {
    std::map<std::string, std::string> out;
    auto text = core::readFile(path, kSourceRecordLimit);
    if (!text) return out;
    auto v = oru::daemon::parseJsonValue(*text);
    const core::Map* top = v && v->asMap() ? v->asMap() : nullptr;
    const core::Value* aliases = nullptr;
    if (top)
        if (auto it = top->find("aliases"); it != top->end()) aliases = &it->second;
    if (!aliases || !aliases->asMap()) return out;
    for (const auto& [cue, a] : *aliases->asMap()) {
        if (!a.asMap()) continue;
        std::string name = core::StringAt(*a.asMap(), "name");
        const std::string id = core::StringAt(*a.asMap(), "characterId");
        // A character of the story with the same id replaces the declared name, so a renamed
        // character shows its current name. A cue left with no name at all is not entered.
        for (const auto& c : g.story.characters)
            if (c.id == id) name = c.name;
        if (!name.empty()) out[cue] = name;
    }
    return out;
}

}  // namespace

std::shared_ptr<const PriorStory> PriorStories::get(const std::string& root) {
    const project::Paths paths(root);
    const std::string sourcePath = root + "/" + std::string(story::kSourceMapFile);
    const std::string aliasesPath = root + "/story/aliases.json";
    // Taken before the files are read, so a change made during the parse gives a different stamp
    // on the next call.
    const std::string stamp = stampOf({paths.storyJSON(), sourcePath, aliasesPath});
    {
        // The lock covers only the lookup and the later store, so a slow parse does not hold up
        // callers asking for other projects. Two threads may parse the same root at once; the
        // later store replaces the earlier one.
        std::lock_guard lock(mu_);
        auto it = byRoot_.find(root);
        if (it != byRoot_.end() && it->second.stamp == stamp) return it->second.story;
    }
    std::shared_ptr<PriorStory> prior;
    if (auto g = story::Parse(paths.storyJSON())) {
        prior = std::make_shared<PriorStory>();
        prior->graph = std::move(*g);
        if (auto m = story::readSourceMap(root)) prior->source = std::move(*m);
        prior->aliases = readAliases(aliasesPath, prior->graph);
    }
    std::lock_guard lock(mu_);
    // A failed parse is stored as well, as a null story under its stamp, so a broken story is not
    // parsed again on each call until one of the files changes.
    byRoot_[root] = {stamp, prior};
    return prior;
}

core::Result<SaveOutcome> SaveIntoProject(const std::shared_ptr<core::Context>& ctx, const std::string& toolsPath,
                                          const std::string& scriptPath, const std::string& root,
                                          const SaveSteps& steps) {
    // An empty std::function throws when called, so the callback is tested before each step.
    if (steps.progress) steps.progress("parsing", 10);
    tools::ZarnoToolsExecutor tool(toolsPath);
    tools::CommandParams c;
    c.subcommand = "parser";
    c.operation = "parse";
    c.projectPath = root;
    c.args = {scriptPath};
    c.jsonOutput = true;
    auto ran = tool.Execute(ctx, c);
    // Cancellation is tested before the tool's result, so a cancelled save reports the context's
    // error and not a failed parse.
    if (ctx->done()) return core::fail(*ctx->err());
    // No result means the tool did not run to an exit code; a nonzero exit code is handled
    // separately below, with the tool's own error text as the reason. A silent exit with code 2
    // reads "parse: exit status 2".
    if (!ran.result) return core::fail(core::Error::wrap("parse", ran.error.value_or(core::Error("tool not run"))));
    if (ran.result->exitCode != 0) {
        std::string why(core::trimSpace(ran.result->err));
        if (why.empty()) why = "exit status " + std::to_string(ran.result->exitCode);
        return core::fail("parse: " + why);
    }

    if (steps.progress) steps.progress("analysing", 60);
    project::Loader loader;
    // The load has to follow the parse: done earlier, it would hand the previous story to the
    // analysis.
    if (auto st = loader.Load(root); !st) return core::fail(st.error());
    analysis::Options opts;
    opts.trigger = "save";
    auto outcome = analysis::run(loader, opts, *ctx);
    if (!outcome) return core::fail(outcome.error());
    SaveOutcome out;
    out.findings = outcome->signals.size();
    out.skipped = outcome->scope.recomputationSkipped;
    return out;
}

}  // namespace lsp
