// Workflow engine stepping over a growing blackboard.
//
// Each step does what a batch node does: guards on the node's two edges are
// evaluated, the agent reads three keys and suspends with one write, so the
// blackboard grows by one entry per step.
//
//   BM_Run/N          Init, then N steps from an empty blackboard (N = 100,
//                     1,000, 10,000): steps/s should not fall as N grows.
//   BM_StepAt/N       single steps on a blackboard already holding N entries.
//   BM_AppendFloor    one bare blackboard append and read: the floor.
//   BM_CopyEntries/N  copying N entries, what a step would cost if it copied
//                     its scope chain instead of sharing it.
#include <benchmark/benchmark.h>

#include "plexa/plexa.h"

namespace {

using namespace plexa;

class BatchAgent : public DecisionAgent {
public:
    core::Result<Decision> Resolve(const ContextPtr&, const DecisionContext& dc) override {
        const auto idx = BBInt(*dc.blackboard, "batch_idx").value_or(0);
        const auto path = BBString(*dc.blackboard, "project_path");
        const bool finished = dc.blackboard->Has("finished");
        benchmark::DoNotOptimize(path);
        if (finished) return Decision{std::string(kDecisionComplete), "", {}, ""};
        return Decision{std::string(kDecisionSuspend), "", {{"batch_idx", idx + 1}}, "processed scenes: s (ok)"};
    }
};

std::shared_ptr<Registry> makeRegistry() {
    auto reg = NewRegistry();
    Workflow w;
    w.id = "batch";
    w.entry = "work";
    w.AddNode(Node{"work", "", {{"type", "batch"}}, std::nullopt});
    w.AddNode(Node{"done", "", {}, std::nullopt});
    w.AddEdge(Edge{"w-done", "work", "done", "NEXT", MakeGuard(kGuardExists, "finished")});
    w.AddEdge(Edge{"w-more", "work", "done", "NEXT", MakeGuard(kGuardNotEquals, "mode", Value("stop"))});
    (void)reg->Register(w);
    return reg;
}

std::vector<BlackboardWrite> seed(std::int64_t n) {
    std::vector<BlackboardWrite> out{{"project_path", "/project"}};
    for (std::int64_t i = 1; i < n; ++i) out.push_back({"seed_" + std::to_string(i), i});
    return out;
}

void BM_Run(benchmark::State& state) {
    auto reg = makeRegistry();
    const auto steps = state.range(0);
    auto ctx = core::Context::background();
    for (auto _ : state) {
        Engine engine(reg, std::make_shared<BatchAgent>());
        (void)engine.Init("batch", InitOptions{seed(1)});
        for (std::int64_t i = 0; i < steps; ++i) benchmark::DoNotOptimize(engine.Step(ctx));
    }
    state.counters["steps/s"] = benchmark::Counter(double(steps) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Run)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StepAt(benchmark::State& state) {
    auto reg = makeRegistry();
    const auto entries = state.range(0);
    auto ctx = core::Context::background();
    Engine engine(reg, std::make_shared<BatchAgent>());
    (void)engine.Init("batch", InitOptions{seed(entries)});
    std::int64_t grown = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.Step(ctx));
        // Keep the size near N: start afresh after growing by a tenth.
        if (++grown > std::max<std::int64_t>(entries / 10, 10)) {
            state.PauseTiming();
            (void)engine.Init("batch", InitOptions{seed(entries)});
            grown = 0;
            state.ResumeTiming();
        }
    }
    state.counters["steps/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StepAt)->Arg(100)->Arg(1000)->Arg(10000);

void BM_AppendFloor(benchmark::State& state) {
    ScopedBlackboard bb;
    const BlackboardSource src{"batch", "work", 0};
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bb.Append({{"batch_idx", ++i}}, src));
        benchmark::DoNotOptimize(bb.Reader()->Get("batch_idx"));
    }
}
BENCHMARK(BM_AppendFloor);

void BM_CopyEntries(benchmark::State& state) {
    ScopedBlackboard bb;
    for (const auto& w : seed(state.range(0))) bb.Append({w}, {"batch", "__init__", 0});
    for (auto _ : state) benchmark::DoNotOptimize(bb.Entries());
}
BENCHMARK(BM_CopyEntries)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
