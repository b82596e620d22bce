/*
 * Renders a finished analysis outcome in two forms, a JSON envelope and a plain text listing,
 * without changing it. The JSON goes through a writer that passes chunks to a sink, and the string
 * version is the same path with a sink that appends. The text form is built up in one string. Both
 * choose between the view and the record form of the story graph by testing o.document, and both
 * leave out parts that have nothing to say, so a reader of the output must expect absent sections.
 */
#include <fmt/format.h>

#include "cli/analyze.h"
#include "cli/output.h"
#include "signals/records.h"

namespace cli {

namespace {

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The separator goes before every item but the first, so an empty list gives an empty text
        // and {"a", "b"} with ", " gives "a, b".
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Writes one group as {"count": n, "items": [...]}. The count is the caller's number and is not
// compared with the list's length, so the two must come from the same traversal. The callback
// writes one item, which lets records and views share this code.
template <typename T, typename F>
void countedItems(core::JsonWriter& w, std::string_view key, const story::List<T>& items, std::int64_t count, F&& each) {
    w.key(key);
    w.beginObject();
    w.key("count");
    w.integer(count);
    w.key("items");
    story::writeList(w, items, each);
    w.endObject();
}

// The data object of the analyze report.
void writeAnalyzeData(core::JsonWriter& w, const AnalysisOutput& o);

// The text report's lists of scenes, characters and locations (records or views).
template <typename Traverse>
void storyGraphLines(std::string& t, const Traverse& tr) {
    // A template because views and records are different types with the same member names. A field
    // renamed in one of them must be renamed in the other, or one of the two calls in
    // analyzeTextReport stops compiling.
    t += fmt::format("  Scenes: {}\n", tr.sceneCount);
    for (const auto& sc : tr.scenes) t += fmt::format("    - {}: {} (type: {})\n", sc.id, sc.title, sc.type);
    t += fmt::format("  Characters: {}\n", tr.characterCount);
    for (const auto& c : tr.characters) t += fmt::format("    - {}: {}\n", c.id, c.name);
    t += fmt::format("  Locations: {}\n", tr.locationCount);
    for (const auto& l : tr.locations) t += fmt::format("    - {}: {}\n", l.id, l.name);
}

}  // namespace

// The sink holds a reference to the local text, which is valid because the streaming overload
// finishes its work, including the flush, before it returns.
std::string analyzeJsonReport(const AnalysisOutput& o) {
    std::string text;
    analyzeJsonReport(o, [&text](std::string_view chunk) { text.append(chunk); });
    return text;
}

void analyzeJsonReport(const AnalysisOutput& o, const std::function<void(std::string_view)>& sink) {
    // Report objects have their keys in sorted order; records keep their own order.
    core::JsonWriter w;
    // Set before the first write, so that the report is passed on while it is being encoded and
    // does not pile up in the writer.
    w.setSink(sink);
    writeEnvelope(w, "analyze", [&](core::JsonWriter& d) { writeAnalyzeData(d, o); });
    // Hands over what the writer still holds; without it the end of the report could be missing.
    w.flush();
}

namespace {

// Defines the function declared further up: unnamed namespaces in one source file are the same
// namespace, so the call in analyzeJsonReport reaches this body. Each key must be followed by
// exactly one value, and each begin needs its matching end, or the output is not valid JSON.
void writeAnalyzeData(core::JsonWriter& w, const AnalysisOutput& o) {
    w.beginObject();

    w.key("cache");
    w.beginObject();
    w.member("metadataDirCached", o.metadataDirCached);
    w.member("storyJSONCached", o.storyJSONCached);
    w.member("textFountainCached", o.textFountainCached);
    w.endObject();

    w.key("optionalMetadata");
    w.beginObject();
    for (const auto& [name, info] : o.optionalFileInfo) {
        w.key(name);
        w.beginObject();
        w.member("path", info.path);
        w.member("exists", info.exists);
        // A count of 0 is left out, so a missing lineCount means that no lines were counted, not
        // that the file is absent; exists tells that.
        if (info.lineCount != 0) w.member("lineCount", info.lineCount);
        w.member("readable", info.readable);
        w.endObject();
    }
    w.endObject();

    w.key("paths");
    w.beginObject();
    w.member("metadataDir", o.metadataDir);
    w.key("optionalFiles");
    w.beginObject();
    for (const auto& [name, path] : o.optionalFiles) w.member(name, path);
    w.endObject();
    w.member("storyJSON", o.storyJSON);
    w.member("textFountain", o.textFountain);
    w.endObject();

    const auto& s = o.scope;
    w.key("scope");
    w.beginObject();
    // These two flags appear only when true, so a reader must take an absent key as false. The
    // same holds for fullAnalysisForced and recomputationSkipped below, whereas matches is written
    // whenever stateHash is.
    if (s.computedFromEvents) w.member("computedFromEvents", true);
    if (s.computedFromHash) w.member("computedFromHash", true);
    w.member("kind", s.finalScope.kind);
    w.key("targets");
    w.stringList(s.finalScope.targets, false);
    w.endObject();

    w.key("signals");
    w.beginObject();
    w.key("count");
    w.integer(static_cast<std::int64_t>(o.signals.size()));
    w.key("items");
    w.beginArray();
    for (const auto& sig : o.signals) signals::writeSignal(w, sig);
    w.endArray();
    w.endObject();

    // Without a current hash there is nothing to compare, and the whole stateHash object is left
    // out. An empty previousHash does not suppress it, so on a first run the object is still
    // there.
    if (!s.currentHash.empty()) {
        w.key("stateHash");
        w.beginObject();
        w.member("current", s.currentHash);
        if (s.fullAnalysisForced) w.member("fullAnalysisForced", true);
        w.member("matches", s.hashMatches);
        w.member("previous", s.previousHash);
        if (s.recomputationSkipped) w.member("recomputationSkipped", true);
        w.endObject();
    }

    w.key("storyGraph");
    w.beginObject();
    w.key("nodes");
    w.beginObject();
    // Exactly one of the two traversals is read, and analyzeTextReport makes the same choice, so
    // the tests must stay in step or the two reports could show different graphs. Both branches
    // use the same keys in the same order, which keeps the choice invisible in the layout.
    if (o.document) {
        const auto& tr = o.traverseView;
        countedItems(w, "characters", tr.characters, tr.characterCount, story::writeCharacterView);
        countedItems(w, "locations", tr.locations, tr.locationCount, story::writeLocationView);
        countedItems(w, "scenes", tr.scenes, tr.sceneCount, story::writeSceneView);
    } else {
        const auto& tr = o.traverse;
        countedItems(w, "characters", tr.characters, tr.characterCount, story::writeCharacter);
        countedItems(w, "locations", tr.locations, tr.locationCount, story::writeLocation);
        countedItems(w, "scenes", tr.scenes, tr.sceneCount, story::writeScene);
    }
    w.endObject();
    w.key("story");
    w.beginObject();
    w.member("id", o.storyId);
    w.member("title", o.storyTitle);
    w.endObject();
    w.endObject();

    w.endObject();
}

}  // namespace

std::string analyzeTextReport(const AnalysisOutput& o) {
    std::string t = "Resolved project paths:\n";
    // An empty path stands for "not found", and in that case the cached flag is ignored.
    auto pathLine = [&](std::string_view label, const std::string& path, bool cached) {
        if (path.empty()) t += fmt::format("  {}: not found\n", label);
        else t += fmt::format("  {}: {}{}\n", label, path, cached ? " (cached)" : "");
    };
    pathLine("story.json", o.storyJSON, o.storyJSONCached);
    pathLine("text.fountain", o.textFountain, o.textFountainCached);
    pathLine("metadata directory", o.metadataDir, o.metadataDirCached);
    if (!o.optionalFileInfo.empty()) {
        t += "  Optional metadata files:\n";
        for (const auto& [name, info] : o.optionalFileInfo) {
            if (!info.exists) {
                t += fmt::format("    {}: not found\n", name);
                continue;
            }
            // Missing files were dealt with above, so this status concerns existing ones. Being
            // unreadable outranks the count: a readable file with lineCount 12 shows "loaded (12
            // lines)", one with 0 just "loaded".
            std::string status = !info.readable       ? "exists but not readable"
                                 : info.lineCount > 0 ? fmt::format("loaded ({} lines)", info.lineCount)
                                                      : "loaded";
            t += fmt::format("    {}: {} [{}]\n", name, info.path, status);
        }
    }

    const auto& s = o.scope;
    t += "\nAnalysis scope:\n";
    t += fmt::format("  Kind: {}\n", s.finalScope.kind);
    if (s.fullAnalysisForced) t += "  Full analysis: forced (--full flag)\n";
    if (s.computedFromEvents) t += "  Computed from events: yes\n";
    if (s.computedFromHash) t += "  Computed from hash delta: yes\n";
    // With no targets, a "story" scope is spelled out as the full story, while another kind gets
    // no Targets line at all.
    if (!s.finalScope.targets.empty()) t += fmt::format("  Targets: {}\n", joined(s.finalScope.targets, ", "));
    else if (s.finalScope.kind == "story") t += "  Targets: (full story)\n";

    if (!s.currentHash.empty()) {
        t += "\nStory state hash:\n";
        t += fmt::format("  Current: {}\n", s.currentHash);
        // The order of the tests decides which status is shown. A first run is reported as such
        // even with --full, and a forced run is reported as forced even when the hashes are equal;
        // the match is looked at only after both.
        if (s.previousHash.empty()) {
            t += "  Status: first run (no previous hash)\n";
        } else {
            t += fmt::format("  Previous: {}\n", s.previousHash);
            if (s.fullAnalysisForced) {
                t += "  Status: full analysis forced (--full flag)\n";
            } else if (s.hashMatches) {
                t += "  Status: matches (no changes detected)\n";
                if (s.recomputationSkipped) t += "  Recomputation: skipped (hash unchanged)\n";
            } else {
                t += "  Status: changed (recomputation triggered)\n";
            }
        }
    }

    t += "\nStory graph:\n";
    t += fmt::format("  Story ID: {}\n", o.storyId);
    if (!o.storyTitle.empty()) t += fmt::format("  Title: {}\n", o.storyTitle);
    if (o.document) storyGraphLines(t, o.traverseView);
    else storyGraphLines(t, o.traverse);

    if (o.signals.empty()) {
        t += "\nNo signals detected.\n";
    } else {
        t += "\nDetected signals:\n";
        // Numbers shown to the user start at 1, so index 0 prints as "[1]". A signal without
        // targets gets no Scope line, even if its scope has a kind.
        for (std::size_t i = 0; i < o.signals.size(); ++i) {
            const auto& sig = o.signals[i];
            t += fmt::format("  [{}] {} ({}/{})\n", i + 1, sig.message, sig.severity, sig.domain);
            if (!sig.scope.targets.empty())
                t += fmt::format("       Scope: {}: {}\n", sig.scope.kind, joined(sig.scope.targets, ", "));
        }
        t += fmt::format("\nTotal signals detected: {}\n", o.signals.size());
    }
    return t;
}

}  // namespace cli
