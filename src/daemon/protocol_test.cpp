/*
 * Checks the protocol from the outside: whole request lines go through dispatchLine() and whole
 * answers are compared as text. One set of test methods is bound into a registry and used under
 * the default envelope and again under a JSON-RPC one, to show that methods do not depend on the
 * envelope. Further tests cover request contexts, the codes given to failures, integer params, the
 * capabilities record and the time stamps. The clients are made with descriptors of -1, as the
 * answers are taken from the return value.
 */
#include "daemon/protocol.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"

#include "daemon/binder.h"
#include "daemon/json_value.h"
#include "daemon/transport.h"
#include "feedback/index.h"
#include "signals/lifecycle.h"
#include "tools/executor.h"
#include "tools/params.h"

namespace oru::daemon {
namespace {

// A params record with one member of each kind the tests need.
struct RecParams {
    // Required, and an empty list does not satisfy it: the case with "topics":[] below expects the
    // missing-param error. The other two members keep the defaults given here when the request
    // leaves them out.
    std::vector<std::string> topics;
    std::int64_t limit = 0;
    bool wait = false;
    static std::span<const ParamField<RecParams>> fields() {
        // Static, because the returned span merely points at the table and must stay valid after
        // the call.
        static constexpr ParamField<RecParams> f[] = {param::strings<&RecParams::topics>("topics", param::Required),
                                                      param::integer<&RecParams::limit>("limit"),
                                                      param::boolean<&RecParams::wait>("wait")};
        return f;
    }
};

// Sends the decoded record back as the result, so the expected answers show what the params
// became, defaults included.
core::Value echo(const RecParams& p) {
    core::List topics;
    for (const auto& t : p.topics) topics.push_back(core::Value(t));
    return core::Value(core::Map{{"limit", core::Value(p.limit)},
                                 {"topics", core::Value(std::move(topics))},
                                 {"wait", core::Value(p.wait)}});
}

// Kept apart from testRegistry() so that the JSON-RPC test can bind the same methods into its own
// registry.
void bindTestMethods(Registry& r) {
    r.method<NoParams>("oru.ping", [](Call&, const NoParams&) -> MethodResult {
        return core::Value(core::Map{{"pong", core::Value(true)}});
    });
    r.method<RecParams>("oru.rec", [](Call&, const RecParams& p) -> MethodResult { return echo(p); });
    // NaN has no JSON form, so this method forces the path where encodeResponse() gives up the
    // result and answers with an error.
    r.method<NoParams>("oru.nan", [](Call&, const NoParams&) -> MethodResult { return core::Value(std::nan("")); });
}

// The binding order ping, rec, nan is what the capabilities test expects to find.
Registry testRegistry() {
    Registry r;
    bindTestMethods(r);
    return r;
}

// Fixes the exact bytes of the answers, key order included, since clients read these lines. The
// cases go from accepted envelopes to refused ones, then to methods and params, then to ids and
// escapes. Some show an order of checks: the unknown method oru.nope with a list as params is
// answered INVALID_PARAMS, and METHOD_NOT_FOUND comes only once the params are acceptable.
TEST(Protocol, EnvelopesByteForByte) {
    auto client = Client::stdioClient(-1, -1, 1024, {});
    Registry reg = testRegistry();
    struct Case {
        std::string line, want;
    } cases[] = {
        {R"({"method":"oru.ping","id":7})", R"({"id":7,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"  oru.ping  ","id":"a","v":1,"type":"req"})",
         R"({"id":"a","ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"oru.ping","id":{"k":[1,"x"]}})",
         R"({"id":{"k":[1,"x"]},"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"oru.ping","id":1.5,"v":1.9})", R"({"id":1.5,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"oru.ping"})", R"({"id":null,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"v":2,"method":"oru.ping","id":"a"})",
         R"({"error":{"code":"INVALID_REQUEST","details":{"expected":1,"field":"v"},"message":"unsupported protocol version"},"id":"a","ok":false,"type":"res","v":1})"},
        {R"({"v":1e300,"method":"oru.ping","id":1})",
         R"({"error":{"code":"INVALID_REQUEST","details":{"expected":1,"field":"v"},"message":"unsupported protocol version"},"id":1,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.ping","type":"res"})",
         R"({"error":{"code":"INVALID_REQUEST","details":{"field":"type"},"message":"field 'type' must be 'req'"},"id":null,"ok":false,"type":"res","v":1})"},
        {R"({"method":"  ","id":3})",
         R"({"error":{"code":"INVALID_REQUEST","details":{"field":"method"},"message":"missing required field 'method'"},"id":3,"ok":false,"type":"res","v":1})"},
        {"[1,2]", R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"},"id":null,"ok":false,"type":"res","v":1})"},
        {"hello", R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"},"id":null,"ok":false,"type":"res","v":1})"},
        {R"({"method":5,"id":2})", R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON request"},"id":null,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.nope","id":4,"params":[1]})",
         R"({"error":{"code":"INVALID_PARAMS","message":"params must be an object"},"id":4,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.nope","id":4})",
         R"({"error":{"code":"METHOD_NOT_FOUND","message":"unknown method 'oru.nope'"},"id":4,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.rec","id":5,"params":{"topics":[]}})",
         R"({"error":{"code":"INVALID_PARAMS","details":{"param":"topics"},"message":"missing required param 'topics'"},"id":5,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.rec","id":5,"params":{"TOPICS":["a"],"limit":3,"other":1}})",
         R"({"id":5,"ok":true,"result":{"limit":3,"topics":["a"],"wait":false},"type":"res","v":1})"},
        {R"({"method":"oru.rec","id":6,"params":{"topics":["a"],"limit":1e300}})",
         R"({"error":{"code":"INVALID_PARAMS","message":"failed to parse params: json: cannot unmarshal number 1e+300 into field limit of type int"},"id":6,"ok":false,"type":"res","v":1})"},
        {R"({"method":"oru.rec","id":6,"params":{"topics":"a"}})",
         R"({"error":{"code":"INVALID_PARAMS","message":"failed to parse params: json: cannot unmarshal string into field topics of type []string"},"id":6,"ok":false,"type":"res","v":1})"},
        // Ids come back as sent, numbers as their literal text.
        {R"({"method":"oru.ping","id":1e400})", R"({"id":1e400,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"oru.ping","id":9007199254740993})",
         R"({"id":9007199254740993,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"method":"oru.ping","id":[1.0, {"a":-0,"b":"\u0041"}]})",
         R"({"id":[1.0,{"a":-0,"b":"A"}],"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"Id":1,"method":"oru.ping","ID":2.50})", R"({"id":2.50,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        {R"({"id":1,"method":"oru.ping","id":-0.1e-400})",
         R"({"id":-0.1e-400,"ok":true,"result":{"pong":true},"type":"res","v":1})"},
        // A lone surrogate escape anywhere reads as U+FFFD; a paired one and an
        // escaped backslash before "u" stay as they are.
        {R"({"method":"oru.ping","id":"\ud800x"})",
         "{\"id\":\"\xEF\xBF\xBDx\",\"ok\":true,\"result\":{\"pong\":true},\"type\":\"res\",\"v\":1}"},
        {R"({"method":"oru.rec","id":7,"params":{"topics":["\\ud800","\udc00\ud83d\ude00"],"note":"\ud800"}})",
         "{\"id\":7,\"ok\":true,\"result\":{\"limit\":0,\"topics\":[\"\\\\ud800\",\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"],"
         "\"wait\":false},\"type\":\"res\",\"v\":1}"},
        {R"({"method":"oru.rec","id":8,"params":{"topics":["a"],"wait":"\udfff"}})",
         R"({"error":{"code":"INVALID_PARAMS","message":"failed to parse params: json: cannot unmarshal string into field wait of type bool"},"id":8,"ok":false,"type":"res","v":1})"},
        // A result that cannot be encoded is still answered, with the same id.
        {R"({"method":"oru.nan","id":9})",
         R"({"error":{"code":"IO_ERROR","message":"failed to encode response: json: unsupported value"},"id":9,"ok":false,"type":"res","v":1})"},
    };
    // The request line is printed on failure, as the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(dispatchLine(reg, *client, c.line), c.want) << c.line;
}

// A JSON-RPC 2.0 envelope over the same bound methods (framing is the
// transport's business; only the envelope differs).
class JsonRpcEnvelopes final : public Envelopes {
public:
    // Refuses only what is not a JSON object. It does no checks on the method, version or type of
    // params, so a missing or non-string method stays empty in the envelope.
    std::optional<EnvelopeError> decode(std::string_view line, Envelope& out) const override {
        auto v = parseJsonValue(line);
        const core::Map* m = v ? v->asMap() : nullptr;
        if (!m) return EnvelopeError{core::Value(), ipcError("INVALID_REQUEST", "parse error")};
        // The id is taken as parsed; there is no second scan for its literal text as in
        // decodeEnvelope(). The small integers used below do not need one.
        if (auto it = m->find("id"); it != m->end()) out.id = it->second;
        if (auto it = m->find("method"); it != m->end() && it->second.asString()) out.method = *it->second.asString();
        if (auto it = m->find("params"); it != m->end()) {
            out.hasParams = true;
            out.params = it->second;
        }
        return std::nullopt;
    }
    // The encoded text is dereferenced at once, so the result must be encodable. The cases below
    // do not call oru.nan for that reason.
    std::string result(const core::Value& id, const core::Value& result) const override {
        return *encodeJsonValue(core::Value(core::Map{{"id", id}, {"jsonrpc", core::Value("2.0")}, {"result", result}}));
    }
    std::string error(const core::Value& id, const IpcError& err) const override {
        // The standard JSON-RPC 2.0 numbers for an unknown method and for invalid params; any
        // other code falls to -32603, internal error. The details of the error are not passed on.
        const std::int64_t code = err.code == "METHOD_NOT_FOUND" ? -32601 : err.code == "INVALID_PARAMS" ? -32602 : -32603;
        return *encodeJsonValue(core::Value(core::Map{
            {"error", core::Value(core::Map{{"code", core::Value(code)}, {"message", core::Value(err.message)}})},
            {"id", id},
            {"jsonrpc", core::Value("2.0")}}));
    }
};

TEST(Protocol, MethodsBoundOnceAnswerThroughAnotherEnvelope) {
    auto client = Client::stdioClient(-1, -1, 1024, {});
    // Declared before the registry that is given it, so it is still there as long as the registry
    // is.
    static const JsonRpcEnvelopes rpc;
    Registry reg(rpc);
    bindTestMethods(reg);
    // The messages are the same as under the default envelope, and just their wrapping differs.
    // The second case also shows "Topics" matched without regard to case and a null item read as
    // "". In the third, "wait":1 is reported as a plain "number", since the value is quoted for
    // int fields only.
    struct Case {
        std::string line, want;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"oru.ping"})", R"({"id":1,"jsonrpc":"2.0","result":{"pong":true}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"oru.rec","params":{"Topics":["a",null],"limit":-4}})",
         R"({"id":2,"jsonrpc":"2.0","result":{"limit":-4,"topics":["a",""],"wait":false}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"oru.rec","params":{"topics":["a"],"wait":1}})",
         R"({"error":{"code":-32602,"message":"failed to parse params: json: cannot unmarshal number into field wait of type bool"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"oru.rec"})",
         R"({"error":{"code":-32602,"message":"missing required param 'topics'"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"unknown method 'nope'"},"id":5,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dispatchLine(reg, *client, c.line), c.want) << c.line;
}

// Each request gets its own context, ended when the registry's context ends.
TEST(Protocol, RequestContextsFollowTheRegistryContext) {
    auto client = Client::stdioClient(-1, -1, 1024, {});
    Registry reg;
    auto parent = core::Context::background()->withCancel();
    reg.setContext(parent);
    // Lives outside the handler so the context can be looked at after its request has been
    // answered.
    std::shared_ptr<core::Context> seen;
    reg.method<NoParams>("oru.ctx", [&](Call& call, const NoParams&) -> MethodResult {
        // On the first call `seen` is still null. On the second it keeps the earlier context
        // alive, so a new one cannot reuse that address and the comparison really tells the two
        // apart.
        EXPECT_NE(call.ctx(), seen);
        seen = call.ctx();
        // Makes the state of the context visible in the answer: false before the parent is
        // cancelled, true after.
        return core::Value(call.ctx()->done());
    });
    const std::string line = R"({"method":"oru.ctx","id":1})";
    EXPECT_EQ(dispatchLine(reg, *client, line), R"({"id":1,"ok":true,"result":false,"type":"res","v":1})");
    auto first = seen;
    // Must reach both ways: the context of a request already answered becomes done, and one
    // created afterwards is done from the start, so the second dispatch returns true.
    parent->cancel();
    EXPECT_TRUE(first->done());
    EXPECT_EQ(dispatchLine(reg, *client, line), R"({"id":1,"ok":true,"result":true,"type":"res","v":1})");
}

// Each failure is answered with the code its source gave it, whatever its words.
TEST(Protocol, ErrorCodesComeFromTheFailuresSource) {
    // The process id keeps test runs that share a temp directory out of each other's files.
    const std::string dir = ::testing::TempDir() + "protocol-codes-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string badIndex = dir + "/feedback-state.json";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // LoadIndex() reads it. "{not json" is there to fail the decoding, not the opening.
    std::ofstream(badIndex) << "{not json";
    // Takes the error out of any result type. An unexpected success becomes an error without a
    // sentinel, which maps to IO_ERROR and so fails its case instead of reading an error that is
    // not there.
    auto failure = [](auto r) { return r ? core::Error("succeeded") : r.error(); };
    // A scene query without its sceneId, refused while the command is being built; no tool is run
    // for it.
    auto graph = tools::BuildGraphCommand("/p", "query", core::Map{{"subcommand", core::Value("scene")}});
    tools::ZarnoToolsExecutor echo("/bin/echo");
    // echo prints its argument back, so the program itself succeeds and the failure comes from
    // output that is not JSON.
    auto notJson = echo.Run(core::Context::background(), {"not json"}, true);
    // Must stop the test here, as the table below dereferences the error.
    ASSERT_TRUE(notJson.error);
    struct Case {
        // Real failures are used for most rows, so the test breaks if a lower layer stops
        // attaching its sentinel. The last three rows do the reverse: they copy the wording of
        // known failures without the sentinel and must end as IO_ERROR.
        core::Error err;
        std::string code, message;
    } cases[] = {
        {core::Error::wrap("outer", core::Error("context canceled", core::kCanceled)), "CANCELED", "operation canceled"},
        {errDaemonBusy(), "BUSY", "daemon is busy"},
        {missingParamError("signalId"), "INVALID_PARAMS", "missing required param 'signalId'"},
        {core::Error::wrap("failed to build graph query command", failure(graph)), "INVALID_PARAMS",
         "failed to build graph query command: missing required param 'sceneId' for graph query scene"},
        {failure(signals::ApplyLifecycle(dir + "/signals.jsonl", "sig-x", "acknowledged", "", "")), "NOT_FOUND",
         "signal 'sig-x' not found"},
        {failure(core::runProcess({"zarno-no-such-program"})), "NOT_FOUND",
         "exec: \"zarno-no-such-program\": executable file not found in $PATH"},
        {*notJson.error, "SCHEMA_ERROR", notJson.error->message()},
        {failure(feedback::Builder{}.LoadIndex(badIndex, dir + "/signals.jsonl")), "SCHEMA_ERROR", ""},
        // Words alone decide nothing.
        {core::Error("signal 'a' not found"), "IO_ERROR", "signal 'a' not found"},
        {core::Error("missing required param 'x'"), "IO_ERROR", "missing required param 'x'"},
        {core::Error("Invalid index: failed to parse"), "IO_ERROR", "Invalid index: failed to parse"},
    };
    for (const auto& c : cases) {
        IpcError e = mapErrorToIpc(c.err);
        EXPECT_EQ(e.code, c.code) << c.err.message();
        // An empty expected message means that the text is left open and the code alone is
        // checked, as for the broken index.
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
    }
    std::filesystem::remove_all(dir);
}

// tools::intParam() is more lenient than readParam(): it returns the given default instead of an
// error. A fraction is cut toward zero, so -2.9 gives -2, where an int field of a request refuses
// it.
TEST(Protocol, IntParam) {
    core::Map p{{"i", core::Value(7)},          {"f", core::Value(-2.9)},   {"big", core::Value(1e300)},
                {"s", core::Value("  -12abc")}, {"bad", core::Value("x")}, {"b", core::Value(true)}};
    EXPECT_EQ(tools::intParam(&p, "i", 0), 7);
    EXPECT_EQ(tools::intParam(&p, "f", 0), -2);
    EXPECT_EQ(tools::intParam(&p, "big", 5), 5);  // out of range: the default, never a conversion
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "  -12abc" gives -12. With no number at the start, as in "x", the default is returned.
    EXPECT_EQ(tools::intParam(&p, "s", 0), -12);
    EXPECT_EQ(tools::intParam(&p, "bad", 3), 3);
    // A bool is not read as 0 or 1.
    EXPECT_EQ(tools::intParam(&p, "b", 3), 3);
    // A null map acts like one without the key.
    EXPECT_EQ(tools::intParam(nullptr, "i", 1), 1);
}

TEST(Protocol, CapabilitiesListTheBoundMethodsInOrder) {
    Registry reg = testRegistry();
    // The blanks around "uds" are deliberate: the expected record holds the trimmed name.
    auto caps = encodeJsonValue(capabilities(" uds ", reg.names()));
    // Stops here when nothing was encoded, because the lines below dereference `caps`.
    ASSERT_TRUE(caps);
    // Has to be changed together with the list in topicNames().
    EXPECT_EQ(topicNames().size(), 24u);
    // oru.nan comes last, as bound; a sorted list would put it first.
    EXPECT_NE(caps->find(R"("methods":["oru.ping","oru.rec","oru.nan"])"), std::string::npos) << *caps;
    EXPECT_NE(caps->find(R"("transport":{"configured":"uds","supported":["stdio","uds"]})"), std::string::npos);
    EXPECT_NE(caps->find(R"("protocolVersion":1)"), std::string::npos);
}

}  // namespace
}  // namespace oru::daemon

namespace oru::daemon {
namespace {

// The per-thread cache of the seconds text must never leak into another second.
TEST(Protocol, TimeStampsMatchTheGeneralFormatter) {
    // The order of the entries matters, since the cache remembers the last second used. The first
    // four share a second and reuse the prefix; the fifth moves to the next second, the sixth goes
    // back, and the last returns to ...801 after other times. {-1, 999000000} is one millisecond
    // before the epoch, as the fraction counts forward from the second. The kZeroSec entry lies
    // right above the cache's starting value.
    const core::Time times[] = {
        {1765800000, 0, 0},         {1765800000, 1, 0},         {1765800000, 120000000, 0},
        {1765800000, 999999999, 0}, {1765800001, 500, 0},        {1765800000, 100, 0},
        {0, 0, 0},                  {-1, 999000000, 0},          {core::Time::kZeroSec, 0, 0},
        {4102444799, 123456789, 0}, {1765800001, 500, 0},
    };
    // core::formatRfc3339Nano() serves as the reference for both the prefix and the trimmed
    // fraction; a stale prefix would show up as a wrong second.
    for (const auto& t : times) EXPECT_EQ(formatUtcNano(t), core::formatRfc3339Nano(t)) << t.sec << "." << t.nsec;
}

}  // namespace
}  // namespace oru::daemon
