// Reading story.json and hashing the story state: the first steps of every
// analysis, run over the whole story each time.
//
//   story_bench [benchmark flags]      benchmarks on $ZARNO_BENCH_STORY, or on a
//                                      generated 5,000-scene story when unset
//   story_bench --once <story.json>    one parse + hash, prints the hash (for
//                                      measuring peak memory with /usr/bin/time -v)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/fs.h"
#include "story/model.h"
#include "story/state.h"
#include "story_gen.h"

namespace {

std::string gStoryPath;

std::string storyPath() {
    if (!gStoryPath.empty()) return gStoryPath;
    if (const char* env = std::getenv("ZARNO_BENCH_STORY"); env && *env) return gStoryPath = env;
    // No story given: generate the standard one once into the temporary directory.
    const auto dir = std::filesystem::temp_directory_path() / "zarno-story-bench";
    gStoryPath = (dir / "story.json").string();
    if (!core::isRegularFile(gStoryPath)) {
        core::JsonWriter w(2);
        story::writeStoryGraph(w, benchgen::generateStory({5000, 400, 40, 42}));
        if (!core::makeDirs(dir.string()) || !core::writeFileAtomic(gStoryPath, w.str())) std::abort();
    }
    return gStoryPath;
}

std::int64_t fileSize(const std::string& path) { return static_cast<std::int64_t>(std::filesystem::file_size(path)); }

void BM_ParseAndHash(benchmark::State& state) {
    const std::string path = storyPath();
    for (auto _ : state) {
        auto g = story::Parse(path);
        if (!g) {
            state.SkipWithError(g.error().message().c_str());
            return;
        }
        auto h = story::ComputeStateHash(*g);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_ParseAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parse(benchmark::State& state) {
    const std::string path = storyPath();
    for (auto _ : state) {
        auto g = story::Parse(path);
        benchmark::DoNotOptimize(g);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Hash(benchmark::State& state) {
    const std::string path = storyPath();
    auto g = story::Parse(path);
    if (!g) {
        state.SkipWithError(g.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto h = story::ComputeStateHash(*g);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(state.iterations() * fileSize(path));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
        auto g = story::Parse(argv[2]);
        if (!g) {
            std::fprintf(stderr, "%s\n", g.error().message().c_str());
            return 1;
        }
        auto h = story::ComputeStateHash(*g);
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().message().c_str());
            return 1;
        }
        std::printf("%s\n", h->c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
