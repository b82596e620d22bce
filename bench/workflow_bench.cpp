// The workflow runner's own cost per step, measured on full-analysis with the
// real NodeExecutor, against the engine alone stepping the same workflow with
// the same decisions; and the fake tool's spawn cost against /bin/true.
//
//   workflow_bench [fake-tool-path]   (default: <build>/tests/fakes/zarno-tools)
//
// Two ways of running the outside tool: in process (a stand-in that answers at
// once with what the fake zarno-tools prints and writes the same analysis
// files), so that everything left besides the node work is the runner's own
// code; and the fake tool as a child process, as a real run does it.
//
// Per step, "runner" = the run's time outside the node work / steps: the run
// loop, the engine, the agent, events and the journal. It is taken two ways:
//  - segments: the steady clock (a vDSO read, tens of nanoseconds) read on
//    entering and leaving each node call; the time between one call's end and
//    the next call's start is runner time. A segment in which the thread was
//    preempted (longer than kPreempted) is replaced by the median segment, and
//    the count of those is printed.
//  - CPU clock: the run's thread CPU time minus the thread CPU time inside the
//    node calls. Reading that clock is a system call costing microseconds on
//    this VM (several times one engine step), so its reads are themselves a
//    large part of what is measured; one read per node call is taken off.
// "engine" = Engine::Step replaying the recorded decisions in a loop (no node
// work); "run loop" = Runner::RunWithAgent replaying them (no node work, no
// agent logic). Both in thread CPU time, two clock reads per batch of runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/process.h"
#include "tools/executor.h"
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

// The outside tool answered in this process: for the commands a full analysis
// runs, the same standard output and error the fake zarno-tools gives, and with
// --save the same analysis file.
class InProcessTool {
public:
    InProcessTool(int scenes, int characters, int locations) {
        auto list = [](const char* type, char prefix, int n) {
            std::string s = std::string("{\"") + type + "\":[";
            for (int i = 1; i <= n; ++i) s += std::string(i > 1 ? "," : "") + "{\"id\":\"" + prefix + std::to_string(i) + "\"}";
            return s + "]}\n";
        };
        scenes_ = list("scenes", 's', scenes);
        characters_ = list("characters", 'c', characters);
        locations_ = list("locations", 'l', locations);
        const int nodes = scenes + characters + locations;
        ingest_ = "{\"durationMs\":1,\"edgesCreated\":" + std::to_string(nodes - 1) + ",\"nodesCreated\":" +
                  std::to_string(nodes) + "}\n";
    }

    tools::ExecuteResult operator()(const workflow::ContextPtr&, const std::vector<std::string>& args) const {
        tools::CommandResult r;
        r.exitCode = 0;
        if (args.size() >= 2 && args[0] == "parser" && args[1] == "query") {
            std::string type = "scenes";
            for (std::size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "--type") type = args[i + 1];
            r.out = type == "characters" ? characters_ : type == "locations" ? locations_ : scenes_;
        } else if (args.size() >= 2 && args[0] == "graph" && args[1] == "ingest") {
            r.out = ingest_;
        } else if (args.size() >= 4 && args[0] == "bot" && args[1].starts_with("analyze-")) {
            // bot analyze-<kind> <options> <project> <id>
            const std::string kind = args[1].substr(8);
            const std::string& id = args.back();
            const std::string& project = args[args.size() - 2];
            r.err = "{\"level\":\"info\",\"msg\":\"analyzing " + kind + " " + id + "\",\"done\":1,\"total\":1}\n";
            const std::string dir = project + "/analysis/" + kind;
            (void)core::makeDirs(dir);  // as the fake: a failure shows as a missing file
            std::ofstream(dir + "/" + id + ".json", std::ios::trunc)
                << "{\"entityId\":\"" << id << "\",\"kind\":\"" << kind << "\",\"notes\":[]}";
            r.out = "{\"scopeKind\":\"" + kind + "\",\"scopeTargets\":[\"" + id + "\"],\"signalsEmitted\":0}\n";
        } else {
            r.out = "zarno-tools 0.0.0-fake\n";
        }
        return tools::ExecuteResult{std::move(r), std::nullopt};
    }

private:
    std::string scenes_, characters_, locations_, ingest_;
};

// A segment longer than this had the thread preempted (the machine is shared).
constexpr double kPreempted = 300e-6;

double steadyNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Times the node work of the executor it wraps, by one of the two clocks.
class TimedRunner final : public workflow::NodeRunner {
public:
    TimedRunner(std::shared_ptr<workflow::NodeExecutor> ex, bool cpuClock) : ex_(std::move(ex)), cpu_(cpuClock) {
        segments.reserve(4096);
    }
    core::Result<workflow::Writes> RunNode(const workflow::ContextPtr& ctx, std::string_view type,
                                           const plexa::BlackboardReader& r) override {
        if (cpu_) {
            const double c0 = threadCpu();
            auto out = ex_->RunNode(ctx, type, r);
            nodeCpu += threadCpu() - c0;
            ++calls;
            return out;
        }
        const double t0 = steadyNow();
        segments.push_back(t0 - lastEnd);
        auto out = ex_->RunNode(ctx, type, r);
        lastEnd = steadyNow();
        ++calls;
        return out;
    }
    void SetCurrentEntity(std::string e) override { ex_->SetCurrentEntity(std::move(e)); }
    void SetCurrentScope(std::string s) override { ex_->SetCurrentScope(std::move(s)); }
    void SetRunContext(workflow::ContextPtr c) override { ex_->SetRunContext(std::move(c)); }

    void start() { lastEnd = steadyNow(); }
    void finish() { segments.push_back(steadyNow() - lastEnd); }
    // The runner's time: every segment, preempted ones replaced by the median.
    double runnerSeconds(int& preempted) const {
        std::vector<double> sorted = segments;
        std::sort(sorted.begin(), sorted.end());
        if (std::getenv("WF_BENCH_DEBUG") && !sorted.empty())
            std::fprintf(stderr, "real run: %zu segments, median %.2f us, p90 %.2f us, p99 %.2f us, max %.2f us\n",
                         sorted.size(), sorted[sorted.size() / 2] * 1e6, sorted[sorted.size() * 9 / 10] * 1e6,
                         sorted[sorted.size() * 99 / 100] * 1e6, sorted.back() * 1e6);
        const double med = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        double sum = 0;
        preempted = 0;
        for (double s : segments) {
            if (s > kPreempted) {
                ++preempted;
                sum += med;
            } else {
                sum += s;
            }
        }
        return sum;
    }

    double nodeCpu = 0;
    int calls = 0;
    double lastEnd = 0;
    std::vector<double> segments;

private:
    std::shared_ptr<workflow::NodeExecutor> ex_;
    bool cpu_;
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
    explicit ReplayAgent(const std::vector<plexa::Decision>& d) : d_(d) {}
    core::Result<plexa::Decision> Resolve(const plexa::ContextPtr&, const plexa::DecisionContext&) override {
        return d_[i_++ % d_.size()];
    }

private:
    const std::vector<plexa::Decision>& d_;
    std::size_t i_ = 0;
};

// Cost of one read of a clock (median of batches, in the clock's own terms for
// the CPU clock, in wall time for the steady clock).
template <class Read>
double readCost(Read read) {
    std::vector<double> t;
    for (int b = 0; b < 9; ++b) {
        const double c0 = read();
        for (int i = 0; i < 200; ++i) (void)read();
        t.push_back((read() - c0) / 201);
    }
    return median(t);
}

// Engine::Step per step over the recorded decisions.
double engineFloorUs(const std::shared_ptr<plexa::Registry>& reg, const std::vector<plexa::Decision>& decisions,
                     const workflow::RunParams& p, int steps) {
    auto replay = std::make_shared<ReplayAgent>(decisions);
    auto ctx = core::Context::background();
    const int loops = std::max(1, 20000 / steps);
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
    return (threadCpu() - e0) / stepped * 1e6;
}

struct Figures {
    double runnerUs, runnerCpuClockUs, loopUs, engineUs, journalBytes, wallSeconds, preempted;
    int steps;
};

Figures measure(const std::string& tool, bool inProcess, int scenes, int characters, int locations, bool withJournal) {
    const fs::path root = fs::temp_directory_path() / ("zarno-wf-bench-" + std::to_string(::getpid()));
    std::vector<double> runner, runnerCpu, engine, journal, wall, loop, preempted;
    const double cpuRead = readCost(threadCpu);
    const double steadyRead = readCost(steadyNow);
    const InProcessTool inProc(scenes, characters, locations);
    int steps = 0;
    const int reps = scenes > 500 ? 1 : 3;
    for (int rep = 0; rep < reps; ++rep) {
        std::vector<plexa::Decision> decisions;
        workflow::RunParams p;
        p.workflowId = "full-analysis";
        p.projectPath = (root / "proj").string();
        // One run timed by the steady clock, one by the CPU clock, each on a
        // fresh project.
        for (bool cpuClock : {false, true}) {
            fs::remove_all(root);
            fs::create_directories(root / "proj/story");
            std::ofstream(root / "proj/story/story.json") << storyJson(scenes, characters, locations);
            workflow::Runner r(tool, withJournal ? (root / "journal").string() : std::string());
            r.onCompleted = nullptr;
            auto ex = r.MakeExecutor(p);
            if (inProcess) ex->runTool = std::cref(inProc);
            auto timed = std::make_shared<TimedRunner>(ex, cpuClock);
            timed->SetRunContext(core::Context::background());
            auto agent = std::make_shared<workflow::AnalysisAgent>(timed);
            auto rec = std::make_shared<RecordingAgent>(agent);
            int events = 0;
            auto t0 = Clock::now();
            const double c0 = threadCpu();
            timed->start();
            auto res = r.RunWithAgent(core::Context::background(), p, rec, [&](const workflow::RunEvent&) { ++events; });
            timed->finish();
            const double cpu = threadCpu() - c0;
            const double total = seconds(Clock::now() - t0);
            if (res.status != "completed") {
                std::fprintf(stderr, "run failed: %s\n", res.error.c_str());
                std::exit(1);
            }
            steps = events - 1;
            if (cpuClock) {
                runnerCpu.push_back((cpu - timed->nodeCpu - double(timed->calls) * cpuRead) / steps * 1e6);
                continue;
            }
            int dropped = 0;
            const double seg = timed->runnerSeconds(dropped);
            runner.push_back((seg - double(timed->calls + 1) * steadyRead) / steps * 1e6);
            preempted.push_back(dropped);
            wall.push_back(total);
            std::uintmax_t bytes = 0;
            if (withJournal)
                for (const auto& f : fs::directory_iterator(root / "journal")) bytes += fs::file_size(f.path());
            journal.push_back(double(bytes) / steps);
            decisions = rec->decisions;
        }

        // The engine alone, replaying the same decisions over the same workflow.
        auto reg = workflow::NewCatalogueRegistry();
        engine.push_back(engineFloorUs(reg, decisions, p, steps));
        const int loops = std::max(1, 20000 / steps);

        // The run loop alone (events, step contexts, journal) over the same
        // decisions: Runner::RunWithAgent with the replaying agent.
        // One Runner for all (making one builds the catalogue: a cost per run,
        // not per step).
        int loopSteps = 0;
        workflow::Runner lr(tool, std::string());
        lr.registry = reg;
        lr.onCompleted = nullptr;
        const double l0 = threadCpu();
        for (int l = 0; l < loops; ++l) {
            if (withJournal) lr.persistDir = (root / ("loop-journal-" + std::to_string(l % 4))).string();
            auto again = std::make_shared<ReplayAgent>(decisions);
            (void)lr.RunWithAgent(core::Context::background(), p, again, [&](const workflow::RunEvent&) { ++loopSteps; });
        }
        loop.push_back((threadCpu() - l0) / (loopSteps - loops) * 1e6);
    }
    fs::remove_all(root);
    return {median(runner), median(runnerCpu), median(loop), median(engine), median(journal), median(wall),
            median(preempted), steps};
}

// For a sampling profile (perf record): WF_BENCH_PROFILE=real|loop runs the
// in-process full analysis (200 scenes, journaled) or the replaying run loop
// over and over for a few seconds, and nothing else.
int profile(const std::string& tool, const std::string& what) {
    const fs::path root = fs::temp_directory_path() / ("zarno-wf-prof-" + std::to_string(::getpid()));
    const InProcessTool inProc(200, 50, 30);
    workflow::RunParams p;
    p.workflowId = "full-analysis";
    p.projectPath = (root / "proj").string();
    std::vector<plexa::Decision> decisions;
    auto reg = workflow::NewCatalogueRegistry();
    const double until = threadCpu() + 4.0;
    for (int n = 0; threadCpu() < until; ++n) {
        if (n == 0 || what == "real") {
            fs::remove_all(root);
            fs::create_directories(root / "proj/story");
            std::ofstream(root / "proj/story/story.json") << storyJson(200, 50, 30);
            workflow::Runner r(tool, (root / "journal").string());
            r.registry = reg;
            r.onCompleted = nullptr;
            auto ex = r.MakeExecutor(p);
            ex->runTool = std::cref(inProc);
            auto rec = std::make_shared<RecordingAgent>(std::make_shared<workflow::AnalysisAgent>(ex));
            (void)r.RunWithAgent(core::Context::background(), p, rec, [](const workflow::RunEvent&) {});
            decisions = rec->decisions;
            continue;
        }
        workflow::Runner lr(tool, (root / ("loop-journal-" + std::to_string(n % 4))).string());
        lr.registry = reg;
        lr.onCompleted = nullptr;
        (void)lr.RunWithAgent(core::Context::background(), p, std::make_shared<ReplayAgent>(decisions),
                              [](const workflow::RunEvent&) {});
    }
    fs::remove_all(root);
    return 0;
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
    if (const char* what = std::getenv("WF_BENCH_PROFILE")) return profile(tool, what);
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("load average at start: %.2f\n\n", load[0]);
    std::printf("| tool | project | steps | run wall (s) | runner per step, segments (us) | preempted segments "
                "| runner per step, CPU clock (us) | run loop per step, replayed (us) | Engine::Step per step (us) "
                "| ratio runner / engine | ratio loop / engine | journal bytes per step |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    struct Row {
        bool inProcess;
        int s, c, l;
        bool journal;
    };
    const Row rows[] = {{true, 200, 50, 30, false},  {true, 200, 50, 30, true},  {false, 200, 50, 30, false},
                        {false, 200, 50, 30, true},  {true, 2000, 500, 300, true}, {false, 2000, 500, 300, true}};
    const bool small = std::getenv("WF_BENCH_SMALL") != nullptr;
    const bool noChild = std::getenv("WF_BENCH_NO_CHILD") != nullptr;
    for (const Row& row : rows) {
        if (small && row.s > 500) continue;
        if (noChild && !row.inProcess) continue;
        Figures f = measure(tool, row.inProcess, row.s, row.c, row.l, row.journal);
        std::printf("| %s | %d / %d / %d%s | %d | %.2f | %.2f | %.0f | %.2f | %.2f | %.2f | %.1fx | %.1fx | %.0f |\n",
                    row.inProcess ? "in process" : "child process", row.s, row.c, row.l,
                    row.journal ? "" : ", no journal", f.steps, f.wallSeconds, f.runnerUs, f.preempted,
                    f.runnerCpuClockUs, f.loopUs, f.engineUs, f.runnerUs / f.engineUs, f.loopUs / f.engineUs,
                    f.journalBytes);
        std::fflush(stdout);
    }
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\nload average at end: %.2f\n", load[0]);
    std::printf("thread CPU clock read: %.2f us CPU; steady clock read: %.3f us\n", readCost(threadCpu) * 1e6,
                readCost(steadyNow) * 1e6);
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
    if (std::getenv("WF_BENCH_NO_SPAWN")) return 0;
    const double trueRaw = spawnMedianUs({"/bin/true"}, true);
    const double trueWrapped = spawnMedianUs({"/bin/true"}, false);
    const double fake = spawnMedianUs({tool, "--version"}, false);
    std::printf("\n| spawn (median of 300) | us per call | ratio to posix_spawn of /bin/true |\n|---|---|---|\n");
    std::printf("| posix_spawn + waitpid of /bin/true | %.0f | 1.00x |\n", trueRaw);
    std::printf("| core::runProcess of /bin/true (pipes, poll, pidfd) | %.0f | %.2fx |\n", trueWrapped, trueWrapped / trueRaw);
    std::printf("| core::runProcess of the fake zarno-tools --version | %.0f | %.2fx |\n", fake, fake / trueRaw);
    return 0;
}
