/*
 * Checks what a run leaves behind: its events, its RunResult, its journal file and the sanitised
 * blackboard. RunFixture holds a temporary directory, a runner over the fake tool and an `emit`
 * that collects events. Tests swap out as much of the run as they need: Run goes through the fake
 * tool, FnAgent replaces the decisions, and AgentFixture keeps the real AnalysisAgent but answers
 * node execution from ScriptRunner. Events and journal are read after the run has returned. Seed
 * writes, batch progress parsing, the Persister and the catalogue are tested directly, without a
 * run.
 */
#include "workflow/runner.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_write.h"
#include "workflow/agent.h"
#include "workflow/catalogue.h"
#include "workflow/test_fixture.h"
#include "workflow/values.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using plexa::Value;
using nlohmann::json;

// Turns a whole event into one JSON string so that tests compare it byte for byte. The expected
// strings list payload keys in alphabetical order, so a change of map order fails them too.
std::string encode(const RunEvent& e) {
    core::JsonWriter w;
    w.beginObject();
    w.member("topic", e.topic);
    w.key("payload");
    core::WriteMap(w, e.payload);
    w.endObject();
    return w.take();
}

// Parses every journal line under `dir`; a directory that was never created gives an empty list.
// Lines keep their order within a file, but directory_iterator promises no order between files, so
// checks on the last line need a directory with one journal.
std::vector<json> readJournal(const std::string& dir) {
    std::vector<json> lines;
    if (!std::filesystem::exists(dir)) return lines;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::string text = testsupport::readFile(f.path().string());
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            // Relies on each journal line ending in a newline.
            lines.push_back(json::parse(text.substr(pos, nl - pos)));
            pos = nl + 1;
        }
    }
    return lines;
}

// Runs node kinds through functions; records what it was asked.
class ScriptRunner final : public NodeRunner {
public:
    // Answers by node type. A type with no entry succeeds without writes, so a test names only the
    // kinds it cares about.
    std::map<std::string, std::function<core::Result<Writes>(const plexa::BlackboardReader&)>> fns;
    // Node types in call order; "analyze-entity" also carries the current entity, as in
    // "analyze-entity:s1".
    std::vector<std::string> asked;
    std::string entity, scope;
    core::Result<Writes> RunNode(const ContextPtr&, std::string_view type, const plexa::BlackboardReader& r) override {
        // Reads `entity` as last set, so the log also shows that the agent called SetCurrentEntity
        // before running the node.
        asked.push_back(std::string(type) + (type == "analyze-entity" ? ":" + entity : ""));
        auto it = fns.find(std::string(type));
        if (it == fns.end()) return Writes{};
        return it->second(r);
    }
    void SetCurrentEntity(std::string e) override { entity = std::move(e); }
    void SetCurrentScope(std::string s) override { scope = std::move(s); }
};

struct RunFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::vector<RunEvent> events;
    // Events arrive synchronously on the thread that calls Run, so a plain vector needs no lock.
    EventFunc emit = [this](const RunEvent& e) { events.push_back(e); };
    std::string journalDir() { return dir / "journal"; }
    Runner runner{testing::fakeTool(), ""};

    void SetUp() override {
        runner.persistDir = journalDir();
        // Switches off the default hook, which would fire the storage notification in the
        // background after a completed run.
        runner.onCompleted = nullptr;
    }
    std::vector<std::string> topics() {
        std::vector<std::string> t;
        for (const auto& e : events) t.push_back(e.topic);
        return t;
    }
};

// The parameter is the number of scenes, of characters and of locations in the project.
class FullAnalysis : public RunFixture, public ::testing::WithParamInterface<int> {};

TEST_P(FullAnalysis, RunsEndToEndOverTheTool) {
    const int n = GetParam();
    const std::string project = testing::makeProject(dir, n, n, n);
    const std::string log = dir / "calls.log";
    // The fake tool logs its command lines to this file, which is counted further down.
    runner.configureExecutor = [&](NodeExecutor& ex) { ex.tool.extraEnv["FAKE_ZT_LOG"] = log; };
    RunParams p;
    p.workflowId = "full-analysis";
    p.projectPath = project;
    p.trigger = "test";
    auto r = runner.Run(core::Context::background(), p, emit);
    ASSERT_EQ(r.status, "completed") << r.error;

    // Events in order, with exact payloads.
    std::vector<std::string> want;
    // Expected event for a move between nodes. `node` is where the step ended up: "invoked" names
    // the child's first node, "popped" the parent node that was returned to.
    auto progress = [&](std::string node, std::string status) {
        want.push_back(R"({"topic":"oru.analysis.progress","payload":{"nodeId":")" + node + R"(","status":")" + status +
                       R"(","trigger":"test","workflowId":"full-analysis"}})");
    };
    want.push_back(R"({"topic":"oru.analysis.started","payload":{"engine":"plexa","trigger":"test","workflowId":"full-analysis"}})");
    progress("ENSURE_INGESTED", "advanced");
    progress("COMPUTE_SCOPE", "advanced");
    progress("ANALYZE_SCENES", "advanced");
    const char* kinds[][3] = {{"scenes", "s", "ANALYZE_SCENES"}, {"characters", "c", "ANALYZE_CHARACTERS"},
                              {"locations", "l", "ANALYZE_LOCATIONS"}};
    // The parent node reached after batch k; the last batch leads on to the rules instead of
    // another batch.
    const char* next[] = {"ANALYZE_CHARACTERS", "ANALYZE_LOCATIONS", "DETERMINISTIC_RULES"};
    for (int k = 0; k < 3; ++k) {
        progress("LOAD_ENTITIES", "invoked");
        progress("PROCESS_BATCH", "advanced");
        // One event per entity, with its fields taken from the reason: "processed scenes 1/3: s1
        // (ok)" gives current 1, total 3, scope "scenes", entity "s1" and status "completed". The
        // nodeId is empty because the batch stays on its node. With n = 0 there are none.
        for (int i = 1; i <= n; ++i) {
            const std::string id = kinds[k][1] + std::to_string(i);
            want.push_back(std::string(R"({"topic":"oru.analysis.progress","payload":{"current":)") + std::to_string(i) +
                           R"(,"entity_id":")" + id + R"(","entity_status":"completed","nodeId":"","reason":"processed )" +
                           kinds[k][0] + " " + std::to_string(i) + "/" + std::to_string(n) + ": " + id +
                           R"x( (ok)","scope":")x" + kinds[k][0] + R"(","total":)" + std::to_string(n) +
                           R"(,"trigger":"test","workflowId":"full-analysis"})" + "}");
        }
        progress("BATCH_DONE", "advanced");
        progress(kinds[k][2], "popped");
        progress(next[k], "advanced");
    }
    progress("EMIT_SIGNALS", "advanced");
    progress("SUMMARIZE", "advanced");
    progress("DONE", "advanced");
    // For n = 3 that is 31 expected events plus the final one; for n = 0 it is 22 plus one. This
    // has to be an ASSERT because the loop below indexes `events` by the size of `want`.
    ASSERT_EQ(events.size(), want.size() + 1);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(encode(events[i]), want[i]) << "event " << i;
    // The last event is checked by field, since its payload carries the entire final blackboard.
    const RunEvent& done = events.back();
    EXPECT_EQ(done.topic, "oru.analysis.completed");
    EXPECT_EQ(*done.payload.at("exitCode").asInt(), 0);
    const core::Map& bb = *done.payload.at("blackboard").asMap();
    EXPECT_EQ(*bb.at("scenes_completed").asInt(), n);
    EXPECT_EQ(*bb.at("chars_completed").asInt(), n);
    EXPECT_EQ(*bb.at("locs_completed").asInt(), n);
    EXPECT_EQ(*bb.at("scene_count").asInt(), n);
    EXPECT_EQ(bb.at("detected_signals").typeName(), "signals");
    // The event and the returned result must show the same sanitised map.
    EXPECT_EQ(bb, *r.blackboard);

    // The tool ran once per entity, each on its own command line.
    auto c = testing::calls(log);
    // 13 calls for n = 3 and 4 for n = 0; the scope, rules and summary steps add none to the log.
    EXPECT_EQ(c.size(), 1u + 3u + 3u * n);  // validate, three loads, the analyses
    for (int i = 1; i <= n; ++i)
        EXPECT_NE(std::find(c.begin(), c.end(), "bot analyze-location --json --save --log-format json " + project + " l" + std::to_string(i)), c.end());

    // The journal: every entry once, return mappings included, then the marker.
    auto lines = readJournal(journalDir());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["key"], "_oru_terminal");
    EXPECT_EQ(lines.back()["value"], "completed");
    // The marker has no original timestamp; entries leave "originalTs" out when theirs is 0.
    EXPECT_FALSE(lines.back().contains("originalTs"));
    std::multiset<std::string> keys;
    std::set<std::string> seen;
    // Stops before the last line, which is the marker. `keys` counts writes per key, while `seen`
    // compares whole lines, so the same key may recur but the same entry may not be journaled
    // twice.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const json& l = lines[i];
        keys.insert(l["key"].get<std::string>());
        EXPECT_TRUE(seen.insert(l.dump()).second) << "repeated: " << l.dump();
        EXPECT_NE(l["key"], "project_path") << "the seed is not journaled";
    }
    // The scene batch and its parent use the same key name, hence two entries. A count of 1 below
    // means that just one write used that name.
    EXPECT_EQ(keys.count("scenes_completed"), 2u);  // the batch's own write and the return mapping
    EXPECT_EQ(keys.count("chars_completed"), 1u);
    EXPECT_EQ(keys.count("locs_failed"), 1u);
    // Written once per processed entity, so 9 times for n = 3 and not at all for empty batches,
    // whereas `entity_ids` is written by each of the three loads even when the list is empty.
    EXPECT_EQ(keys.count("batch_idx"), 3u * n);
    EXPECT_EQ(keys.count("entity_ids"), 3u);
    EXPECT_EQ(keys.count("summary_written"), 1u);

    // The summary counts what was analysed.
    auto summary = json::parse(testsupport::readFile(project + "/.zarno/analysis-summary.json"));
    EXPECT_EQ(summary["entitiesAnalyzed"], 3 * n);
    EXPECT_EQ(summary["entitiesFailed"], 0);
    EXPECT_EQ(summary["scopeSource"], "full-story");
}

// 0 covers batches with nothing to process, which must still invoke, advance and pop; 3 covers the
// entity loop.
INSTANTIATE_TEST_SUITE_P(Entities, FullAnalysis, ::testing::Values(0, 3));

TEST(RunParams, SeedWritesFollowTheFieldList) {
    auto seeded = [](const RunParams& p) {
        std::string out;
        // A flag is seeded only when set, so a bool value here can only be true; the other seeds
        // are texts.
        for (const auto& w : p.SeedWrites()) out += w.key + "=" + (w.value.asBool() ? "true" : *w.value.asString()) + " ";
        return out;
    };
    // The project path is seeded even when empty; the other members must be set first.
    EXPECT_EQ(seeded(RunParams{}), "project_path= ");
    RunParams p;
    p.projectPath = "/p";
    p.workflowId = "w";
    p.provider = "pr";
    p.model = "m";
    p.taskType = "t";
    p.force = true;
    p.trigger = "ipc";  // not seeded
    p.entityId = "e";
    p.scope = "s";
    p.voiceProfileId = "v";
    p.elementId = "el";
    p.sceneId = "sc";
    p.dialogueText = "d";
    // The order is that of kRunParamsFields, not of the assignments above. The four table read
    // flags were left false and so do not appear.
    EXPECT_EQ(seeded(p),
              "project_path=/p workflow_id=w provider=pr model=m task_type=t force=true entity_id=e batch_scope=s "
              "voice_profile_id=v element_id=el scene_id=sc audition_text=d ");
}

TEST_F(RunFixture, DeterministicAnalysisAppendsSignals) {
    const std::string project = testing::makeProject(dir, 2, 2, 1);
    RunParams p;
    p.workflowId = "deterministic-analysis";
    p.projectPath = project;
    auto r = runner.Run(core::Context::background(), p, emit);
    ASSERT_EQ(r.status, "completed") << r.error;
    EXPECT_EQ(topics(), (std::vector<std::string>{"oru.analysis.started", "oru.analysis.progress", "oru.analysis.progress",
                                                  "oru.analysis.progress", "oru.analysis.completed"}));
    const auto emitted = *r.blackboard->at("signals_emitted").asInt();
    EXPECT_GT(emitted, 0);
    const std::string signalsLog = testsupport::readFile(project + "/.zarno/signals.jsonl");
    // The signals log holds one line per signal, so its newlines must match the count on the
    // blackboard.
    EXPECT_EQ(std::count(signalsLog.begin(), signalsLog.end(), '\n'), emitted);
    // No trigger was given, so the events carry the default.
    EXPECT_EQ(events.front().payload.at("trigger"), Value("workflow"));
}

// Initialisation fails before any step, so only the started and failed events appear. The event
// adds "init workflow: " to the error in the result and has no workflowId. No journal directory
// exists afterwards, so this path writes no terminal marker either.
TEST_F(RunFixture, UnknownWorkflowFailsAtInit) {
    RunParams p;
    p.workflowId = "nope";
    auto r = runner.Run(core::Context::background(), p, emit);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "cannot initialize: workflow 'nope' is not registered");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(encode(events[1]), R"({"topic":"oru.analysis.failed","payload":{"error":"init workflow: cannot initialize: workflow 'nope' is not registered","trigger":"workflow"}})");
    EXPECT_FALSE(std::filesystem::exists(journalDir()));
}

// A context that is already cancelled still gives a final event and a terminal line in the
// journal, but nothing else is journaled because no step ran.
TEST_F(RunFixture, CancelledBeforeTheFirstStep) {
    auto ctx = core::Context::background()->withCancel();
    ctx->cancel();
    RunParams p;
    p.workflowId = "ingest";
    auto r = runner.Run(ctx, p, emit);
    EXPECT_EQ(r.status, "cancelled");
    EXPECT_EQ(encode(events.back()), R"({"topic":"oru.analysis.cancelled","payload":{"reason":"context cancelled","trigger":"workflow"}})");
    auto lines = readJournal(journalDir());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["value"], "cancelled");
    // The marker belongs to no node, so its source has empty ids and depth 0.
    EXPECT_EQ(lines[0]["source"], json::parse(R"({"workflowId":"","nodeId":"","stackDepth":0})"));
}

// A scripted agent over a one-node-at-a-time registry.
class FnAgent final : public plexa::DecisionAgent {
public:
    // Gets the step's context and the node to decide on. Its return value is wrapped as a success,
    // so a script reports failure through a "suspend" with a "fatal:" reason, not through an error
    // Result.
    std::function<plexa::Decision(const plexa::ContextPtr&, const plexa::DecisionContext&)> fn;
    core::Result<plexa::Decision> Resolve(const plexa::ContextPtr& ctx, const plexa::DecisionContext& dc) override {
        return fn(ctx, dc);
    }
};

// The edge comes last here but second in Decision, so that scripts can leave it out.
plexa::Decision decide(std::string type, std::vector<plexa::BlackboardWrite> writes = {}, std::string reason = {},
                       std::string edge = {}) {
    return plexa::Decision{std::move(type), std::move(edge), std::move(writes), std::move(reason)};
}

TEST_F(RunFixture, ValuesLeaveTheRunSanitised) {
    auto agent = std::make_shared<FnAgent>();
    agent->fn = [](const plexa::ContextPtr&, const plexa::DecisionContext& dc) {
        // All the values are written in one step at INGEST; the node after it just completes the
        // run.
        if (dc.node->id == "INGEST")
            return decide("advance",
                          {{"audio_data", Value::Bytes(std::string(1234, 'a'))},
                           {"tts_api_key", Value("sk-secret")},
                           {"profile", Value(core::Map{{"apiKey", Value("sk-2")}, {"voice", Value("v")}})},
                           {"clips", Value(core::List{Value::Bytes("xyz")})},
                           {"bad", Value(std::nan(""))},
                           {"good", Value(1.5)}},
                          "", "e-ingest-done");
        return decide("complete");
    };
    RunParams p;
    p.workflowId = "ingest";
    auto r = runner.RunWithAgent(core::Context::background(), p, agent, emit);
    ASSERT_EQ(r.status, "completed");
    const core::Map& bb = *r.blackboard;
    // A byte string is replaced by its length, so 1234 bytes become a short text. The same happens
    // inside lists, as `clips` shows.
    EXPECT_EQ(bb.at("audio_data"), Value("[1234 bytes]"));
    EXPECT_FALSE(bb.contains("tts_api_key"));
    // Credential keys are dropped at any depth tested here: `apiKey` goes while its neighbour
    // `voice` stays.
    EXPECT_EQ(bb.at("profile"), Value(core::Map{{"voice", Value("v")}}));
    EXPECT_EQ(bb.at("clips"), Value(core::List{Value("[3 bytes]")}));
    // NaN has no JSON form; the key stays, with null as its value.
    EXPECT_TRUE(bb.at("bad").isNull());
    EXPECT_EQ(bb.at("good"), Value(1.5));
    std::string all;
    for (const auto& l : readJournal(journalDir())) all += l.dump() + "\n";
    // Both secrets start with "sk-", so one search covers the top-level key and the nested one in
    // the journal.
    EXPECT_EQ(all.find("sk-"), std::string::npos) << all;
    EXPECT_NE(all.find("[1234 bytes]"), std::string::npos);
    EXPECT_NE(all.find("\"good\""), std::string::npos) << "one bad value drops nothing else";
}

// Parent node P invokes the child with no mappings, and the child fails at C. The failure must be
// reported from the scope where it happened, since nothing returns to the parent.
TEST_F(RunFixture, FailureInsideASubWorkflowShowsTheInnerValues) {
    auto reg = plexa::NewRegistry();
    reg->SetLogger([](std::string_view) {});
    plexa::Workflow child;
    child.id = "child";
    child.entry = "C";
    child.AddNode(plexa::Node{"C", "", {}, std::nullopt});
    plexa::Workflow parent;
    parent.id = "parent";
    parent.entry = "P";
    parent.AddNode(plexa::Node{"P", "", {}, plexa::InvocationSpec{"child", {}}});
    ASSERT_TRUE(reg->Register(child));
    ASSERT_TRUE(reg->Register(parent));
    runner.registry = reg;
    auto agent = std::make_shared<FnAgent>();
    agent->fn = [](const plexa::ContextPtr&, const plexa::DecisionContext&) {
        // The writes of a suspend are applied before the run ends. The "fatal:" prefix makes the
        // suspend a failure, and the text after it becomes the error.
        return decide("suspend", {{"x", Value("inner")}}, "fatal:child broke");
    };
    RunParams p;
    p.workflowId = "parent";
    p.projectPath = "outer";
    auto r = runner.RunWithAgent(core::Context::background(), p, agent, emit);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "child broke");
    // `x` exists only in the child's scope, so finding it shows that the map was read there and
    // not from the parent.
    EXPECT_EQ(r.blackboard->at("x"), Value("inner"));
    EXPECT_EQ(encode(events.back()), R"({"topic":"oru.analysis.failed","payload":{"error":"child broke","trigger":"workflow","workflowId":"parent"}})");
}

TEST_F(RunFixture, CancellationDuringAStepEndsCancelled) {
    auto ctx = core::Context::background()->withCancel();
    auto agent = std::make_shared<FnAgent>();
    agent->fn = [ctx](const plexa::ContextPtr& stepCtx, const plexa::DecisionContext&) {
        // Cancels the run from inside the step, so the step context, which is derived from the
        // run's, must already be done when the next line looks at it.
        ctx->cancel();
        EXPECT_TRUE(stepCtx->done()) << "the step context follows the run's";
        // On its own this decision would end the run as failed; the cancellation must win, because
        // a tool killed by it reports just such an error.
        return decide("suspend", {}, "fatal:error at INGEST: signal: killed");
    };
    RunParams p;
    p.workflowId = "ingest";
    auto r = runner.RunWithAgent(ctx, p, agent, emit);
    EXPECT_EQ(r.status, "cancelled");
    EXPECT_EQ(events.back().topic, "oru.analysis.cancelled");
}

TEST_F(RunFixture, StepLimit) {
    runner.maxSteps = 5;
    auto agent = std::make_shared<FnAgent>();
    int asked = 0;
    agent->fn = [&](const plexa::ContextPtr&, const plexa::DecisionContext&) {
        ++asked;
        // Without the "fatal:" prefix a suspend does not end the run: the agent is asked again on
        // the next step, until the limit stops it.
        return decide("suspend", {}, "waiting");
    };
    RunParams p;
    p.workflowId = "ingest";
    auto r = runner.RunWithAgent(core::Context::background(), p, agent, emit);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "max steps exceeded");
    // Each ask uses up one step, so a limit of 5 gives five asks and no sixth.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(encode(events.back()), R"({"topic":"oru.analysis.failed","payload":{"error":"max steps exceeded","trigger":"workflow"}})");
}

// Runs the real AnalysisAgent with node execution answered by `script`. The agent and the tests
// share that one object, so functions may be set or replaced after the agent has been built.
// `script` must stay declared before `agent`, which is constructed from it.
struct AgentFixture : RunFixture {
    std::shared_ptr<ScriptRunner> script = std::make_shared<ScriptRunner>();
    std::shared_ptr<AnalysisAgent> agent = std::make_shared<AnalysisAgent>(script);

    // `extra` understands only "entityId" and "scope"; other keys are ignored. Events of earlier
    // runs stay in `events` unless the test clears them.
    RunResult run(std::string workflowId, std::vector<std::pair<std::string, std::string>> extra = {}) {
        RunParams p;
        p.workflowId = std::move(workflowId);
        p.projectPath = "/p";
        for (auto& [k, v] : extra) {
            if (k == "entityId") p.entityId = v;
            if (k == "scope") p.scope = v;
        }
        return runner.RunWithAgent(core::Context::background(), p, agent, emit);
    }
    void entities(std::vector<std::string> ids) {
        // Captures the ids by value because the function outlives this call.
        script->fns["load-entities"] = [ids](const plexa::BlackboardReader&) -> core::Result<Writes> {
            core::List l;
            for (const auto& id : ids) l.emplace_back(id);
            return Writes{{"entity_ids", Value(l)}, {"entity_count", Value(static_cast<std::int64_t>(ids.size()))}};
        };
    }
    // Counts the per-entity events: those carry a "reason", which moves between nodes do not.
    int progressCount() {
        int n = 0;
        for (const auto& e : events)
            if (e.topic == "oru.analysis.progress" && e.payload.contains("reason")) ++n;
        return n;
    }
};

TEST_F(AgentFixture, BatchTakesOneEntityPerStep) {
    entities({"s1", "s2", "s3"});
    auto r = run("scene-batch");
    ASSERT_EQ(r.status, "completed") << r.error;
    EXPECT_EQ(progressCount(), 3);
    EXPECT_EQ(script->asked, (std::vector<std::string>{"load-entities", "analyze-entity:s1", "analyze-entity:s2",
                                                       "analyze-entity:s3"}));
    // The index ends at the number of entities, one past the last one processed.
    EXPECT_EQ(*r.blackboard->at("batch_idx").asInt(), 3);
    EXPECT_EQ(*r.blackboard->at("scenes_completed").asInt(), 3);
    EXPECT_EQ(*r.blackboard->at("scenes_failed").asInt(), 0);
    // The run was given no scope, so this value comes from the workflow itself.
    EXPECT_EQ(r.blackboard->at("batch_scope"), Value("scenes"));
}

TEST_F(AgentFixture, BatchFailures) {
    struct Case {
        const char* name;
        std::function<core::Result<Writes>(const std::string& entity)> analyse;
        std::string error;
        int analysed;
    };
    // An ordinary failure is counted and the batch goes on; the run fails only when every entity
    // failed, quoting the last error ("broken s3"). A configuration error such as a 401 stops the
    // batch where it occurs, so s3 is never tried.
    const Case cases[] = {
        {"all fail", [](const std::string& e) -> core::Result<Writes> { return core::fail("broken " + e); },
         "all 3 scenes entities failed: broken s3", 3},
        {"configuration error ends at once",
         [](const std::string& e) -> core::Result<Writes> {
             if (e == "s2") return core::fail("401 Unauthorized");
             return Writes{};
         },
         "configuration error at scenes 2/3: 401 Unauthorized", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        script->asked.clear();
        entities({"s1", "s2", "s3"});
        // Works because the agent sets the current entity before it runs the node.
        script->fns["analyze-entity"] = [&](const plexa::BlackboardReader&) { return c.analyse(script->entity); };
        auto r = run("scene-batch");
        EXPECT_EQ(r.status, "failed");
        EXPECT_EQ(r.error, c.error);
        // The one load plus the analyses: 4 calls in the first case, 3 in the second.
        EXPECT_EQ(script->asked.size(), 1u + c.analysed);
    }
    // An empty batch advances at once with both counters 0.
    events.clear();
    // No failures out of no entities must not count as "all failed".
    entities({});
    auto r = run("scene-batch");
    ASSERT_EQ(r.status, "completed");
    EXPECT_EQ(*r.blackboard->at("scenes_completed").asInt(), 0);
    EXPECT_EQ(*r.blackboard->at("scenes_failed").asInt(), 0);
}

TEST_F(AgentFixture, EntityLoadingIsNotRetriedForever) {
    int loads = 0;
    script->fns["load-entities"] = [&](const plexa::BlackboardReader&) -> core::Result<Writes> {
        ++loads;
        return core::fail("no parser");
    };
    auto r = run("character-batch");
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "error at LOAD_ENTITIES: no parser");
    // A failed load is tried again up to this bound, and then the load's own error ends the run.
    EXPECT_EQ(loads, AnalysisAgent::kMaxLoadFailures);
}

// Unlike a batch in which everything fails, a single analysis records its failure as data: the
// counter and `error` are set, and the run still completes.
TEST_F(AgentFixture, SingleEntityFailureStillAdvances) {
    script->fns["analyze-entity"] = [](const plexa::BlackboardReader&) -> core::Result<Writes> { return core::fail("nope"); };
    auto r = run("single-character", {{"entityId", "c7"}});
    ASSERT_EQ(r.status, "completed");
    EXPECT_EQ(*r.blackboard->at("characters_failed").asInt(), 1);
    EXPECT_EQ(r.blackboard->at("error"), Value("nope"));
    EXPECT_EQ(script->entity, "c7");
    EXPECT_EQ(script->scope, "characters") << "the node's scope when the run has none";
}

// Empty batches and kinds that succeed by default carry the run to the review node, where a plain
// run has nobody to answer and must fail instead of waiting.
TEST_F(AgentFixture, ReviewInAPlainRunFails) {
    entities({});
    script->fns["compute-scope"] = [](const plexa::BlackboardReader&) -> core::Result<Writes> { return Writes{}; };
    auto r = run("interactive-analysis");
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "review required at REVIEW_SCENES");
}

TEST_F(AgentFixture, MediaKindsRunAndFailLoudly) {
    script->fns["load-narrator"] = [](const plexa::BlackboardReader&) -> core::Result<Writes> {
        return core::fail("node \"load-narrator\" execution failed: media node kind not implemented in this build");
    };
    auto r = run("generate-action-audio");
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "error at LOAD_NARRATOR: node \"load-narrator\" execution failed: media node kind not implemented in this build");
    script->fns["generate-image"] = [](const plexa::BlackboardReader&) -> core::Result<Writes> { return core::fail("no key"); };
    r = run("generate-artwork");
    // Image generation words its error differently from the "error at <node>" form above, while
    // `error` on the blackboard keeps the bare text.
    EXPECT_EQ(r.error, "image generation failed: no key");
    EXPECT_EQ(r.blackboard->at("error"), Value("no key"));
}

TEST(BatchProgress, Lines) {
    struct Case {
        const char* reason;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The status is the last parenthesised word, so an entity id may contain parentheses itself:
    // "s (2) (error)" gives "s (2)" and "failed". Other words than ok and error pass through
    // unchanged. A missing status, another first word or misplaced parentheses give nothing.
    const Case cases[] = {
        {"processed scenes 1/3: s1 (ok)", std::pair<std::string, std::string>{"s1", "completed"}},
        {"processed scenes 2/3: s (2) (error)", std::pair<std::string, std::string>{"s (2)", "failed"}},
        {"processed scenes 3/3: s3 (skipped)", std::pair<std::string, std::string>{"s3", "skipped"}},
        {"processed scenes 1/3: s1", std::nullopt},
        {"handled scenes 1/3: s1 (ok)", std::nullopt},
        {"processed ) odd ( : x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = extractBatchProgress(c.reason);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reason;
        if (got) {
            EXPECT_EQ(got->entityId, c.want->first);
            EXPECT_EQ(got->status, c.want->second);
        }
    }
}

TEST(Persister, JournalFilesAreNeverShared) {
    testsupport::TempDir dir;
    // Two journals over the same directory with the same id, as two runs started in the same
    // millisecond would have.
    Persister a(dir.path()), b(dir.path());
    plexa::BlackboardEntry e{"k", Value(1), {"w", "n", 0}, 5};
    ASSERT_TRUE(a.Persist("run-1", {e}));
    ASSERT_TRUE(b.Persist("run-1", {e}));
    ASSERT_TRUE(a.Persist("run-1", {e}));
    EXPECT_EQ(a.SessionFilePath("run-1"), dir / "run-1.ndjson");
    // `b` finds run-1.ndjson taken and moves to the next free name.
    EXPECT_EQ(b.SessionFilePath("run-1"), dir / "run-1-1.ndjson");
    auto text = testsupport::readFile(dir / "run-1.ndjson");
    // Both lines are from `a`: its second call appends to the file it already holds, and the line
    // from `b` went elsewhere.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    auto line = json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(line["originalTs"], 5);
    EXPECT_EQ(line["source"]["workflowId"], "w");
    // Credentials never reach the file; nothing at all for an empty list.
    ASSERT_TRUE(a.Persist("run-2", {plexa::BlackboardEntry{"image_api_key", Value("k"), {}, 1}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "run-2.ndjson"));
}

// The journal's lines are written without the generic writer; they must be the
// bytes the generic writer gives for the same entry, for every kind of value.
TEST(Persister, LinesAreTheGenericWritersBytes) {
    // Builds the expected line with the generic writer. The time is passed in because it comes
    // from the clock and has to be read back from the output.
    auto reference = [](const std::string& ts, const plexa::BlackboardEntry& e) {
        core::JsonWriter w;
        w.beginObject();
        w.member("ts", ts);
        w.member("key", e.key);
        w.key("value");
        WriteSanitized(w, e.value);
        w.key("source");
        plexa::WriteSource(w, e.source);
        if (e.timestamp != 0) {
            w.key("originalTs");
            w.integer(e.timestamp);
        }
        w.endObject();
        return w.take() + "\n";
    };
    const plexa::BlackboardSource src{"full-analysis", "PROCESS_BATCH", 1};
    // Ids that need escaping, and a negative depth.
    const plexa::BlackboardSource odd{"w\"<&>", "n\\\n\x01", -3};
    // Covers number limits, non-finite values, escapes, invalid UTF-8, literals and nesting. The
    // order matters too: runs of equal sources use the cached source text and each change must
    // refresh it. Near the end a dropped credential with another source sits between two `src`
    // entries, and must not leave its source on the line after it.
    const std::vector<plexa::BlackboardEntry> entries = {
        {"batch_idx", Value(7), src, 1700000000123},
        {"neg", Value(std::int64_t{-9223372036854775807 - 1}), src, 1},
        {"big", Value(std::uint64_t{18446744073709551615u}), src, 1},
        {"ratio", Value(0.1), src, 1},
        {"huge", Value(1e21), src, 1},
        {"tiny", Value(1e-7), src, 1},
        {"nan", Value(std::nan("")), src, 1},
        {"inf", Value(-INFINITY), odd, 1},
        {"flag", Value(true), odd, 1},
        {"off", Value(false), odd, 0},
        {"none", Value(), odd, 0},
        {"text", Value("a\"b\\c<d>&e\u2028\t\x1f"), src, 2},
        {"bad utf8", Value(std::string("x\xff\xc3")), src, 2},
        {"tts_api_key", Value("secret"), src, 2},
        {"literal", Value::NumberLiteral("2.50"), src, 2},
        {"not a number", Value::NumberLiteral("abc"), src, 2},
        {"audio_data", Value::Bytes(std::string(1234, 'a')), src, 2},
        {"ids", Value(core::List{Value("s1"), Value::Bytes("xy"), Value(1.5)}), src, 2},
        {"profile", Value(core::Map{{"apiKey", Value("k")}, {"name", Value("n")}, {"x", Value(INFINITY)}}), src, 2},
        {"scope", ScopeValue(story::Scope{"scene", {"s1", "s2"}}), src, 2},
        {"image_api_key", Value("secret"), odd, 2},
        {"after", Value("last"), src, 3},
    };
    // Encode only appends to `out`, so the directory is never touched.
    Persister p("unused");
    std::string out;
    p.Encode(entries, out);
    p.Encode({entries.front()}, out);  // the source and the ts are reused, not stale
    // One "ts" per call (the two calls may fall in different seconds).
    auto tsAt = [&](std::size_t pos) { return out.substr(pos + 7, out.find('"', pos + 7) - pos - 7); };
    ASSERT_TRUE(out.starts_with("{\"ts\":\""));
    std::string want;
    for (const auto& e : entries)
        if (!IsCredentialKey(e.key)) want += reference(tsAt(0), e);
    // The last line comes from the second call, so its own time is used.
    want += reference(tsAt(out.rfind("{\"ts\":")), entries.front());
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(Catalogue, SixteenValidWorkflows) {
    auto all = CatalogueWorkflows();
    ASSERT_EQ(all.size(), 16u);
    auto reg = plexa::NewRegistry();
    std::vector<std::string> warnings;
    // Collects what the registry logs, since a workflow can register successfully and still draw a
    // warning.
    reg->SetLogger([&](std::string_view l) { warnings.emplace_back(l); });
    for (auto& w : all) {
        auto ok = reg->Register(w);
        EXPECT_TRUE(ok) << w.id << ": " << (ok ? "" : ok.error().message);
    }
    // front() is safe on an empty list here, because gtest evaluates the message only when the
    // check fails.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    auto cat = NewCatalogueRegistry();
    for (auto& w : CatalogueWorkflows()) {
        // The registry is already filled with the catalogue, so every id must be refused as a
        // duplicate.
        auto again = cat->Register(w);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, plexa::kDuplicateWorkflowId);
    }
    // Pins the edge counts; adding or removing an edge in these workflows means updating them
    // here.
    EXPECT_EQ(cat->Get("full-analysis")->edges.size(), 12u);
    EXPECT_EQ(cat->Get("interactive-analysis")->edges.size(), 13u);
}

// A client starts every catalogue workflow by name except the two the daemon
// runs through its own methods; names outside the catalogue are refused.
TEST(Catalogue, WorkflowsStartableByName) {
    // Names must match exactly: other capitals, a leading space or an empty name are refused.
    const std::pair<std::string_view, bool> cases[] = {
        {"full-analysis", true},        {"interactive-analysis", true},    {"scene-batch", true},
        {"character-batch", true},      {"location-batch", true},          {"single-scene", true},
        {"single-character", true},     {"single-location", true},         {"generate-artwork", true},
        {"generate-audition", true},    {"generate-table-read", true},     {"generate-scene-audio", true},
        {"generate-dialogue-audio", true}, {"generate-action-audio", true}, {"deterministic-analysis", false},
        {"ingest", false},              {"", false},                       {"Full-Analysis", false},
        {" full-analysis", false},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(StartableByName(id), want) << id;
    // The table has 14 startable names and 2 refused ones from the catalogue. A new workflow
    // breaks this count until someone decides which group it belongs to.
    EXPECT_EQ(CatalogueWorkflows().size(), 16u);
}

}  // namespace
}  // namespace workflow
