/*
 * Judges whether logged signals still hold, by comparing them with the ids in the story and the
 * hashes of the latest whole-story findings. LoadPresent gathers those two inputs,
 * NoLongerDetected judges one entry against them, and SplitByCurrency applies that to a listing.
 * The split keeps pointers to the caller's entries, so these must outlive it.
 */
#include "feedback/current.h"

#include "signals/decode.h"
#include "story/view.h"

namespace feedback {

namespace {

bool closed(const SignalEntry& e) { return e.state == "resolved" || e.state == "archived"; }

// Null means the kind has no id set and its targets go unchecked. Otherwise the pointer is into
// `ids` and is valid only as long as that object.
const std::unordered_set<std::string>* idsOfKind(const StoryIds& ids, const std::string& kind) {
    if (kind == "scene") return &ids.scenes;
    if (kind == "character") return &ids.characters;
    if (kind == "location") return &ids.locations;
    return nullptr;
}

// One filled provenance field is enough to take an entry out of the rules' judgement.
bool fromRules(const SignalEntry& e) {
    return e.provenance.engine.empty() && e.provenance.prompt.empty() && e.provenance.version.empty();
}

// A template because it serves both the owning StoryGraph and the view LoadPresent opens. The sets
// hold their own strings, so the result may outlive the document behind a view.
template <typename G>
StoryIds idsOf(const G& g) {
    StoryIds ids;
    for (const auto& s : g.story.scenes) ids.scenes.emplace(s.id);
    for (const auto& c : g.story.characters) ids.characters.emplace(c.id);
    for (const auto& l : g.story.locations) ids.locations.emplace(l.id);
    return ids;
}

}  // namespace

StoryIds StoryIds::of(const story::StoryGraph& g) { return idsOf(g); }

std::string Gone::reason() const {
    if (why == Why::TargetMissing) return target + " is no longer in the story";
    return "not found by the whole-story analysis of " + core::formatRfc3339(analyzedAt);
}

// The target test comes first, so an entry that fails both tests is reported as TargetMissing.
// Targets are tried in order and the first missing one is named: with s1 and s2 in the story,
// {"s1", "s9"} gives "scene s9".
std::optional<Gone> NoLongerDetected(const SignalEntry& e, const Present& present) {
    if (closed(e)) return std::nullopt;
    if (present.story) {
        if (const auto* ids = idsOfKind(*present.story, e.scope.kind)) {
            for (const auto& t : e.scope.targets)
                if (!ids->contains(t)) return Gone{Gone::Why::TargetMissing, e.scope.kind + " " + t, {}};
        }
    }
    if (const auto& latest = present.latest) {
        if (fromRules(e) && latest->covers(e.domain) && e.firstSeen <= latest->analyzedAt) {
            signals::Signal s{e.signalId, e.severity, e.domain, e.scope, e.message, e.provenance};
            // The findings are looked up by state hash, so the entry is rebuilt as a signal and
            // hashed in the same way before asking.
            if (!latest->produced(signals::stateHash(signals::SignalView::of(s))))
                return Gone{Gone::Why::NotProduced, {}, latest->analyzedAt};
        }
    }
    return std::nullopt;
}

Split SplitByCurrency(const std::vector<const SignalEntry*>& entries, const Present& present) {
    Split out;
    for (const auto* e : entries) {
        if (auto gone = NoLongerDetected(*e, present)) out.gone.emplace_back(e, std::move(*gone));
        else out.current.push_back(e);
    }
    return out;
}

Statistics StatisticsOf(const std::vector<const SignalEntry*>& entries) {
    Statistics st;
    st.total = static_cast<std::int64_t>(entries.size());
    for (const auto* e : entries) {
        ++st.byState[e->state];
        ++st.bySeverity[e->severity];
        ++st.byDomain[e->domain];
    }
    return st;
}

Present LoadPresent(const std::string& storyJSONPath, const std::string& zarnoDir) {
    Present p;
    if (!storyJSONPath.empty()) {
        // Views: only the ids are wanted, so no owning story is built.
        if (auto doc = story::StoryDocument::Open(storyJSONPath))
            if (auto view = doc->View()) p.story = idsOf(*view);
    }
    // Two layers are checked before the double dereference: the read may fail, or succeed with no
    // record. In both cases `latest` stays unset.
    if (auto latest = signals::ReadLatestFindings(zarnoDir); latest && *latest) p.latest = std::move(**latest);
    return p;
}

}  // namespace feedback
