/*
 * Runs a NodeExecutor against a fake tool program and checks its writes, its error messages and
 * the exact command lines it starts. The fixture builds a small project, points the executor at
 * the fake tool and steers that tool through FAKE_ZT_* variables in `ex.tool.extraEnv`; the tool's
 * calls land in a log that `calls(log)` reads back. A test sets the variables and the current
 * entity or scope, calls `run` with extra blackboard writes, then looks up results with `find`.
 * Variables, log and recorded waits pile up within a test, so a test that runs several cases
 * resets them in between. The Classify tests need no fixture: they feed texts and real network
 * errors straight to ClassifyNodeError.
 */
#include "workflow/node_executor.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "net/http.h"
#include "story/scope.h"
#include "support/loopback_server.h"
#include "workflow/test_fixture.h"
#include "workflow/values.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using plexa::Value;
using testing::calls;
using testing::fakeTool;

// GoogleTest builds a new fixture for each test, so settings made on `ex` do not leak from one
// test to the next. `dir` is declared first and so destroyed last, after the executor that works
// inside it.
struct ExecutorFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::string project;
    std::string log;
    NodeExecutor ex{fakeTool()};
    // The waits the executor asked for, in order, as recorded by the replaced sleeper; nothing was
    // slept.
    std::vector<std::chrono::milliseconds> waits;

    void SetUp() override {
        // The counts are scenes, characters and locations: ids s1 to s3, c1 and c2, and l1, which
        // the tests below name directly.
        project = testing::makeProject(dir, 3, 2, 1);
        log = dir / "calls.log";
        ex.tool.extraEnv["FAKE_ZT_LOG"] = log;
        ex.sleeper = [this](const ContextPtr& ctx, std::chrono::milliseconds d) {
            waits.push_back(d);
            // Keeps the sleeper's contract: false tells the executor that the context has ended
            // and no further attempt may follow.
            return !ctx->done();
        };
    }

    std::shared_ptr<plexa::ScopedBlackboardReader> board(std::vector<plexa::BlackboardWrite> extra = {}) {
        std::vector<plexa::BlackboardWrite> w{{"project_path", Value(project)}};
        // Extras follow project_path, so an extra write with the same key comes later in the list;
        // ComputeScopeBranches uses this to replace the path with an empty one.
        for (auto& e : extra) w.push_back(std::move(e));
        auto bb = plexa::NewBlackboard();
        bb->Append(w, {});
        return bb->Reader();
    }

    core::Result<Writes> run(std::string_view type, std::vector<plexa::BlackboardWrite> extra = {},
                             ContextPtr ctx = core::Context::background()) {
        // The temporary shared_ptr lives until the end of this full expression, which covers the
        // whole RunNode call. A handler that kept the reader reference beyond its call would be
        // left with a dangling one.
        return ex.RunNode(ctx, type, *board(std::move(extra)));
    }
};

// Gives the first write with this key as a pointer into `w`, valid only while `w` lives, or null.
// Most callers dereference it at once, so they first assert that the run succeeded; a bare
// `EXPECT_FALSE(find(...))` checks that a key was not written.
const plexa::BlackboardWrite* find(const Writes& w, std::string_view key) {
    for (const auto& x : w)
        if (x.key == key) return &x;
    return nullptr;
}

TEST(Classify, PatternsInOrder) {
    struct Case {
        const char* text;
        ErrorCategory want;
    };
    // Mixed-case rows such as "Connection Refused" need the lower-casing. "signal: killed: 429
    // rate limit" fits both the cancelled and the transient patterns, so it passes only while the
    // cancelled ones are tried first.
    const Case cases[] = {
        {"", ErrorCategory::Permanent},
        {"something odd", ErrorCategory::Permanent},
        {"HTTP 429 Too Many Requests", ErrorCategory::Transient},
        {"503 Service Unavailable", ErrorCategory::Transient},
        {"dial tcp: Connection Refused", ErrorCategory::Transient},
        {"401 Unauthorized", ErrorCategory::Configuration},
        {"OPENAI_API_KEY not set: api key not set", ErrorCategory::Configuration},
        {"context canceled", ErrorCategory::Cancelled},
        // A killed child is cancellation even when its output speaks of rate limits.
        {"signal: killed: 429 rate limit", ErrorCategory::Cancelled},
        {"signal: interrupt", ErrorCategory::Cancelled},
        {"context deadline exceeded", ErrorCategory::Transient},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyNodeError(c.text), c.want) << c.text;
}

// Errors as the HTTP client and the speech adapters really produce them, passed
// up through a node the way a media handler's error is: the cause's code
// decides, even where the words would mislead the text patterns.
TEST(Classify, CodesOfTheNetAndSpeechLayersDecideFirst) {
    testsupport::LoopbackServer svr;
    svr.get("/slow", [](const httplib::Request&, httplib::Response& w) {
        // 500 ms outlasts both the 100 ms client timeout and the 100 ms deadline used below, so
        // either one ends the request before the answer comes.
        std::this_thread::sleep_for(500ms);
        w.set_content("late", "text/plain");
    });
    svr.get(R"(/status/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
        w.status = std::stoi(r.matches[1]);
        // Bodies whose words point the other way.
        w.set_content(w.status == 401 ? "quota reached, try again later" : "invalid model name", "text/plain");
    });
    svr.start();
    const std::string base = svr.base();

    // Returns the error of a request that has to fail. On an unexpected success it records a
    // failure and returns a dummy error, so that the case table can still be built.
    auto sendError = [](const ContextPtr& ctx, const std::string& url, std::chrono::milliseconds timeout = {}) {
        net::Request req;
        req.url = url;
        req.timeout = timeout;
        auto r = net::send(ctx, req);
        EXPECT_FALSE(r) << url;
        return r ? core::Error("unexpected success") : r.error();
    };
    // "HTTP <status>: <body>" with the status's code, as an adapter turns an answer into an error.
    auto statusError = [&](int status) {
        // An HTTP error status is still a successful `send`, so the error is made here from the
        // answer. Status 503 gives "voicebox: HTTP 503: invalid model name" carrying the code for
        // 503: the text hints at configuration, the code says transient.
        net::Request req;
        req.url = base + "/status/" + std::to_string(status);
        auto r = net::send(core::Context::background(), req);
        EXPECT_TRUE(r) << status;
        if (!r) return core::Error("no answer");
        return core::Error("voicebox: HTTP " + std::to_string(r->status) + ": " + r->body, failure::httpStatusCode(r->status));
    };
    auto cancelled = core::Context::background()->withCancel();
    cancelled->cancel();
    // The 100 ms run from here, not from the request. The rows are evaluated in order and the
    // client-timeout row waits about as long, so the deadline may already have passed when its own
    // row sends; the outcome must be the same.
    auto soon = core::Context::background()->withTimeout(100ms);

    struct Case {
        const char* name;
        core::Error err;
        ErrorCategory want;
    };
    const Case cases[] = {
        {"connection refused", sendError(core::Context::background(), testsupport::closedURL() + "/x"),
         ErrorCategory::Transient},
        {"client timeout", sendError(core::Context::background(), base + "/slow", 100ms), ErrorCategory::Transient},
        {"deadline", sendError(soon, base + "/slow"), ErrorCategory::Transient},
        {"cancelled", sendError(cancelled, base + "/slow"), ErrorCategory::Cancelled},
        {"HTTP 503, body says invalid model", statusError(503), ErrorCategory::Transient},
        {"HTTP 429", statusError(429), ErrorCategory::Transient},
        {"HTTP 401, body says try again", statusError(401), ErrorCategory::Configuration},
        {"HTTP 403", statusError(403), ErrorCategory::Configuration},
        {"HTTP 404 has no code: the words decide", statusError(404), ErrorCategory::Configuration},
        {"HTTP 500, no code, no pattern", core::Error("voicebox: HTTP 500: boom", failure::httpStatusCode(500)),
         ErrorCategory::Permanent},
    };
    // The requests were made while the table was being initialised, so nothing below needs the
    // server any more.
    svr.stop();
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifyNodeError(c.err), c.want) << c.name << ": " << c.err.message();
        // Wraps twice, as a media handler and then the executor would. Both layers have to pass
        // the code on; if one dropped it, the misleading words in the 401 and 503 bodies would
        // decide.
        const core::Error wrapped = NodeExecutionError("generate-speech", core::Error::wrap("speech generation failed", c.err));
        EXPECT_EQ(ClassifyNodeError(wrapped), c.want) << c.name << " (wrapped): " << wrapped.message();
    }
}

TEST_F(ExecutorFixture, RetriesTransientFailuresOnly) {
    // "429" on every call: four attempts, waits of 1, 2 and 4 seconds.
    ex.tool.extraEnv["FAKE_ZT_EXIT"] = "1";
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "429 Too Many Requests";
    auto r = run("validate");
    ASSERT_FALSE(r);
    EXPECT_EQ(calls(log).size(), 4u);
    // Three waits for four attempts: after the last failure the executor returns without waiting
    // again.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    EXPECT_TRUE(r.error().message().starts_with("node \"validate\" execution failed: exit status 1: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("429 Too Many Requests"), std::string::npos);

    // "401": configuration, one attempt.
    std::remove(log.c_str());
    // Log and waits still hold the first run; without clearing them the counts below would cover
    // both runs.
    waits.clear();
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "401 Unauthorized";
    r = run("validate");
    ASSERT_FALSE(r);
    EXPECT_EQ(calls(log).size(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(ClassifyNodeError(r.error()), ErrorCategory::Configuration);

    // Two "503"s, then success: three calls and the answer is parsed.
    std::remove(log.c_str());
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "503 Service Unavailable";
    // FAKE_ZT_EXIT is still "1" from the first part. With this limit the first two calls fail with
    // it and the third succeeds.
    ex.tool.extraEnv["FAKE_ZT_FAIL_FIRST"] = "2";
    r = run("validate");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(calls(log).size(), 3u);
    EXPECT_EQ(*find(*r, "scene_count")->value.asInt(), 3);
}

TEST_F(ExecutorFixture, DeadlineDuringAWaitReturnsTheDeadlineError) {
    // Uses the real wait here. The first one asks for 1 s while the context has 300 ms left, so it
    // has to end early and report that the context is done.
    ex.sleeper = [](const ContextPtr& ctx, std::chrono::milliseconds d) { return ctx->sleepFor(d); };
    ex.tool.extraEnv["FAKE_ZT_EXIT"] = "1";
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "rate limit reached";
    auto start = std::chrono::steady_clock::now();
    auto r = run("validate", {}, core::Context::background()->withTimeout(300ms));
    ASSERT_FALSE(r);
    // The deadline's text replaces the tool's "rate limit reached": once the context has ended,
    // its own error is what the caller gets.
    EXPECT_EQ(r.error().message(), "node \"validate\" execution failed: context deadline exceeded");
    // 900 ms lies below the full 1 s wait, so this holds only if the deadline cut the wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(calls(log).size(), 1u);
}

TEST_F(ExecutorFixture, KilledToolIsCancelledAndNotRetried) {
    ex.tool.extraEnv["FAKE_ZT_SIGNAL"] = "9";
    // On its own "429" would mean transient and three more attempts; the signal has to outweigh
    // it.
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "429";
    auto r = run("validate");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("signal: killed"), std::string::npos) << r.error().message();
    EXPECT_EQ(ClassifyNodeError(r.error()), ErrorCategory::Cancelled);
    EXPECT_EQ(calls(log).size(), 1u);

    // Killed because the step's deadline passed: that is the deadline, not a
    // cancellation, and no attempt follows once the context has ended.
    std::remove(log.c_str());
    ex.tool.extraEnv.erase("FAKE_ZT_SIGNAL");
    // The child would sleep 5 s, so the 200 ms deadline ends it. FAKE_ZT_STDERR still says "429".
    ex.tool.extraEnv["FAKE_ZT_SLEEP_MS"] = "5000";
    r = run("validate", {}, core::Context::background()->withTimeout(200ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node \"validate\" execution failed: context deadline exceeded");
    // The class is transient, yet one call is logged: the ended context stops the retries, not the
    // class of the error.
    EXPECT_EQ(ClassifyNodeError(r.error()), ErrorCategory::Transient);
    EXPECT_EQ(calls(log).size(), 1u);
}

TEST_F(ExecutorFixture, HangingToolWithAGrandchildEndsOnCancellation) {
    const std::string pidFile = dir / "gc.pid";
    ex.tool.extraEnv["FAKE_ZT_HANG"] = "1";
    ex.tool.extraEnv["FAKE_ZT_PIDFILE"] = pidFile;
    auto ctx = core::Context::background()->withCancel();
    // Cancels from a second thread because `run` blocks this one. The lambda holds its own
    // reference to the context, and the jthread joins when the test leaves its scope.
    std::jthread canceller([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run("validate", {}, ctx);
    ASSERT_FALSE(r);
    // Cancellation comes at 300 ms; the rest of the 3 s is room for ending the process tree on a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(ClassifyNodeError(r.error()), ErrorCategory::Cancelled) << r.error().message();
    std::ifstream in(pidFile);
    pid_t gc = 0;
    in >> gc;
    // If the pid file is missing or unreadable, `gc` stays 0. Stopping here matters because
    // kill(0, 0) addresses the caller's own process group and would say nothing about the
    // grandchild.
    ASSERT_GT(gc, 0);
    bool gone = false;
    // The grandchild may vanish a little after `run` returns, so this polls for up to 100 times 20
    // ms, about 2 s.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(gc) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The stat line reads "pid (name) state ...", and the name may itself contain spaces or
        // parentheses, so the last ')' is the reliable mark. In "123 (sh) Z 1" it is at index 7
        // and the state at index 9.
        auto close = text.rfind(')');
        // A zombie still answers kill(pid, 0) until it is reaped, so state 'Z' counts as gone. A
        // vanished stat file leaves `text` empty; the npos test has to come before the index into
        // it.
        gone = ::kill(gc, 0) != 0 || close == std::string::npos || text[close + 2] == 'Z';
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(ExecutorFixture, AnalysisOutputIsVerifiedAndNeverRetried) {
    struct Case {
        const char* mode;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", "CLI exited 0 but analysis file missing"},
        {"empty", "analysis file is empty (0 bytes)"},
        {"dir", "analysis path is a directory, not a file"},
        {"invalid", "analysis file contains invalid JSON"},
    };
    ex.CurrentEntity = "s2";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode leaves something different at the same path, for instance a directory, so the
        // leftovers of the previous mode are removed first.
        std::filesystem::remove_all(project + "/analysis");
        std::remove(log.c_str());
        ex.tool.extraEnv["FAKE_ZT_ANALYSIS"] = c.mode;
        auto r = run("analyze-entity", {{"batch_scope", Value("scenes")}});
        ASSERT_FALSE(r);
        // The plural batch scope "scenes" has become the entity type "scene", which also names the
        // directory below analysis/.
        EXPECT_EQ(r.error().message(), std::string("node \"analyze-entity\" execution failed: analysis output "
                                                   "verification failed for scene/s2: ") + c.reason);
        // The tool exited 0, so the failure is found by the check after the run; another attempt
        // would start the tool a second time.
        EXPECT_EQ(calls(log).size(), 1u);
    }
    ex.tool.extraEnv.erase("FAKE_ZT_ANALYSIS");
    ex.CurrentEntity = "c2";
    std::remove(log.c_str());
    auto ok = run("analyze-entity", {{"batch_scope", Value("characters")}, {"model", Value("m1")}, {"force", Value(true)}});
    ASSERT_TRUE(ok) << ok.error().message();
    // Pins the whole command line: "characters" selects analyze-character, the optional flags come
    // before the positional arguments, and project and id close the list in that order.
    EXPECT_EQ(calls(log), (std::vector<std::string>{"bot analyze-character --json --save --log-format json --force "
                                                    "--model m1 " + project + " c2"}));
}

TEST_F(ExecutorFixture, EntityIdsThatCouldBeOptionsOrPathsRunNothing) {
    for (const char* id : {"", "-rf", "../x", "a/b", "a\\b", ".", ".."}) {
        SCOPED_TRACE(id);
        ex.CurrentEntity = id;
        auto r = run("analyze-entity", {{"batch_scope", Value("scenes")}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("node \"analyze-entity\" execution failed: ")) << r.error().message();
    }
    // No id in the list got as far as starting the tool; the check must come before the process
    // does.
    EXPECT_TRUE(calls(log).empty());
    // Repair never reads a file named by such an id.
    EXPECT_FALSE(verifyAnalysisOutput(project, "scene", "../story"));
}

TEST_F(ExecutorFixture, SingleEntityWithoutBatchScopeUsesTheNodeScope) {
    ex.CurrentEntity = "l1";
    ex.CurrentScope = "locations";
    auto r = run("analyze-entity");
    ASSERT_TRUE(r) << r.error().message();
    // No batch_scope is on the board, so "locations" can only have come from CurrentScope.
    ASSERT_EQ(calls(log).size(), 1u);
    EXPECT_TRUE(calls(log)[0].starts_with("bot analyze-location ")) << calls(log)[0];
}

TEST_F(ExecutorFixture, LoadEntitiesFiltersAndRepairs) {
    auto ids = [](const Writes& w) {
        std::vector<std::string> out;
        for (const auto& v : *find(w, "entity_ids")->value.asList()) out.push_back(*v.asString());
        return out;
    };
    // Empty ids are dropped; standard error progress never spoils the answer.
    ex.tool.extraEnv["FAKE_ZT_STDOUT"] = R"({"scenes":[{"id":"s1"},{"id":""},{"id":"s2"}]})";
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = "progress: 1/3";
    ex.CurrentScope = "scenes";
    auto r = run("load-entities");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(*find(*r, "entity_count")->value.asInt(), 2);
    // Clearing removes the canned answer but the log path too, which therefore has to be set
    // again.
    ex.tool.extraEnv.clear();
    ex.tool.extraEnv["FAKE_ZT_LOG"] = log;

    // An events scope naming s2; s1 lost its analysis file, s3 still has one.
    testsupport::writeFile(project + "/analysis/scene/s3.json", "{}");
    story::Scope sc{"scene", {"s2"}, true};
    r = run("load-entities", {{"analysis_scope", ScopeValue(sc)}});
    ASSERT_TRUE(r);
    // The scope's target s2 comes first. Then s1 is added because it has no analysis file, which
    // makes one repair. s3 is outside the scope and has its file, so it is the one skipped: 3
    // scenes = 2 loaded + 1 skipped. s2 lacks a file as well but does not count as a repair, being
    // in scope already.
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"s2", "s1"}));
    EXPECT_EQ(*find(*r, "scope_repair_count")->value.asInt(), 1);
    EXPECT_EQ(*find(*r, "entities_skipped")->value.asInt(), 1);

    // A character batch under a scene scope is not filtered.
    ex.CurrentScope = "characters";
    r = run("load-entities", {{"analysis_scope", ScopeValue(sc)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"c1", "c2"}));
    // The counter's absence, rather than a zero, shows that no filter was applied.
    EXPECT_FALSE(find(*r, "entities_skipped"));
}

TEST_F(ExecutorFixture, UnknownKindRunsVersionAndMediaKindsAreNotSilent) {
    auto r = run("review");
    ASSERT_TRUE(r);
    // A kind without a tool command of its own still succeeds, but contributes nothing to the
    // blackboard.
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(calls(log), (std::vector<std::string>{"--version"}));
    auto media = run("generate-speech");
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().message(), "node \"generate-speech\" execution failed: media node kind not implemented in this build");
    // An installed handler serves it; the long batches get the run's context.
    ContextPtr seen;
    auto runCtx = core::Context::background()->withCancel();
    ex.SetRunContext(runCtx);
    ex.mediaHandlers["process-action-batch"] = [&](const ContextPtr& c, const plexa::BlackboardReader&) -> core::Result<Writes> {
        seen = c;
        return Writes{{"done", Value(true)}};
    };
    ASSERT_TRUE(run("process-action-batch", {}, core::Context::background()->withTimeout(300s)));
    // The call passed a step context with a 300 s limit; the handler must have received the very
    // context given to SetRunContext instead.
    EXPECT_EQ(seen, runCtx);
}

TEST_F(ExecutorFixture, ComputeScopeBranches) {
    // The calls in this test form one sequence: each result depends on the state file and events
    // left by the ones before, so they cannot be reordered.
    auto source = [&](std::vector<plexa::BlackboardWrite> extra = {}) {
        auto r = run("compute-scope", std::move(extra));
        EXPECT_TRUE(r) << r.error().message();
        return r ? *find(*r, "scope_source")->value.asString() : std::string();
    };
    EXPECT_EQ(source({{"force", Value(true)}}), "forced");
    EXPECT_FALSE(core::pathExists(project + "/.zarno/story-state.jsonl")) << "force saves nothing";
    EXPECT_EQ(source(), "full-story");  // no previous state: saved now
    auto unchanged = run("compute-scope");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*find(*unchanged, "scope_source")->value.asString(), "unchanged");
    EXPECT_EQ(*find(*unchanged, "scope_unchanged")->value.asBool(), true);
    // A changed story with a cache: the hash delta names the changed scene.
    testsupport::writeFile(project + "/story/story.json", testing::storyJson(4, 2, 1));
    auto delta = run("compute-scope");
    ASSERT_TRUE(delta);
    EXPECT_EQ(*find(*delta, "scope_source")->value.asString(), "hash-delta");
    auto sc = ScopeFromValue(find(*delta, "analysis_scope")->value);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->kind, "scene");
    // The rewritten story has four scenes where the saved state had three; s1 to s3 hash as
    // before, which leaves s4.
    EXPECT_EQ(sc->targets, (std::vector<std::string>{"s4"}));
    // Events win over hashes.
    testsupport::writeFile(project + "/events.jsonl",
                           R"({"eventId":"e1","ts":"2026-01-01T00:00:00Z","op":"scene.update","target":{"kind":"scene","id":"s2"}})" "\n");
    EXPECT_EQ(source(), "events");
    // The empty extra write takes the place of the fixture's path and `ex.Fallback` has none
    // either, so the node has no project and must fail.
    EXPECT_FALSE(run("compute-scope", {{"project_path", Value("")}}));
}

TEST_F(ExecutorFixture, SummaryCountsThePerKindCounters) {
    auto r = run("summarize", {{"scope_source", Value("events")},
                               {"scenes_completed", Value(3)},
                               {"chars_completed", Value(2)},
                               {"locs_completed", Value(1)},
                               {"scenes_failed", Value(1)},
                               {"signals_emitted", Value(5)}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*find(*r, "summary_written")->value.asBool(), true);
    std::string text = testsupport::readFile(project + "/.zarno/analysis-summary.json");
    // 3 scenes + 2 characters + 1 location. The failed count below comes from scenes alone; the
    // kinds without a counter on the board add nothing.
    EXPECT_NE(text.find("\"entitiesAnalyzed\": 6,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"entitiesFailed\": 1,"), std::string::npos) << text;
    // The closing brace in the pattern also pins signalsEmitted as the last member.
    EXPECT_NE(text.find("\"signalsEmitted\": 5\n}"), std::string::npos) << text;
    EXPECT_NE(text.find("\"scopeSource\": \"events\""), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
}

TEST_F(ExecutorFixture, ToolErrorDetailsAreCutToAReadableSize) {
    ex.tool.extraEnv["FAKE_ZT_EXIT"] = "2";
    ex.tool.extraEnv["FAKE_ZT_STDERR"] = std::string(20000, 'e');
    ex.tool.extraEnv["FAKE_ZT_STDOUT"] = std::string(20000, 'o');
    auto r = run("validate");
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    // Both streams are cut separately to 4096 bytes; the extra 200 bytes leave room for the prefix
    // and the two "more bytes" notes.
    EXPECT_LT(m.size(), 2 * kMaxDetail + 200);
    // 20000 - 4096 = 15904. Standard error comes first, then standard output on a new line.
    EXPECT_NE(m.find("eeee... (15904 more bytes)\nooo"), std::string::npos) << m.substr(0, 200);
}

}  // namespace
}  // namespace workflow
