// Record encoding and decoding driven by the field lists: the signals log line
// (the hot reader of deduplication and the feedback index) and the story-state
// line. The floor is the JSON parse of the same lines without decoding them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/json_read.h"
#include "signals/decode.h"
#include "signals/records.h"
#include "story/state.h"

namespace {

// Times JSON parsing, view decoding and encoding over one shared in-memory set of generated signal
// lines, plus decoding of a single story-state line repeated as often. Parsing and decoding walk
// the same lines, so the gap between their times is the cost of decoding. Encoding starts from
// records read back from those lines.
constexpr int kLines = 20000;

std::vector<std::string> signalLines() {
    std::vector<std::string> out;
    out.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
        signals::SignalEventRecord r;
        r.signalEventId = "01HZX3M8Q4W2E5R7T9Y1U3I5O7";
        // The suffix runs from 10 to 99, so it is always two digits and the ids keep one length;
        // they repeat every 90 records, e.g. i = 0 and i = 90 both end in 10.
        r.signalId = "01HZX3M8Q4W2E5R7T9Y1U3I5" + std::to_string(10 + i % 90);
        // Two records in three are detections: i = 0 is acknowledged, 1 and 2 are detected, 3 is
        // acknowledged again.
        r.eventType = i % 3 ? "detected" : "acknowledged";
        r.timestamp = *core::parseRfc3339("2024-05-06T07:08:09.123456789Z");
        if (i % 3) {
            r.signal.signalId = r.signalId;
            r.signal.severity = "medium";
            r.signal.domain = "dialogue";
            r.signal.scope = story::Scope{"scene", {"scene-" + std::to_string(i), "scene-" + std::to_string(i + 1)}, true};
            r.signal.message = "Character speaks " + std::to_string(i % 100) + ".5% of the lines in this scene";
        } else {
            r.signal.scope.targetsPresent = false;
            r.note = "seen";
        }
        out.push_back(signals::encodeSignalEventLine(r));
    }
    return out;
}

// Built on the first call and shared by every later one, so the benchmarks work on identical
// input.
const std::vector<std::string>& lines() {
    static const std::vector<std::string> v = signalLines();
    return v;
}

std::int64_t totalBytes() {
    std::int64_t n = 0;
    for (const auto& l : lines()) n += static_cast<std::int64_t>(l.size());
    return n;
}

void BM_ParseSignalLines(benchmark::State& state) {
    core::json::Parser parser;
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += parser.parse(l).has_value();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}

// The parser and the view are declared outside the loop and reused for every line. The && keeps a
// failed parse from being dereferenced, and summing a decoded field gives the loop a result that
// depends on the decoding.
void BM_DecodeSignalLines(benchmark::State& state) {
    core::json::Parser parser;
    signals::SignalEventView view;
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& l : lines()) {
            auto doc = parser.parse(l);
            if (doc && signals::decodeSignalEventView(*doc, view)) n += view.eventType.size();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_EncodeSignalLines(benchmark::State& state) {
    std::vector<signals::SignalEventRecord> records;
    // Decoded before the timed loop, so only encoding is measured.
    for (const auto& l : lines()) records.push_back(*signals::parseSignalEventLine(l));
    for (auto _ : state) {
        std::size_t n = 0;
        for (const auto& r : records) n += signals::encodeSignalEventLine(r).size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_DecodeStoryStateLines(benchmark::State& state) {
    const std::string line =
        R"({"type":"story-state","timestamp":"2024-05-06T07:08:09Z","stateHash":")" + std::string(64, 'a') +
        R"(","snapshotId":"01HZX3M8Q4W2E5R7T9Y1U3I5O7","note":"before the rewrite"})";
    for (auto _ : state) {
        std::size_t n = 0;
        // Each decode adds the 64-character hash, so a pass sums 20,000 x 64 = 1,280,000.
        for (int i = 0; i < kLines; ++i) n += story::DecodeStoryState(line)->stateHash.size();
        benchmark::DoNotOptimize(n);
    }
    // The same line is decoded kLines times per iteration, hence the extra factor.
    state.SetBytesProcessed(state.iterations() * kLines * static_cast<std::int64_t>(line.size()));
}

}  // namespace

BENCHMARK(BM_ParseSignalLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSignalLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSignalLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStoryStateLines)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
