/*
 * Drives the workflow engine step by step with a scripted decision agent and checks the step
 * result, engine status, blackboard contents and emitted events. A fixture subscribes to the event
 * types before each test body runs, so what Init and Step emit is captured both as structs and as
 * JSON text. The usual order is to register workflows, call Init, give the agent its function,
 * then step. Tests about a single transition clear the captured events after Init, because Init
 * already emits events of its own. Suspensions come back as successful results, while misuse such
 * as stepping an idle engine comes back as an error.
 */
#include "plexa/engine.h"

#include <gtest/gtest.h>

#include "core/json_write.h"

namespace plexa {
namespace {

// The last field holds the suspension reason, so it stays empty here.
Decision advance(std::string edge, std::vector<BlackboardWrite> writes = {}) {
    return Decision{std::string(kDecisionAdvance), std::move(edge), std::move(writes), ""};
}
// The edge id stays empty because a suspension does not leave the current node.
Decision suspend(std::string reason, std::vector<BlackboardWrite> writes = {}) {
    return Decision{std::string(kDecisionSuspend), "", std::move(writes), std::move(reason)};
}
Decision complete(std::vector<BlackboardWrite> writes = {}) {
    return Decision{std::string(kDecisionComplete), "", std::move(writes), ""};
}

// Answers from a function of the decision context and records where it was asked.
class ScriptAgent : public DecisionAgent {
public:
    // Must be set before a step that reaches the agent, since calling an empty std::function
    // throws. It survives Init, so a test that starts a new run replaces it when it needs other
    // answers.
    std::function<core::Result<Decision>(const DecisionContext&)> fn;
    // Filled before fn runs, so a call that throws is recorded too. An empty list therefore shows
    // that the engine never consulted the agent.
    std::vector<std::string> asked;  // "workflow/node"
    core::Result<Decision> Resolve(const ContextPtr&, const DecisionContext& dc) override {
        asked.push_back(dc.workflow->id + "/" + dc.node->id);
        return fn(dc);
    }
};

// Leaves the description and spec empty. Passing an InvocationSpec turns the node into one that
// runs a sub-workflow.
Node node(std::string id, std::optional<InvocationSpec> invokes = std::nullopt) {
    return Node{std::move(id), "", {}, std::move(invokes)};
}

// Members are initialised in declaration order, so reg and agent must stay above engine, which is
// built from them. googletest creates a new fixture for each test, so registered workflows do not
// carry over between tests.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<Registry> reg = NewRegistry();
    std::shared_ptr<ScriptAgent> agent = std::make_shared<ScriptAgent>();
    std::unique_ptr<Engine> engine = NewEngine(reg, agent);
    ContextPtr ctx = core::Context::background();
    std::vector<std::string> events;  // the events in text form
    // The same events, unedited and at the same indexes, for checks on fields that the text form
    // blanks or omits, such as the session id.
    std::vector<Event> raw;

    void SetUp() override {
        // Silences the registry's warnings about sub-workflows that are not registered yet; the
        // default logger would print them to standard error.
        reg->SetLogger([](std::string_view) {});
        // Handlers are attached per event type, so a type left out of this list would be missing
        // from the exact comparisons below without any failure here.
        for (auto t : {EventType::NodeEnter, EventType::NodeExit, EventType::EdgeTraverse, EventType::BlackboardWrite,
                       EventType::WorkflowPush, EventType::WorkflowPop, EventType::EngineSuspend,
                       EventType::EngineComplete, EventType::EngineError}) {
            engine->On(t, [this](Event e) {
                // Copied before the edits below, so raw keeps the real session id and timestamps.
                raw.push_back(e);
                core::JsonWriter w;
                // The session id changes with each Init and the timestamps follow the clock.
                // Blanking both lets tests compare whole JSON strings.
                e.sessionId.clear();
                for (auto& en : e.entries) en.timestamp = 0;
                WriteEvent(w, e);
                events.push_back(w.take());
            });
        }
    }

    // A -> B (guarded by "go" == true, edge "ab"), A -> C (edge "ac"); B and C terminal.
    void registerLinear() {
        Workflow w;
        w.id = "flow";
        w.entry = "A";
        w.AddNode(node("A")).AddNode(node("B")).AddNode(node("C"));
        // With "go" unset this guard is false and only "ac" is valid at A; with "go" true both
        // edges are.
        w.AddEdge({"ab", "A", "B", "NEXT", MakeGuard(kGuardEquals, "go", Value(true))});
        w.AddEdge({"ac", "A", "C", "NEXT", nullptr});
        // A failing ASSERT returns from this helper only, so the calling test would carry on
        // without the workflow.
        ASSERT_TRUE(reg->Register(w));

        // A -> B only while "go" is true.
        Workflow g;
        // Here A has no unguarded way out. With "go" unset it has no valid edge, yet it is still
        // not a terminal node.
        g.id = "guarded";
        g.entry = "A";
        g.AddNode(node("A")).AddNode(node("B"));
        g.AddEdge({"ab", "A", "B", "NEXT", MakeGuard(kGuardEquals, "go", Value(true))});
        ASSERT_TRUE(reg->Register(g));
    }

    // Both lists are cleared together so that an index means the same event in each.
    void clearEvents() {
        events.clear();
        raw.clear();
    }

    // For steps expected to return a result, suspensions included. On an error it records a test
    // failure and hands back a default StepResult, so the caller never dereferences an empty
    // result.
    StepResult step() {
        auto r = engine->Step(ctx);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : StepResult{};
    }
};

// Takes one engine through idle, running, completed and running again.
TEST_F(EngineFixture, StateMachineErrorsNameTheStatus) {
    registerLinear();
    auto idle = engine->Step(ctx);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().message(), "step() called in invalid state: 'idle'");
    EXPECT_TRUE(idle.error().is(kEngineError));

    // A failed Init must leave nothing half set up: the engine stays idle and has no current
    // scope, while Blackboard() still returns an empty board that can be read.
    auto missing = engine->Init("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot initialize: workflow 'nope' is not registered");
    EXPECT_EQ(engine->status(), EngineStatus::Idle);
    EXPECT_EQ(engine->CurrentBlackboard(), nullptr);
    EXPECT_TRUE(engine->Blackboard()->Entries().empty());

    // C has no outgoing edges, so completing there is allowed. The first step moves from A to C
    // and the second ends the run.
    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        return dc.node->id == "A" ? advance("ac") : complete();
    };
    auto first = engine->Init("flow");
    ASSERT_TRUE(first);
    EXPECT_EQ(step().status, StepStatus::Advanced);
    EXPECT_EQ(step().status, StepStatus::Completed);
    auto done = engine->Step(ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "step() called in invalid state: 'completed'");

    // A completed engine accepts another Init, which yields a different id and returns to the
    // entry node.
    auto second = engine->Init("flow");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(engine->status(), EngineStatus::Running);
    EXPECT_EQ(engine->currentNodeId(), "A");
    EXPECT_TRUE(engine->Blackboard()->Entries().empty()) << "Init starts afresh";
}

TEST_F(EngineFixture, InitSeedsBeforeEnteringAndUsesAUuidV4) {
    registerLinear();
    auto id = engine->Init("flow", InitOptions{{{"project_path", "/p"}, {"force", true}}});
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // The 36 characters are 32 hex digits and four hyphens. Index 14 holds the version digit.
    // Index 19 holds the variant, whose top two bits are 1 and 0, which leaves 8, 9, a or b.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*id)[i], '-');
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef-"), std::string::npos);

    // Both seeds travel in one write event, in the order given, with "__init__" as their source
    // node because no real node has been entered yet.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"blackboard:write","workflowId":"flow","entries":[)"
                          R"({"key":"project_path","value":"/p","source":{"workflowId":"flow","nodeId":"__init__","stackDepth":0},"timestamp":0},)"
                          R"({"key":"force","value":true,"source":{"workflowId":"flow","nodeId":"__init__","stackDepth":0},"timestamp":0}]})",
                          R"({"type":"node:enter","workflowId":"flow","nodeId":"A"})"}));
    // Events raised while Init was still running already carry the id it later returns.
    for (const auto& e : raw) EXPECT_EQ(e.sessionId, *id);
}

// The write comes after the edge is traversed but before B is entered, and its source is still A,
// the node whose decision produced it.
TEST_F(EngineFixture, AdvanceEmitsExitTraverseWriteEnterInOrder) {
    registerLinear();
    ASSERT_TRUE(engine->Init("flow", InitOptions{{{"go", true}}}));
    clearEvents();
    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        // "go" is true, so the guarded "ab" passes alongside the unguarded "ac".
        EXPECT_EQ(dc.validEdges.size(), 2u);
        return advance("ab", {{"out", 1}});
    };
    auto r = step();
    EXPECT_EQ(r.status, StepStatus::Advanced);
    EXPECT_EQ(r.node->id, "B");
    // Stays null for a move within one workflow; the push and pop tests below expect it to be
    // filled.
    EXPECT_EQ(r.workflow, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"node:exit","workflowId":"flow","nodeId":"A"})",
                          R"({"type":"edge:traverse","workflowId":"flow","edgeId":"ab"})",
                          R"({"type":"blackboard:write","workflowId":"flow","entries":[)"
                          R"({"key":"out","value":1,"source":{"workflowId":"flow","nodeId":"A","stackDepth":0},"timestamp":0}]})",
                          R"({"type":"node:enter","workflowId":"flow","nodeId":"B"})"}));
}

// One row of the suspension table. The reason is what the step result reports; the event is the
// exact text of the last event, which may carry a more specific detail, as "tool crashed" does
// beside "decision agent error".
struct SuspendCase {
    std::string name;
    std::string workflow;
    std::function<core::Result<Decision>(const DecisionContext&)> decide;
    std::string reason;
    std::string event;
};

TEST_F(EngineFixture, EverySuspensionKeepsTheNodeAndReportsItsReason) {
    registerLinear();
    // The first row's event text needs the j delimiter because it contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    const std::vector<SuspendCase> cases = {
        {"agent suspends, writes kept", "flow", [](auto&) { return suspend("processed scenes: s1 (ok)", {{"w", 1}}); },
         "processed scenes: s1 (ok)",
         R"j({"type":"engine:suspend","nodeId":"A","reason":"processed scenes: s1 (ok)"})j"},
        {"agent error", "flow", [](auto&) -> core::Result<Decision> { return core::fail("tool crashed"); },
         "decision agent error", R"({"type":"engine:error","nodeId":"A","reason":"tool crashed"})"},
        {"agent throws", "flow", [](auto&) -> core::Result<Decision> { throw std::runtime_error("boom"); },
         "decision agent error", R"({"type":"engine:error","nodeId":"A","reason":"boom"})"},
        {"edge whose guard is false", "flow", [](auto&) { return advance("ab", {{"w", 1}}); }, "invalid edge selection",
         R"({"type":"engine:error","nodeId":"A","reason":"invalid edge 'ab'"})"},
        {"unknown edge", "flow", [](auto&) { return advance("zz"); }, "invalid edge selection",
         R"({"type":"engine:error","nodeId":"A","reason":"invalid edge 'zz'"})"},
        {"complete where the only edge's guard is false", "guarded", [](auto&) { return complete({{"w", 1}}); },
         "complete at non-terminal node",
         R"({"type":"engine:error","nodeId":"A","reason":"complete at non-terminal node"})"},
    };
    for (const auto& c : cases) {
        // A new run for each row, so that status and writes from one row cannot affect the next.
        // It also shows that Init is accepted while the engine is suspended.
        ASSERT_TRUE(engine->Init(c.workflow));
        clearEvents();
        agent->fn = c.decide;
        auto r = step();
        EXPECT_EQ(r.status, StepStatus::Suspended) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.node, nullptr) << c.name;
        EXPECT_EQ(engine->status(), EngineStatus::Suspended) << c.name;
        EXPECT_EQ(engine->currentNodeId(), "A") << c.name;
        ASSERT_FALSE(events.empty()) << c.name;
        // Only the last event is compared, so a row says nothing about events raised before it.
        EXPECT_EQ(events.back(), c.event) << c.name;
        // Three rows offer "w": the suspension, the edge with a false guard and the early
        // completion. The last two are rejected, which shows that a decision is checked before its
        // writes are applied.
        const bool applied = engine->Blackboard()->Has("w");
        EXPECT_EQ(applied, c.reason == "processed scenes: s1 (ok)") << c.name << ": only a suspend applies writes";
    }

    // The step after a suspension runs again and re-resolves the same node.
    ASSERT_TRUE(engine->Init("flow"));
    agent->fn = [](auto&) { return suspend("wait"); };
    step();
    // Drops the call made for the suspending step, so the list below shows only who was asked on
    // the retry.
    agent->asked.clear();
    agent->fn = [](auto&) { return advance("ac"); };
    EXPECT_EQ(step().status, StepStatus::Advanced);
    EXPECT_EQ(agent->asked, (std::vector<std::string>{"flow/A"}));
}

// Registration does not look at guard types, so the unusable guard surfaces only when a step
// evaluates it. That happens before the agent is asked, and the step suspends instead of treating
// the edge as closed.
TEST_F(EngineFixture, GuardErrorSuspends) {
    Workflow w;
    w.id = "g";
    w.entry = "A";
    w.AddNode(node("A")).AddNode(node("B"));
    w.AddEdge({"ab", "A", "B", "NEXT", MakeGuard("Exists", "k")});
    ASSERT_TRUE(reg->Register(w));
    ASSERT_TRUE(engine->Init("g"));
    clearEvents();
    agent->fn = [](auto&) { return advance("ab"); };
    auto r = step();
    EXPECT_EQ(r.status, StepStatus::Suspended);
    EXPECT_EQ(r.reason, "guard evaluation error");
    // The event names the unknown type, while the step result carries only the general reason.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"type":"engine:error","nodeId":"A","reason":"unknown guard type: Exists"})"}));
    EXPECT_TRUE(agent->asked.empty());
}

// A decision type outside the three known ones ends the run like a completion, and its writes are
// kept.
TEST_F(EngineFixture, UnknownDecisionTypeCompletes) {
    registerLinear();
    ASSERT_TRUE(engine->Init("flow"));
    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        if (dc.node->id == "A") return advance("ac");
        return Decision{"finish", "", {{"final", "yes"}}, ""};
    };
    // Moves from A to C, so that the events checked below belong to the final step alone.
    step();
    clearEvents();
    auto r = step();
    EXPECT_EQ(r.status, StepStatus::Completed);
    EXPECT_EQ(engine->status(), EngineStatus::Completed);
    EXPECT_EQ(*BBString(*engine->Blackboard(), "final"), "yes");
    // Exactly two events with completion last, so any extra event in the final step fails the
    // test.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], R"({"type":"engine:complete","workflowId":"flow"})");
}

// Registration succeeds because an unknown sub-workflow is only logged. Stepping twice shows that
// the suspension repeats and does not turn into an error or a completion, even though "call" has
// no outgoing edges.
TEST_F(EngineFixture, MissingSubWorkflowSuspendsEveryStepWithoutTheAgent) {
    Workflow w;
    w.id = "parent";
    w.entry = "call";
    w.AddNode(node("call", InvocationSpec{"ghost", {}}));
    ASSERT_TRUE(reg->Register(w));
    ASSERT_TRUE(engine->Init("parent"));
    clearEvents();
    for (int i = 0; i < 2; ++i) {
        auto r = step();
        EXPECT_EQ(r.status, StepStatus::Suspended);
        EXPECT_EQ(r.reason, "sub-workflow 'ghost' not found");
    }
    EXPECT_TRUE(agent->asked.empty());
    // Parentheses pick the count constructor, giving two equal strings, one for each step.
    EXPECT_EQ(events, std::vector<std::string>(
                          2, R"({"type":"engine:error","nodeId":"call","reason":"sub-workflow 'ghost' not found"})"));
}

// parent: call (invokes child, returns "result" <- "out" and "missing" <- "nope") -> done
// child:  c1 -> c2
TEST_F(EngineFixture, SubWorkflowPushAndPopCarryScopesAndReturnValues) {
    Workflow parent;
    parent.id = "parent";
    parent.entry = "call";
    // The mappings cover three cases: "out" is written by the child, "nope" by nobody, and
    // "shared" exists in both scopes, so "echo" reveals which of its values is returned.
    parent.AddNode(node("call", InvocationSpec{"child", {{"result", "out"}, {"missing", "nope"}, {"echo", "shared"}}}));
    parent.AddNode(node("done"));
    parent.AddEdge({"next", "call", "done", "NEXT", nullptr});
    Workflow child;
    child.id = "child";
    child.entry = "c1";
    child.AddNode(node("c1")).AddNode(node("c2"));
    // The child has not written "shared" when this guard runs, so it passes only if the lookup
    // falls through to the parent's scope.
    child.AddEdge({"c", "c1", "c2", "NEXT", MakeGuard(kGuardEquals, "shared", Value("parent"))});
    ASSERT_TRUE(reg->Register(parent));  // registered before its child: only a warning
    ASSERT_TRUE(reg->Register(child));

    ASSERT_TRUE(engine->Init("parent", InitOptions{{{"shared", "parent"}, {"seed", 1}}}));
    // The parent's two seed entries, kept for comparison after the pop.
    const auto before = engine->CurrentBlackboard()->Entries();

    clearEvents();
    // Init has only entered "call"; this step performs the invocation.
    auto pushed = step();
    EXPECT_EQ(pushed.status, StepStatus::Invoked);
    EXPECT_EQ(pushed.node->id, "c1");
    EXPECT_EQ(pushed.workflow->id, "child");
    EXPECT_TRUE(agent->asked.empty());
    // There is no exit event for "call", because the parent stays on that node while the child
    // runs.
    EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"workflow:push","workflowId":"child"})",
                                                R"({"type":"node:enter","workflowId":"child","nodeId":"c1"})"}));

    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        // The stack lists waiting callers and not the running workflow, so one level of nesting
        // gives a size of 1.
        EXPECT_EQ(dc.stack.size(), 1u);
        EXPECT_EQ(dc.stack[0].workflowId, "parent");
        EXPECT_EQ(dc.stack[0].currentNodeId, "call");
        if (dc.node->id == "c1") {
            // The parent's value passes the guard, then the child shadows it.
            EXPECT_EQ(dc.validEdges.size(), 1u);
            EXPECT_EQ(*BBInt(*dc.blackboard, "seed"), 1);
            return advance("c", {{"shared", "child"}});
        }
        EXPECT_EQ(*BBString(*dc.blackboard, "shared"), "child");
        return complete({{"out", 42}});
    };
    EXPECT_EQ(step().status, StepStatus::Advanced);
    // Only the child's own write is in its scope. The parent's "seed" is readable from here but is
    // not copied in. Depth 1 reflects the one waiting caller.
    EXPECT_TRUE(engine->CurrentBlackboard()->Entries().size() == 1u);
    EXPECT_EQ(engine->CurrentBlackboard()->Entries()[0].source.stackDepth, 1);

    clearEvents();
    auto popped = step();
    // A pop returns to the invoking node and does not move past it; choosing the outgoing edge is
    // left to a later step.
    EXPECT_EQ(popped.status, StepStatus::Popped);
    EXPECT_EQ(popped.node->id, "call");
    EXPECT_EQ(popped.workflow->id, "parent");
    EXPECT_TRUE(engine->stack().empty());
    // The child's final write, one write for each mapping found, the pop and the re-entry make
    // five. "missing" adds no event because the child had no "nope".
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(raw[0].workflowId, "child") << "the child's final write";
    EXPECT_EQ(raw[1].type, EventType::BlackboardWrite);
    EXPECT_EQ(raw[1].workflowId, "parent");
    EXPECT_EQ(raw[2].entries.at(0).key, "echo");
    EXPECT_EQ(events[3], R"({"type":"workflow:pop","workflowId":"parent"})");
    EXPECT_EQ(events[4], R"({"type":"node:enter","workflowId":"parent","nodeId":"call"})");

    // The parent holds its pre-invocation entries plus one entry per mapping found.
    auto after = engine->CurrentBlackboard()->Entries();
    ASSERT_EQ(after.size(), before.size() + 2);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i].key, before[i].key);
    EXPECT_EQ(after[2].key, "result");
    EXPECT_EQ(*after[2].value.asInt(), 42);
    EXPECT_EQ(after[3].key, "echo");
    EXPECT_EQ(*after[3].value.asString(), "child");
    // Returned values are recorded as written by the invoking node at the parent's depth, not by
    // the child node that produced them.
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(after[i].source.workflowId, "parent");
        EXPECT_EQ(after[i].source.nodeId, "call");
        EXPECT_EQ(after[i].source.stackDepth, 0);
    }
    EXPECT_EQ(*BBString(*engine->Blackboard(), "shared"), "parent") << "the child's shadowing stays in the child";

    // The invoking node is now resolved by the agent rather than invoked again.
    agent->asked.clear();
    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        return dc.node->id == "call" ? advance("next") : complete();
    };
    // If the engine forgot that the call had returned, this step would push the child again and
    // the parent would never get past it.
    EXPECT_EQ(step().status, StepStatus::Advanced);
    EXPECT_EQ(step().status, StepStatus::Completed);
    EXPECT_EQ(agent->asked, (std::vector<std::string>{"parent/call", "parent/done"}));
}

TEST_F(EngineFixture, FaultyAgentsAndHandlersNeverHalfApplyAStep) {
    registerLinear();
    // A handler that throws on every event does not stop the transition.
    engine->On(EventType::NodeExit, [](Event) { throw 7; });
    engine->On(EventType::BlackboardWrite, [](Event) { throw std::runtime_error("handler"); });

    // The detail is the text expected in the error event; the step's own reason is the same for
    // both rows.
    struct Case {
        const char* name;
        std::function<core::Result<Decision>(const DecisionContext&)> fn;
        const char* detail;
    };
    const Case cases[] = {
        {"non-standard exception", [](const DecisionContext&) -> core::Result<Decision> { throw 42; },
         "decision agent threw a non-standard exception"},
        {"standard exception", [](const DecisionContext&) -> core::Result<Decision> { throw std::logic_error("boom"); },
         "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed makes the throwing write handler run during Init as well, so Init must survive
        // it too.
        ASSERT_TRUE(engine->Init("flow", {{{"k", Value(1)}}}));
        agent->fn = c.fn;
        clearEvents();
        auto r = engine->Step(ctx);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, StepStatus::Suspended);
        EXPECT_EQ(r->reason, "decision agent error");
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.back().reason, c.detail);
        EXPECT_EQ(engine->currentNodeId(), "A");
    }
    // The engine is still suspended at A after the last row, so no Init is needed. This transition
    // triggers both throwing handlers, yet the move and the write must take effect.
    agent->fn = [](const DecisionContext&) -> core::Result<Decision> { return advance("ac", {{"w", Value(2)}}); };
    auto r = engine->Step(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, StepStatus::Advanced);
    EXPECT_EQ(engine->currentNodeId(), "C");
    EXPECT_EQ(*BBInt(*engine->Blackboard(), "w"), 2);

    // No agent at all: a suspension, not a crash.
    auto bare = NewEngine(reg, nullptr);
    ASSERT_TRUE(bare->Init("flow"));
    auto s = bare->Step(ctx);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, StepStatus::Suspended);
    EXPECT_EQ(s->reason, "decision agent error");
}

TEST_F(EngineFixture, NestedInvocationsKeepTheStackInnermostFirst) {
    // a invokes b, b invokes c; every workflow's entry is the invoking node.
    for (auto [id, child] : {std::pair<std::string, std::string>{"a", "b"}, {"b", "c"}}) {
        Workflow w;
        w.id = id;
        w.entry = "call";
        w.AddNode(node("call", InvocationSpec{child, {}})).AddNode(node("end"));
        w.AddEdge({"e", "call", "end", "NEXT", nullptr});
        ASSERT_TRUE(reg->Register(w));
    }
    Workflow c;
    c.id = "c";
    c.entry = "leaf";
    c.AddNode(node("leaf"));
    // Registered after both of its callers, since a sub-workflow has to exist only when a step
    // invokes it.
    ASSERT_TRUE(reg->Register(c));
    ASSERT_TRUE(engine->Init("a"));
    // The first step pushes b and the second pushes c. With c running, the callers are b, then a.
    EXPECT_EQ(engine->Step(ctx)->status, StepStatus::Invoked);
    EXPECT_EQ(engine->Step(ctx)->status, StepStatus::Invoked);
    auto st = engine->stack();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0].workflowId, "b");
    EXPECT_EQ(st[1].workflowId, "a");
    // Declared outside the agent's function so that the list can be examined after the pop has
    // changed the engine's own stack.
    FrameList kept;
    agent->fn = [&kept](const DecisionContext& dc) -> core::Result<Decision> {
        EXPECT_EQ(dc.stack.front().workflowId, "b");
        kept = dc.stack;
        return complete();
    };
    auto popped = engine->Step(ctx);
    EXPECT_EQ(popped->status, StepStatus::Popped);
    EXPECT_EQ(popped->workflow->id, "b");
    EXPECT_EQ(engine->stack().size(), 1u);
    // What an agent was handed is its own: the pop leaves it as it was.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].workflowId, "b");
    EXPECT_EQ(kept[1].workflowId, "a");
    // Back in b, the call has already returned, so the agent is asked and takes edge "e". Only a
    // is still waiting.
    agent->fn = [](const DecisionContext& dc) -> core::Result<Decision> {
        EXPECT_EQ(dc.stack.size(), 1u);
        EXPECT_EQ(dc.stack[0].workflowId, "a");
        return advance("e");
    };
    EXPECT_EQ(engine->Step(ctx)->status, StepStatus::Advanced);
}

// Registration accepts this workflow: a null record counts as a node with an empty id, which
// matches both the map key and the entry. Init succeeds too, so the missing record is reported by
// Step, as an error and not a suspension.
TEST_F(EngineFixture, NullNodeRecordIsAnErrorNotACrash) {
    Workflow w;
    w.id = "hollow";
    w.entry = "";
    // Inserted directly because AddNode always stores a real node.
    w.nodes.emplace("", nullptr);
    ASSERT_TRUE(reg->Register(w));
    ASSERT_TRUE(engine->Init("hollow"));
    auto r = engine->Step(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node '' not found in workflow 'hollow'");
}

}  // namespace
}  // namespace plexa
