/*
 * Turns the feedback index and the story into the plain data that the report draws. One half
 * copies the signals, numbers them, ties them to scenes and takes over the counts; the other
 * parses the story and reduces its statistics to bars and totals. The two halves share no state.
 * Times leave here as formatted text, while signals refer to scenes by id.
 */
#include "report/build.h"

#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/timeutil.h"
#include "stats/stats.h"
#include "story/model.h"

namespace report {

namespace {

// The map is sorted by name, so the counts come out in name order whatever order the signals had.
std::vector<Count> counts(const std::map<std::string, std::int64_t>& m) {
    std::vector<Count> out;
    out.reserve(m.size());
    for (const auto& [name, n] : m) out.push_back({name, n});
    return out;
}

// Leaves `scene` and `noLongerDetected` empty; fromIndex fills them where they apply.
Signal signalOf(const feedback::SignalEntry& e, std::int64_t number) {
    Signal s;
    s.number = number;
    s.signalId = e.signalId;
    s.state = e.state;
    s.severity = e.severity;
    s.domain = e.domain;
    s.message = e.message;
    s.firstSeen = core::formatRfc3339(e.firstSeen);
    s.lastEvent = core::formatRfc3339(e.lastEvent);
    s.eventCount = e.eventCount;
    s.scopeKind = e.scope.kind;
    return s;
}

}  // namespace

// `given` and the entries it points to are read but not kept, since signalOf copies what the
// report needs. Signals that are gone get numbers of their own, so both lists start at 1.
ReportData fromIndex(const feedback::FeedbackState& index, const std::vector<const feedback::SignalEntry*>& given,
                     const StoryOutline* story, std::string projectName, const feedback::Present* present) {
    ReportData d;
    d.projectName = std::move(projectName);
    d.generatedAt = core::formatRfc3339(index.generatedAt);
    std::vector<const feedback::SignalEntry*> split;
    const std::vector<const feedback::SignalEntry*>* current = &given;
    std::optional<feedback::Statistics> counted;
    if (present) {
        auto parts = feedback::SplitByCurrency(given, *present);
        std::int64_t number = 0;
        for (const auto& [e, gone] : parts.gone) {
            d.noLongerDetected.push_back(signalOf(*e, ++number));
            d.noLongerDetected.back().noLongerDetected = gone.reason();
        }
        // `split` is declared outside this block because `current` points at it until the end of
        // the function.
        split = std::move(parts.current);
        current = &split;
        counted = feedback::StatisticsOf(split);
    }
    const auto& entries = *current;
    const auto& st = counted ? *counted : index.statistics;
    d.total = st.total;
    d.byState = counts(st.byState);
    d.bySeverity = counts(st.bySeverity);
    d.byDomain = counts(st.byDomain);

    // Position of each scene in story order; scenes the story does not know are
    // appended in the order the signals name them.
    std::unordered_map<std::string, std::size_t> position;
    if (story) {
        d.scenes.reserve(story->scenes.size());
        for (const auto& sc : story->scenes) {
            if (!position.emplace(sc.id, d.scenes.size()).second) continue;  // a repeated id keeps its first place
            d.scenes.push_back(sc);
        }
    }
    d.signals.reserve(entries.size());
    std::int64_t number = 0;
    for (const auto* e : entries) {
        Signal s = signalOf(*e, ++number);
        if (e->scope.kind == "scene") {
            // The target with the lowest position wins. With s1 at 0 and s3 at 2, the targets {s3,
            // s1} first set best to 2, then to 0, and the signal goes under s1. An unknown target
            // gets the next free index, so `position` stays in step with `d.scenes`. A signal
            // without targets keeps an empty scene.
            std::size_t best = std::numeric_limits<std::size_t>::max();
            for (const auto& t : e->scope.targets) {
                auto [it, added] = position.emplace(t, d.scenes.size());
                if (added) d.scenes.push_back({t, ""});
                if (it->second < best) {
                    best = it->second;
                    s.scene = t;
                }
            }
        }
        d.signals.push_back(std::move(s));
    }
    return d;
}

WriterStats writerStatsOf(const std::string& storyPath) {
    WriterStats w;
    auto g = story::Parse(storyPath);
    // A story that cannot be parsed or has no scenes returns with `present` unset, and the
    // renderer then skips the whole section.
    if (!g || g->story.scenes.empty()) return w;
    // The project holds its story in story/story.json, and the source map beside it.
    const auto storyDir = std::filesystem::path(storyPath).parent_path();
    // In another layout the parent directory need not be a project, so no forced breaks are looked
    // up.
    const auto breaks = storyDir.filename() == "story" ? stats::forcedBreaksOf(storyDir.parent_path().string())
                                                       : std::unordered_set<std::string>{};
    const stats::StoryStats st = stats::Compute(g->story, breaks);
    w.present = true;
    w.pageCount = st.pageCount;
    w.pages = st.pages;
    w.runningMinutes = st.runningMinutes;
    w.scenes.reserve(st.scenes.size());
    for (const auto& sc : st.scenes) w.scenes.push_back({sc.pages, sc.dayNight, sc.dialogueLines, sc.actionLines});
    for (const auto& c : st.characters) w.characters.push_back({c.name, c.pages});
    w.places = {{"INT", st.interior.pages}, {"EXT", st.exterior.pages}, {"INT/EXT", st.both.pages}, {"other", st.other.pages}};
    // Places without pages would add empty rows to the chart.
    std::erase_if(w.places, [](const WriterStats::Bar& b) { return b.value <= 0; });
    for (const auto& l : st.locations) w.locations.push_back({l.name, l.pages});
    for (const auto& p : st.pairs) w.pairs.push_back({p.aName + " & " + p.bName, static_cast<double>(p.sharedScenes)});
    return w;
}

}  // namespace report
