/*
 * Exercises workflow registration, guard evaluation and edge filtering against small hand-built
 * inputs. The registration tests build graphs with makeWorkflow, pass them to a registry and
 * compare error codes, messages and warning lines. The guard and filter tests read from a
 * blackboard built out of literal scopes, inner scope first. Texts are compared word for word, so
 * a change in the wording of an error or warning has to be made here too.
 */
#include "plexa/workflow.h"

#include <gtest/gtest.h>

namespace plexa {
namespace {

// Edges are numbered from 1 in list order, so {{"A", "B"}, {"B", "R"}} yields e1 and e2, the ids
// that the expected messages name. Node names and edge ends are not compared here, which lets a
// test build a broken graph.
Workflow makeWorkflow(std::string id, std::string entry, std::vector<std::string> nodeIds,
                      std::vector<std::pair<std::string, std::string>> edges) {
    Workflow w;
    w.id = std::move(id);
    w.entry = std::move(entry);
    for (auto& n : nodeIds) w.AddNode(Node{.id = n, .description = "", .spec = {}, .invokes = std::nullopt});
    int i = 0;
    for (auto& [from, to] : edges) w.AddEdge(Edge{"e" + std::to_string(++i), from, to, "NEXT", nullptr});
    return w;
}

struct RegistryFixture : ::testing::Test {
    std::shared_ptr<Registry> reg = NewRegistry();
    std::vector<std::string> warnings;
    void SetUp() override {
        // The line is only a view, so it is copied into a string before the call returns. The
        // callback holds a pointer to this fixture and must not run after the fixture is gone.
        reg->SetLogger([this](std::string_view line) { warnings.emplace_back(line); });
    }
};

// One workflow that must be refused, with the code and full message expected; the name only labels
// a failing assertion.
struct BadCase {
    std::string name;
    Workflow workflow;
    std::string_view code;
    std::string message;
};

// The cases share one registry and the id "w". That works only while a refused workflow is not
// stored; otherwise the next case would fail with DUPLICATE_WORKFLOW_ID, which is checked first.
TEST_F(RegistryFixture, EachCheckReportsItsCodeAndMessage) {
    Workflow mismatch = makeWorkflow("w", "A", {"A", "B"}, {{"A", "B"}});
    // AddNode files a node under its own id, so the mismatch has to be written into the map
    // directly.
    mismatch.nodes["B"] = std::make_shared<const Node>(Node{.id = "X", .description = "", .spec = {}, .invokes = {}});

    // The last three rows tell the terminal check from the cycle check. In A to B to A each node
    // has an outgoing edge, so the terminal check fails first. With A to A, B has no outgoing edge
    // and counts as terminal, so the sort gets to report A. In the last row the sort can remove
    // only A: B and C wait for each other and D waits for C, so D is listed although it lies on no
    // cycle.
    const std::vector<BadCase> cases = {
        {"empty", makeWorkflow("w", "A", {}, {}), kEmptyWorkflow, "workflow 'w' has no nodes"},
        {"entry", makeWorkflow("w", "Z", {"A"}, {}), kInvalidEntryNode,
         "workflow 'w' declares entry node 'Z' which does not exist"},
        {"mismatch", mismatch, kNodeIdMismatch, "workflow 'w': node dict key 'B' != node.ID 'X'"},
        {"source before target", makeWorkflow("w", "A", {"A"}, {{"Q", "R"}}), kInvalidEdge,
         "workflow 'w': edge 'e1' references non-existent source 'Q'"},
        {"target", makeWorkflow("w", "A", {"A", "B"}, {{"A", "B"}, {"B", "R"}}), kInvalidEdge,
         "workflow 'w': edge 'e2' references non-existent target 'R'"},
        {"pure cycle has no terminal", makeWorkflow("w", "A", {"A", "B"}, {{"A", "B"}, {"B", "A"}}), kNoTerminalNodes,
         "workflow 'w' has no terminal nodes"},
        {"self loop", makeWorkflow("w", "A", {"A", "B"}, {{"A", "A"}}), kCycleDetected,
         "workflow 'w' contains a cycle involving nodes: [A]"},
        {"nodes reached through a cycle", makeWorkflow("w", "A", {"A", "B", "C", "D"},
                                                       {{"A", "B"}, {"B", "C"}, {"C", "B"}, {"C", "D"}}),
         kCycleDetected, "workflow 'w' contains a cycle involving nodes: [B C D]"},
    };
    for (const auto& c : cases) {
        auto r = reg->Register(c.workflow);
        // The assertion has to end the test here, because the lines below read an error that
        // exists only in a failed result.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_EQ(r.error().workflowId, "w") << c.name;
        EXPECT_EQ(reg->Get("w"), nullptr) << c.name << ": a failed check leaves the registry unchanged";
    }
}

// The second workflow is valid by itself, so its id is the only ground for refusing it. Its entry
// is "B", so finding "A" at the end shows that the stored one was not replaced.
TEST_F(RegistryFixture, FirstRegistrationWins) {
    ASSERT_TRUE(reg->Register(makeWorkflow("w", "A", {"A"}, {})));  // one node, no edges: valid
    auto again = reg->Register(makeWorkflow("w", "B", {"B"}, {}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, kDuplicateWorkflowId);
    EXPECT_EQ(again.error().message, "workflow 'w' is already registered");
    EXPECT_EQ(reg->Get("w")->entry, "A");
}

// A workflow that invokes itself warns as well, since its own id is not yet registered while its
// nodes are examined.
TEST_F(RegistryFixture, UnregisteredInvocationOnlyWarns) {
    Workflow parent = makeWorkflow("parent", "call", {"call", "self"}, {});
    // Nodes are stored as pointers to const, so one is changed by copying it, editing the copy and
    // adding that under the same id. The expected warnings depend on AddNode replacing the earlier
    // node.
    auto call = *parent.nodes["call"];
    call.invokes = InvocationSpec{"child", {}};
    parent.AddNode(call);
    auto self = *parent.nodes["self"];
    self.invokes = InvocationSpec{"parent", {}};
    parent.AddNode(self);

    ASSERT_TRUE(reg->Register(parent));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "workflow 'parent', node 'call': invokes 'child' which is not yet registered",
                            "workflow 'parent', node 'self': invokes 'parent' which is not yet registered"}));

    Workflow other = makeWorkflow("other", "n", {"n"}, {});
    auto n = *other.nodes["n"];
    n.invokes = InvocationSpec{"parent", {}};
    other.AddNode(n);
    ASSERT_TRUE(reg->Register(other));
    EXPECT_EQ(warnings.size(), 2u) << "a registered target gives no warning";
}

// No logger is set, so the default one runs and its output is captured from standard error.
TEST(Registry, DefaultWarningGoesToStandardErrorWithLocalTimePrefix) {
    auto reg = NewRegistry();
    Workflow w = makeWorkflow("w", "A", {"A"}, {});
    auto a = *w.nodes["A"];
    a.invokes = InvocationSpec{"missing", {}};
    w.AddNode(a);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(reg->Register(w));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string text = "workflow 'w', node 'A': invokes 'missing' which is not yet registered\n";
    // The prefix is a date of 10 characters, a space, a time of 8 and a space, 20 in all. Its
    // digits vary from run to run, so only the length and the separators are checked.
    ASSERT_EQ(err.size(), 20 + text.size()) << err;
    EXPECT_EQ(err.substr(20), text);
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(err[i], '/');
    EXPECT_EQ(err[10], ' ');
    EXPECT_EQ(err[13], ':');
    EXPECT_EQ(err[16], ':');
}

struct GuardCase {
    std::string name;
    std::string type;
    std::optional<Value> value;
    bool expected;
};

TEST(BuiltinGuard, EvaluatesOverTheScopeChain) {
    // "n" is 3 in the inner scope, "s" is "3" and "nil" is null in the parent scope.
    auto reader = NewBlackboardReader({
        {BlackboardEntry{"n", 3, {}, 0}},
        {BlackboardEntry{"s", "3", {}, 0}, BlackboardEntry{"nil", Value(), {}, 0}},
    });
    // A stored null counts as present, and "equals" without a value matches it. The integer 3
    // equals 3.0 but not the string "3".
    const std::vector<std::pair<std::string, GuardCase>> cases = {
        {"n", {"int equals float", "equals", Value(3.0), true}},
        {"n", {"int not-equals float", "not-equals", Value(3.0), false}},
        {"s", {"string never equals number", "equals", Value(3), false}},
        {"s", {"string not-equals number", "not-equals", Value(3), true}},
        {"absent", {"equals on absent key", "equals", Value(3), false}},
        {"absent", {"not-equals on absent key", "not-equals", Value(3), true}},
        {"nil", {"exists with null value", "exists", std::nullopt, true}},
        {"nil", {"equals null without value", "equals", std::nullopt, true}},
        {"s", {"exists in parent scope", "exists", std::nullopt, true}},
        {"absent", {"exists on absent", "exists", std::nullopt, false}},
        {"absent", {"not-exists on absent", "not-exists", std::nullopt, true}},
        {"n", {"not-exists on present", "not-exists", std::nullopt, false}},
    };
    for (const auto& [key, c] : cases) {
        auto r = BuiltinGuard(c.type, key, c.value).Evaluate(*reader);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    // Building a guard with an unknown type succeeds; the error appears only on evaluation.
    auto bad = BuiltinGuard("Equals", "n", Value(3)).Evaluate(*reader);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown guard type: Equals");
}

// Of the edges leaving A, e3 drops out because "ok" is true and its guard wants false; e2 leaves
// B.
TEST(FilterEdges, KeepsPassingEdgesOfTheNodeInListOrder) {
    auto reader = NewBlackboardReader({{BlackboardEntry{"ok", true, {}, 0}}});
    std::vector<Edge> edges = {
        {"e1", "A", "B", "NEXT", MakeGuard(kGuardEquals, "ok", Value(true))},
        {"e2", "B", "C", "NEXT", nullptr},
        {"e3", "A", "C", "NEXT", MakeGuard(kGuardEquals, "ok", Value(false))},
        {"e4", "A", "D", "NEXT", nullptr},
    };
    auto kept = FilterEdges("A", edges, *reader);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].id, "e1");
    EXPECT_EQ((*kept)[1].id, "e4");

    // The failing guard goes in after e1, which passes, so this also shows that edges accepted
    // earlier are not handed back with an error.
    edges.insert(edges.begin() + 1, Edge{"bad", "A", "B", "NEXT", MakeGuard("is", "ok")});
    auto failed = FilterEdges("A", edges, *reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "unknown guard type: is");
    EXPECT_TRUE(FilterEdges("B", edges, *reader)) << "guards of other nodes are not evaluated";
}

}  // namespace
}  // namespace plexa
