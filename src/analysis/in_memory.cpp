/*
 * Runs the rule engine over a whole story graph and names each result from a hash of its content.
 * Those ids can then be exchanged for the ones in a signals log, matched on the same hashed
 * content, so call adoptLoggedIds after the analysis has filled the vector. The last function
 * packs the graph and the findings for comparison with logged ones.
 */
#include "analysis/in_memory.h"

#include <unordered_map>

#include "core/try.h"
#include "signals/decode.h"
#include "signals/log.h"

namespace analysis {

std::string stableFindingId(const signals::Signal& s) {
    return "f-" + signals::stateHash(signals::SignalView::of(s)).substr(0, 24);
}

std::vector<signals::Signal> analyzeInMemory(const story::StoryGraph& graph, const rule::RulesetConfig& config) {
    // The engine's own ids are replaced below, so it need not draw random ones.
    rule::Engine engine(config, [] { return std::string(); });
    const story::Scope whole = story::Scope::storyScope();
    auto found = engine.analyzeStory(graph, &whole);
    for (auto& s : found) s.signalId = stableFindingId(s);
    return found;
}

core::Result<std::vector<bool>> adoptLoggedIds(const std::string& signalsPath, std::vector<signals::Signal>& findings) {
    std::vector<bool> adopted(findings.size(), false);
    if (findings.empty()) return adopted;
    // The hash inputs compare as the hashes do (equal inputs, equal hashes) and
    // cost no SHA-256 per log record.
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    for (std::size_t i = 0; i < findings.size(); ++i)
        wanted[signals::stateHashInput(signals::SignalView::of(findings[i]))].push_back(i);
    // Counts distinct contents, not findings: three findings of which two hash alike give 2, and
    // one record names both twins.
    std::size_t left = wanted.size();
    // The callback writes straight into findings, so ids replaced before a read error stay
    // replaced.
    TRY(signals::scanSignalLog(signalsPath, core::LongLines::Skip, core::LineReader::kNoLimit,
                               [&](const signals::SignalEventView& r) {
                                   if (r.eventType != "detected") return true;
                                   auto it = wanted.find(signals::stateHashInput(r.signal));
                                   // An emptied list marks content already named; without this
                                   // test a repeated record would lower left again and end the
                                   // scan too early.
                                   if (it == wanted.end() || it->second.empty()) return true;
                                   for (std::size_t i : it->second) {
                                       findings[i].signalId = std::string(r.signalId);
                                       adopted[i] = true;
                                   }
                                   it->second.clear();  // the first detected record names the finding
                                   return --left > 0;
                               }));
    return adopted;
}

feedback::Present presentInMemory(const story::StoryGraph& graph, const std::vector<signals::Signal>& found,
                                  const rule::RulesetConfig& config) {
    feedback::Present p;
    p.story = feedback::StoryIds::of(graph);
    // Built only to learn which domains config enables; no rules run here, so found must come from
    // the same config.
    const rule::Engine engine(config);
    p.latest = signals::LatestFindings{core::now(), "", rule::domainsOf(engine.enabledRules()),
                                       signals::stateHashesOf(found)};
    return p;
}

}  // namespace analysis
