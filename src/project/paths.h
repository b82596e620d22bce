// Every file and directory of a project, named once.
//
// Paths is a pure naming object: it joins names onto the project root and never
// touches the disk (the Loader checks what exists). Identifiers that come from
// outside (character, scene, run ids) must be one plain path component before
// they are passed here: check them with isPlainComponent.
#pragma once

#include <string>
#include <string_view>

namespace project {

class Paths {
public:
    // `root` is the project directory (absolute and clean when it comes from the Loader).
    explicit Paths(std::string root) : root_(std::move(root)) {}

    const std::string& root() const { return root_; }

    // The story and what sits beside it.
    std::string storyJSON() const { return join("story/story.json"); }
    std::string textFountain() const { return join("text.fountain"); }
    std::string eventsLog() const { return join("events.jsonl"); }
    std::string metadataDir() const { return join("metadata"); }
    std::string metadataFile(std::string_view name) const { return join("metadata/", name); }
    std::string infoJSON() const { return join("info.json"); }
    std::string composition() const { return join("composition.json"); }
    std::string mediaRegistry() const { return join("media.json"); }

    // Analysis run records (analysis/<runId>.json) and per-entity analyses
    // written by the outside tool (analysis/<kind>/<id>.json).
    std::string runsDir() const { return join("analysis"); }
    std::string runRecord(std::string_view runId) const { return join("analysis/", runId, ".json"); }
    std::string entityAnalysis(std::string_view kind, std::string_view id) const {
        return join("analysis/", kind, "/", id, ".json");
    }

    // The working directory of this system and its records.
    std::string zarnoDir() const { return join(".zarno"); }
    std::string signalsLog() const { return join(".zarno/signals.jsonl"); }
    std::string feedbackIndex() const { return join(".zarno/feedback-state.json"); }
    std::string storyStateLog() const { return join(".zarno/story-state.jsonl"); }
    std::string graphCache() const { return join(".zarno/graph-cache.json"); }
    std::string storyGraphDB() const { return join(".zarno/story-graph.db"); }
    std::string analysisSummary() const { return join(".zarno/analysis-summary.json"); }
    std::string daemonLock() const { return join(".zarno/daemon.lock"); }
    std::string daemonSocket() const { return join(".zarno/zarno-oru.sock"); }
    std::string workflowsDir() const { return join(".zarno/workflows"); }

    // Media: per-character assets and generated audio.
    std::string charactersDir() const { return join("assets/characters"); }
    std::string characterDir(std::string_view id) const { return join("assets/characters/", id); }
    std::string casting(std::string_view characterId) const { return join("assets/characters/", characterId, "/casting.json"); }
    std::string appearance(std::string_view characterId) const {
        return join("assets/characters/", characterId, "/appearance.json");
    }
    std::string auditionsDir(std::string_view characterId) const {
        return join("assets/characters/", characterId, "/auditions");
    }
    std::string dialogueAudioDir(std::string_view characterId) const {
        return join("assets/characters/", characterId, "/dialogue");
    }
    std::string actionAudioDir() const { return join("audio/actions"); }
    std::string tableReadsDir() const { return join("audio/table-reads"); }
    std::string sceneAudioDir(std::string_view sceneId) const { return join("audio/scenes/", sceneId); }

private:
    template <typename... Parts>
    std::string join(Parts... parts) const {
        std::string out = root_;
        out += '/';
        (out.append(std::string_view(parts)), ...);
        return out;
    }
    std::string root_;
};

// The daemon's log file in the user's home: <home>/.zarno/logs/zarno-oru.log.
inline std::string daemonLogPath(std::string_view home) {
    return std::string(home) + "/.zarno/logs/zarno-oru.log";
}

// Whether `s` can be used as one file or directory name: not empty, not "." or
// "..", and without a path separator (either kind) or a NUL byte.
inline bool isPlainComponent(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace project
