// The deterministic rules over a whole large story, as `analyze --full` runs
// them: 5,000 scenes of 40 elements and 400 characters, generated in memory.
// The floor is SHA-256 over the same story written as story.json (about 47 MB),
// measured in the same run, so the ratio stays meaningful on a noisy machine.
#include <benchmark/benchmark.h>

#include "core/hash.h"
#include "core/json_write.h"
#include "rule/engine.h"
#include "story_gen.h"

namespace {

const story::StoryGraph& bigStory() {
    static const story::StoryGraph g = benchgen::generateStory({5000, 400, 40, 42});
    return g;
}

const std::string& bigStoryJson() {
    static const std::string text = [] {
        core::JsonWriter w(2);
        story::writeStoryGraph(w, bigStory());
        return w.str();
    }();
    return text;
}

void BM_AnalyzeStory(benchmark::State& state) {
    const auto& g = bigStory();
    const rule::Engine engine;
    std::size_t signals = 0;
    for (auto _ : state) {
        auto out = engine.analyzeStory(g);
        signals = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["signals"] = static_cast<double>(signals);
}
BENCHMARK(BM_AnalyzeStory)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each group alone, to see where the time of a whole run goes.
void BM_Group(benchmark::State& state) {
    const auto& g = bigStory();
    const auto group = rule::allRules()[static_cast<std::size_t>(state.range(0))];
    const rule::Engine engine(rule::RulesetConfig{"default", {std::string(group)}, {}});
    state.SetLabel(std::string(group));
    for (auto _ : state) benchmark::DoNotOptimize(engine.analyzeStory(g));
}
BENCHMARK(BM_Group)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One scene in scope: what an incremental pass after a one-scene edit costs.
void BM_AnalyzeOneScene(benchmark::State& state) {
    const auto& g = bigStory();
    const rule::Engine engine;
    const story::Scope scope{"scene", {g.story.scenes[2500].id}, true};
    for (auto _ : state) benchmark::DoNotOptimize(engine.analyzeStory(g, &scope));
}
BENCHMARK(BM_AnalyzeOneScene)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256StoryFile(benchmark::State& state) {
    const auto& text = bigStoryJson();
    for (auto _ : state) benchmark::DoNotOptimize(core::sha256Hex(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Sha256StoryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
