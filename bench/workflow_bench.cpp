// The workflow runner's own cost per step, measured on full-analysis over the
// fake zarno-tools, against the engine alone stepping the same workflow with
// the same decisions; and the fake tool's spawn cost against /bin/true.
//
//   workflow_bench [fake-tool-path]   (default: <build>/tests/fakes/zarno-tools)
//
// Per step, "runner" = (run CPU time - CPU time inside the node work) / steps:
// the run loop, the engine, the agent, events and the journal. "engine" =
// Engine::Step replaying the recorded decisions in a loop (no node work), once
// back to back (warm caches) and once with the thread sleeping between steps
// as it waits for each child process in a real run (cold caches).
// Reading the thread's CPU clock is a system call; on machines where those are
// slow its cost is measured and the share that lands outside the timed node
// work (one read per node call) is taken off the runner figure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "workflow/agent.h"
#include "workflow/catalogue.h"
#include "workflow/runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: the machine is shared, so per-step costs are
// taken as CPU time (wall time would count the waits of a loaded scheduler).
double threadCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string storyJson(int scenes, int characters, int locations) {
    std::string s = R"({"schemaVersion":"1.0.0","story":{"id":"bench","title":"Bench","scenes":[)";
    for (int i = 1; i <= scenes; ++i) {
        if (i > 1) s += ",";
        const std::string n = std::to_string(i);
        s += R"({"id":"s)" + n + R"(","index":)" + n + R"(,"slugline":"INT. ROOM )" + n +
             R"( - DAY","type":"scene","title":"Scene )" + n + R"(","summary":"Something happens.","characters":["c)" +
             std::to_string(1 + i % characters) + R"("],"locationId":"l)" + std::to_string(1 + i % locations) +
             R"(","elements":[{"id":"s)" + n + R"(e1","type":"dialogue","text":"Hello there.","characterId":"c)" +
             std::to_string(1 + i % characters) + R"(","order":1},{"id":"s)" + n +
             R"(e2","type":"action","text":"A door closes.","order":2}]})";
    }
    s += R"(],"characters":[)";
    for (int i = 1; i <= characters; ++i)
        s += std::string(i > 1 ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","name":"Person )" + std::to_string(i) + R"("})";
    s += R"(],"locations":[)";
    for (int i = 1; i <= locations; ++i)
        s += std::string(i > 1 ? "," : "") + R"({"id":"l)" + std::to_string(i) + R"(","name":"Place )" + std::to_string(i) + R"("})";
    return s + "]}}";
}

// Times the node work of the executor it wraps.
class TimedRunner final : public workflow::NodeRunner {
public:
    explicit TimedRunner(std::shared_ptr<workflow::NodeExecutor> ex) : ex_(std::move(ex)) {}
    core::Result<workflow::Writes> RunNode(const workflow::ContextPtr& ctx, std::string_view type,
                                           const plexa::BlackboardReader& r) override {
        const double c0 = threadCpu();
        auto out = ex_->RunNode(ctx, type, r);
        nodeCpu += threadCpu() - c0;
        ++calls;
        return out;
    }
    void SetCurrentEntity(std::string e) override { ex_->SetCurrentEntity(std::move(e)); }
    void SetCurrentScope(std::string s) override { ex_->SetCurrentScope(std::move(s)); }
    void SetRunContext(workflow::ContextPtr c) override { ex_->SetRunContext(std::move(c)); }
    double nodeCpu = 0;
    int calls = 0;

private:
    std::shared_ptr<workflow::NodeExecutor> ex_;
};

// Records the decisions of the agent it wraps.
class RecordingAgent final : public plexa::DecisionAgent {
public:
    explicit RecordingAgent(std::shared_ptr<plexa::DecisionAgent> a) : a_(std::move(a)) {}
    core::Result<plexa::Decision> Resolve(const plexa::ContextPtr& ctx, const plexa::DecisionContext& dc) override {
        auto d = a_->Resolve(ctx, dc);
        if (d) decisions.push_back(*d);
        return d;
    }
    std::vector<plexa::Decision> decisions;

private:
    std::shared_ptr<plexa::DecisionAgent> a_;
};

class ReplayAgent final : public plexa::DecisionAgent {
public:
    explicit ReplayAgent(const std::vector<plexa::Decision>& d, unsigned sleepMicros = 0) : d_(d), sleep_(sleepMicros) {}
    core::Result<plexa::Decision> Resolve(const plexa::ContextPtr&, const plexa::DecisionContext&) override {
        if (sleep_) ::usleep(sleep_);
        return d_[i_++ % d_.size()];
    }

private:
    const std::vector<plexa::Decision>& d_;
    unsigned sleep_;
    std::size_t i_ = 0;
};

// CPU time of one threadCpu() call (median of batches).
double clockReadCost() {
    std::vector<double> t;
    for (int b = 0; b < 9; ++b) {
        const double c0 = threadCpu();
        for (int i = 0; i < 200; ++i) (void)threadCpu();
        t.push_back((threadCpu() - c0) / 201);
    }
    return median(t);
}

// Engine::Step per step over the recorded decisions; with `sleepMicros` the
// thread sleeps that long in every Resolve (its sleep's own CPU time, measured
// the same way, is taken off).
double engineFloorUs(const std::shared_ptr<plexa::Registry>& reg, const std::vector<plexa::Decision>& decisions,
                     const workflow::RunParams& p, int steps, unsigned sleepMicros) {
    auto replay = std::make_shared<ReplayAgent>(decisions, sleepMicros);
    auto ctx = core::Context::background();
    const int loops = std::max(1, (sleepMicros ? 2000 : 20000) / steps);
    int stepped = 0;
    const double e0 = threadCpu();
    for (int l = 0; l < loops; ++l) {
        auto eng = plexa::NewEngine(reg, replay);
        (void)eng->Init("full-analysis", plexa::InitOptions{p.SeedWrites()});
        for (;;) {
            auto s = eng->Step(ctx);
            ++stepped;
            if (!s || s->status == plexa::StepStatus::Completed) break;
        }
    }
    double perStep = (threadCpu() - e0) / stepped;
    if (sleepMicros) {
        const double s0 = threadCpu();
        for (int i = 0; i < 500; ++i) ::usleep(sleepMicros);
        perStep -= (threadCpu() - s0) / 500;
    }
    return perStep * 1e6;
}

struct Figures {
    double runnerPerStepUs, enginePerStepUs, journalBytesPerStep, wallSeconds, loopPerStepUs, coldEnginePerStepUs;
    int steps;
};

Figures measure(const std::string& tool, int scenes, int characters, int locations, bool withJournal = true) {
    const fs::path root = fs::temp_directory_path() / ("zarno-wf-bench-" + std::to_string(::getpid()));
    std::vector<double> runner, engine, journal, wall, loop, cold;
    const double readCost = clockReadCost();
    int steps = 0;
    const int reps = scenes > 500 ? 1 : 3;
    for (int rep = 0; rep < reps; ++rep) {
        fs::remove_all(root);
        fs::create_directories(root / "proj/story");
        std::ofstream(root / "proj/story/story.json") << storyJson(scenes, characters, locations);
        workflow::Runner r(tool, withJournal ? (root / "journal").string() : std::string());
        r.onCompleted = nullptr;
        workflow::RunParams p;
        p.workflowId = "full-analysis";
        p.projectPath = (root / "proj").string();
        auto ex = r.MakeExecutor(p);
        auto timed = std::make_shared<TimedRunner>(ex);
        timed->SetRunContext(core::Context::background());
        auto agent = std::make_shared<workflow::AnalysisAgent>(timed);
        auto rec = std::make_shared<RecordingAgent>(agent);
        int events = 0;
        auto t0 = Clock::now();
        const double c0 = threadCpu();
        auto res = r.RunWithAgent(core::Context::background(), p, rec, [&](const workflow::RunEvent&) { ++events; });
        const double cpu = threadCpu() - c0;
        const double total = seconds(Clock::now() - t0);
        if (res.status != "completed") {
            std::fprintf(stderr, "run failed: %s\n", res.error.c_str());
            std::exit(1);
        }
        steps = events - 1;
        runner.push_back((cpu - timed->nodeCpu - double(timed->calls) * readCost) / steps * 1e6);
        wall.push_back(total);
        std::uintmax_t bytes = 0;
        if (withJournal)
            for (const auto& f : fs::directory_iterator(root / "journal")) bytes += fs::file_size(f.path());
        journal.push_back(double(bytes) / steps);

        // The engine alone, replaying the same decisions over the same workflow:
        // warm, and with the thread sleeping between steps.
        auto reg = workflow::NewCatalogueRegistry();
        engine.push_back(engineFloorUs(reg, rec->decisions, p, steps, 0));
        cold.push_back(engineFloorUs(reg, rec->decisions, p, steps, 200));
        const int loops = std::max(1, 20000 / steps);

        // The run loop alone (events, step contexts, journal) over the same
        // decisions: Runner::RunWithAgent with the replaying agent.
        int loopSteps = 0;
        const double l0 = threadCpu();
        for (int l = 0; l < loops; ++l) {
            workflow::Runner lr(tool, withJournal ? (root / ("loop-journal-" + std::to_string(l % 4))).string() : std::string());
            lr.registry = reg;
            lr.onCompleted = nullptr;
            auto again = std::make_shared<ReplayAgent>(rec->decisions);
            (void)lr.RunWithAgent(core::Context::background(), p, again, [&](const workflow::RunEvent&) { ++loopSteps; });
        }
        loop.push_back((threadCpu() - l0) / (loopSteps - loops) * 1e6);
    }
    fs::remove_all(root);
    return {median(runner), median(engine), median(journal), median(wall), median(loop), median(cold), steps};
}

double spawnMedianUs(const std::vector<std::string>& argv, bool rawSpawn) {
    std::vector<double> t;
    for (int i = 0; i < 300; ++i) {
        auto t0 = Clock::now();
        if (rawSpawn) {
            pid_t pid;
            std::vector<char*> args;
            std::vector<std::string> store = argv;
            for (auto& s : store) args.push_back(s.data());
            args.push_back(nullptr);
            if (::posix_spawn(&pid, store[0].c_str(), nullptr, nullptr, args.data(), environ) == 0) {
                int st;
                ::waitpid(pid, &st, 0);
            }
        } else {
            (void)core::runProcess(argv);
        }
        t.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    return median(t);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tool = argc > 1 ? argv[1] : "";
    if (tool.empty()) {
        auto self = core::executablePath();
        tool = fs::path(self ? *self : "").parent_path().parent_path() / "tests/fakes/zarno-tools";
    }
    std::printf("| project | steps | run wall (s) | runner CPU per step, real run (us) | run loop CPU per step, replayed (us) "
                "| Engine::Step CPU per step, warm (us) | Engine::Step CPU per step, sleeping between steps (us) "
                "| ratio real / warm engine | ratio real / sleeping engine | ratio loop / warm engine | journal bytes per step |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (auto [s, c, l, j] : {std::tuple{200, 50, 30, false}, std::tuple{200, 50, 30, true}, std::tuple{2000, 500, 300, true}}) {
        if (std::getenv("WF_BENCH_SMALL") && s > 500) continue;
        Figures f = measure(tool, s, c, l, j);
        std::printf("| %d / %d / %d%s | %d | %.2f | %.1f | %.1f | %.2f | %.1f | %.1fx | %.1fx | %.1fx | %.0f |\n", s, c, l,
                    j ? "" : ", no journal", f.steps, f.wallSeconds, f.runnerPerStepUs, f.loopPerStepUs,
                    f.enginePerStepUs, f.coldEnginePerStepUs, f.runnerPerStepUs / f.enginePerStepUs,
                    f.runnerPerStepUs / f.coldEnginePerStepUs, f.loopPerStepUs / f.enginePerStepUs,
                    f.journalBytesPerStep);
        std::fflush(stdout);
    }
    std::printf("\nthread CPU clock read: %.2f us\n", clockReadCost() * 1e6);
    {
        // The journal's floor: one append of a step's lines (750 bytes) per step.
        const std::string path = (fs::temp_directory_path() / ("zarno-wf-bench-w-" + std::to_string(::getpid()))).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const std::string line(750, 'x');
        std::vector<double> t;
        for (int b = 0; b < 9; ++b) {
            const double c0 = threadCpu();
            for (int i = 0; i < 300; ++i) (void)!::write(fd, line.data(), line.size());
            t.push_back((threadCpu() - c0) / 300);
        }
        ::close(fd);
        ::unlink(path.c_str());
        std::printf("one write(2) of 750 bytes to the journal's file system: %.2f us CPU\n", median(t) * 1e6);
    }
    const double trueRaw = spawnMedianUs({"/bin/true"}, true);
    const double trueWrapped = spawnMedianUs({"/bin/true"}, false);
    const double fake = spawnMedianUs({tool, "--version"}, false);
    std::printf("\n| spawn (median of 300) | us per call | ratio to posix_spawn of /bin/true |\n|---|---|---|\n");
    std::printf("| posix_spawn + waitpid of /bin/true | %.0f | 1.00x |\n", trueRaw);
    std::printf("| core::runProcess of /bin/true (pipes, poll, pidfd) | %.0f | %.2fx |\n", trueWrapped, trueWrapped / trueRaw);
    std::printf("| core::runProcess of the fake zarno-tools --version | %.0f | %.2fx |\n", fake, fake / trueRaw);
    return 0;
}
