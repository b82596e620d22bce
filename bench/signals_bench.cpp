// Signals log workloads: the duplicate check and append of a batch of detected
// signals against a large log, and folding a large log into the feedback index,
// each next to a plain parse of the same log as the floor.
//
//   signals_bench [benchmark flags]        run the benchmarks (logs generated on first use)
//   signals_bench --dedup <log> <detected> one batch of 2,000 against <log> (for /usr/bin/time)
//   signals_bench --index <log>            one BuildIndex over <log>
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "feedback/index.h"
#include "signal_gen.h"
#include "signals/log.h"

namespace {

constexpr std::uint64_t kDedupLog = 200'000;
constexpr std::uint64_t kIndexLog = 1'000'000;
constexpr std::uint64_t kBatch = 2'000;

std::string benchDir() {
    const char* d = std::getenv("SIGNALS_BENCH_DIR");
    std::string dir = d ? d : (std::filesystem::temp_directory_path() / "zarno-signals-bench").string();
    std::filesystem::create_directories(dir);
    return dir;
}

// A log of `records` lines, generated once and reused.
const std::string& logFile(std::uint64_t records, int lifecycle) {
    static std::map<std::uint64_t, std::string> paths;
    auto& p = paths[records];
    if (p.empty()) {
        p = benchDir() + "/signals-" + std::to_string(records) + "-" + std::to_string(lifecycle) + ".jsonl";
        if (!std::filesystem::exists(p)) signalgen::writeLog(p, records, lifecycle);
    }
    return p;
}

std::size_t fileSize(const std::string& p) { return std::filesystem::file_size(p); }

// Floor: simdjson's document stream over the whole file, touching every record.
void parseMany(benchmark::State& state, const std::string& path) {
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto text = simdjson::padded_string::load(path);
        std::size_t n = 0;
        simdjson::dom::document_stream docs;
        if (parser.parse_many(text.value()).get(docs)) state.SkipWithError("parse_many failed");
        for (auto doc : docs) n += doc.is_object();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize(path)));
}

// Floor: the log reader itself (one DOM parse and decode per line), doing nothing with the records.
void parseLines(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        std::size_t n = 0;
        auto r = signals::scanSignalLog(path, core::LongLines::Skip, core::LineReader::kNoLimit, [&](const signals::SignalEventView& v) {
            n += v.eventType.size();
            return true;
        });
        benchmark::DoNotOptimize(n);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize(path)));
}

void BM_ParseMany_200k(benchmark::State& s) { parseMany(s, logFile(kDedupLog, 0)); }
void BM_ParseLines_200k(benchmark::State& s) { parseLines(s, logFile(kDedupLog, 0)); }

// 2,000 signals (half already in the log) against 200,000 detected records.
// The log is cut back to its original length after each round.
void BM_DedupAppend_2000_vs_200k(benchmark::State& state) {
    const std::string& path = logFile(kDedupLog, 0);
    const auto size = static_cast<off_t>(fileSize(path));
    const auto batch = signalgen::batch(kBatch, kDedupLog);
    signals::SignalGenerator g;
    std::size_t appended = 0;
    for (auto _ : state) {
        auto out = g.WriteSignalDetectedEvents(path, batch);
        appended = 0;
        for (const auto& w : out) appended += w.appended;
        state.PauseTiming();
        if (::truncate(path.c_str(), size) != 0) state.SkipWithError("truncate failed");
        state.ResumeTiming();
    }
    state.counters["appended"] = static_cast<double>(appended);
}

void BM_ParseMany_1M(benchmark::State& s) { parseMany(s, logFile(kIndexLog, 40)); }

void BM_BuildIndex_1M(benchmark::State& state) {
    const std::string& path = logFile(kIndexLog, 40);
    feedback::Builder b;
    std::int64_t total = 0;
    for (auto _ : state) {
        auto idx = b.BuildIndex(path);
        if (!idx) state.SkipWithError(idx.error().message().c_str());
        else total = idx->statistics.total;
    }
    state.counters["signals"] = static_cast<double>(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize(path)));
}

BENCHMARK(BM_ParseMany_200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines_200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DedupAppend_2000_vs_200k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMany_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildIndex_1M)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--dedup") == 0) {
        signals::SignalGenerator g;
        auto out = g.WriteSignalDetectedEvents(argv[2], signalgen::batch(kBatch, std::strtoull(argv[3], nullptr, 10)));
        std::size_t appended = 0;
        for (const auto& w : out) {
            if (!w.status) return std::fprintf(stderr, "%s\n", w.status.error().message().c_str()), 1;
            appended += w.appended;
        }
        std::printf("appended %zu of %zu\n", appended, out.size());
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--index") == 0) {
        auto idx = feedback::Builder{}.BuildIndex(argv[2]);
        if (!idx) return std::fprintf(stderr, "%s\n", idx.error().message().c_str()), 1;
        std::printf("signals %lld\n", static_cast<long long>(idx->statistics.total));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
