// The project an open screenplay belongs to, what its signals log says about
// each finding, and the two things the server writes into a project: a save
// (the script parsed into the project and analysed, as `zarno-tools parser
// parse` and `zarno-oru analyze` do) and a new project made beside a script.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "feedback/index.h"
#include "lsp/features.h"
#include "lsp/script.h"
#include "signals/records.h"

namespace lsp {

// The project of the script at `scriptPath` (absolute): the nearest project
// whose story records this script as its source (the script's own directory
// and those above it, and the directories directly inside the script's
// directory), else the nearest project in a directory enclosing the script;
// nothing when there is none.
std::optional<std::string> FindProject(const std::string& scriptPath);

// The directory a new project for `scriptPath` goes in: beside the script,
// named after it ("/w/heist.fountain" -> "/w/heist").
std::string NewProjectDir(const std::string& scriptPath);

// What the signals log says about findings, by their state hash: the signal
// id the log knows each one by, and its current state (the latest record's
// event type). Read again only when the log changed.
class LogState {
public:
    using Table = std::map<std::string, LoggedState, std::less<>>;  // by state hash
    // Reads `signalsPath` again when it changed since the last call. A log
    // that cannot be read leaves the state as it was.
    void refresh(const std::string& signalsPath);
    // The table as last read; it never changes (a refresh makes a new one),
    // so it may be read without a lock.
    std::shared_ptr<const Table> table() const { return table_; }

private:
    feedback::LogStamp stamp_;
    std::shared_ptr<const Table> table_ = std::make_shared<Table>();
};

// The story each project holds, as last parsed into it (with its source map
// and cue aliases), read again only when one of its files changed. A project
// whose story cannot be read gives nothing (ids then start as on a first parse).
class PriorStories {
public:
    std::shared_ptr<const PriorStory> get(const std::string& root);

private:
    struct Entry {
        std::string stamp;
        std::shared_ptr<const PriorStory> story;
    };
    std::mutex mu_;
    std::map<std::string, Entry> byRoot_;
};

struct SaveSteps {
    // Called before each step ("parsing", "analysing") with a percentage.
    std::function<void(std::string_view step, int percent)> progress;
};

struct SaveOutcome {
    std::size_t findings = 0;  // signals of the analysis pass
    bool skipped = false;      // the story had not changed since the last pass
};

// Parses the script at `scriptPath` into the project at `root` with
// `toolsPath` (`zarno-tools parser parse`), then runs one analysis pass over
// the project (trigger "save"), appending its findings to the signals log.
// The caller has checked that the script is a screenplay.
core::Result<SaveOutcome> SaveIntoProject(const std::shared_ptr<core::Context>& ctx, const std::string& toolsPath,
                                          const std::string& scriptPath, const std::string& root,
                                          const SaveSteps& steps = {});

}  // namespace lsp
