// The daemon's core methods: liveness, status, capabilities, subscriptions,
// cancelling queued work and stopping. Other method families register
// themselves from registerMethods.
#include "daemon/methods_state.h"
#include "daemon/server.h"

namespace oru::daemon {

namespace {

// An empty vector becomes an empty list, so replies carry a list even when no topic is left.
core::Value topicList(const std::vector<std::string>& topics) {
    core::List l;
    for (const auto& t : topics) l.push_back(core::Value(t));
    return core::Value(std::move(l));
}

// "oru.subscribe" and "oru.unsubscribe".
struct SubscribeParams {
    std::vector<std::string> topics;
    std::string mode;  // replace (when empty) | add | remove
    static std::span<const ParamField<SubscribeParams>> fields() {
        static constexpr ParamField<SubscribeParams> f[] = {
            param::strings<&SubscribeParams::topics>("topics", param::Required),
            param::text<&SubscribeParams::mode>("mode")};
        return f;
    }
};

// Without `clearQueue` the request asks for the queued jobs to be left alone.
struct CancelParams {
    bool clearQueue = false;
    static std::span<const ParamField<CancelParams>> fields() {
        static constexpr ParamField<CancelParams> f[] = {param::boolean<&CancelParams::clearQueue>("clearQueue")};
        return f;
    }
};

// Returns nullopt when the params are acceptable. Topics are checked before the mode, so a request
// with both wrong hears about the topics first.
std::optional<IpcError> checkSubscribe(const SubscribeParams& p) {
    auto bad = invalidTopics(p.topics);
    // All the unsupported topics are reported together, in the message and again as a list in the
    // details, so a client can correct them in one go.
    if (!bad.empty())
        return ipcError("INVALID_PARAMS", "unsupported topics: " + renderList(bad),
                        core::Map{{"invalidTopics", topicList(bad)}});
    // Empty passes because the subscribe handler reads it as "replace".
    if (!p.mode.empty() && p.mode != "replace" && p.mode != "add" && p.mode != "remove")
        return ipcError("INVALID_PARAMS", "param 'mode' must be one of replace|add|remove",
                        core::Map{{"param", core::Value("mode")}});
    return std::nullopt;
}

}  // namespace

// Many handlers capture `this` and stay in registry_ after this function returns, so the daemon
// must outlive every call made through the registry.
void Daemon::registerMethods() {
    Registry& bind = registry_;
    bind.setContext(runCtx_);
    bind.method<NoParams>("oru.ping", [](Call&, const NoParams&) -> MethodResult {
        return core::Value(core::Map{{"pong", core::Value(true)}, {"ts", core::Value(nowRfc3339Nano())}});
    });
    bind.method<NoParams>("oru.getStatus",
                          [this](Call&, const NoParams&) -> MethodResult { return state_.StatusSnapshot(); });
    // The names are read from registry_ when the request arrives, not when the handler is bound,
    // so methods bound further down are included.
    bind.method<NoParams>("oru.getCapabilities", [this](Call&, const NoParams&) -> MethodResult {
        return capabilities(state_.ipc(), registry_.names());
    });
    bind.method<SubscribeParams>(
        "oru.subscribe",
        [](Call& call, const SubscribeParams& p) -> MethodResult {
            // The resolved mode is also sent back, so a client that left it out sees "replace" in
            // the reply.
            const std::string mode = p.mode.empty() ? "replace" : p.mode;
            // Each filter call returns the topics in force afterwards, which become the reply. The
            // last branch serves "replace", the one value checkSubscribe admits beyond the two
            // tested here.
            std::vector<std::string> now;
            if (mode == "add") now = call.client.filter().Add(p.topics);
            else if (mode == "remove") now = call.client.filter().Remove(p.topics);
            else now = call.client.filter().Set(p.topics);
            return core::Value(core::Map{{"topics", topicList(now)}, {"mode", core::Value(mode)}});
        },
        checkSubscribe);
    // Gives the same result as "oru.subscribe" with mode "remove", but the reply has no "mode".
    // The handler ignores the mode, though the shared check still refuses an unknown one.
    bind.method<SubscribeParams>(
        "oru.unsubscribe",
        [](Call& call, const SubscribeParams& p) -> MethodResult {
            return core::Value(core::Map{{"topics", topicList(call.client.filter().Remove(p.topics))}});
        },
        checkSubscribe);
    bind.method<NoParams>("oru.getSubscriptions", [](Call& call, const NoParams&) -> MethodResult {
        return core::Value(core::Map{{"topics", topicList(call.client.filter().Current())}});
    });
    // The capabilities list the methods in the order they are bound here.
    methodState_ = std::make_shared<MethodState>();
    registerAnalyzeMethod();  // "oru.analyze"
    bind.method<CancelParams>("oru.cancel", [this](Call&, const CancelParams& p) -> MethodResult {
        // The two results are separate: what was done about the active job, and what was cleared
        // from the queue.
        auto [active, cleared] = queue_->cancel(p.clearQueue);
        return core::Value(core::Map{{"ok", core::Value(true)},
                                     {"canceledActive", core::Value(active)},
                                     {"clearedQueued", core::Value(cleared)}});
    });
    registerSignalMethods();  // signals, index rebuild, "oru.validate"
    registerGraphMethods();   // parser and story graph
    // stopDaemon is called before the reply is built, so it has to return for the client to
    // receive "stopping".
    bind.method<NoParams>("oru.stop", [this](Call&, const NoParams&) -> MethodResult {
        stopDaemon();
        return core::Value(core::Map{{"stopping", core::Value(true)}});
    });

    registerWorkflowMethods();  // run, resume, status
    // Must stay last: state_ is handed the names bound so far, and a method bound after this line
    // would be missing from them.
    state_.setMethods(bind.names());
}

}  // namespace oru::daemon
