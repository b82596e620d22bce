// The daemon's core methods: liveness, status, capabilities, subscriptions,
// cancelling queued work and stopping. Other method families register
// themselves from registerMethods.
#include "daemon/methods_state.h"
#include "daemon/server.h"

namespace oru::daemon {

namespace {

std::vector<std::string> stringsOf(const core::Map& record, std::string_view key) {
    std::vector<std::string> out;
    auto it = record.find(key);
    if (it == record.end()) return out;
    if (const core::List* l = it->second.asList())
        for (const auto& v : *l)
            if (const std::string* s = v.asString()) out.push_back(*s);
    return out;
}

core::Value topicList(const std::vector<std::string>& topics) {
    core::List l;
    for (const auto& t : topics) l.push_back(core::Value(t));
    return core::Value(std::move(l));
}

const std::vector<FieldSpec> kSubscribeFields = {{"topics", FieldKind::StringList, true}, {"mode", FieldKind::String}};
const std::vector<FieldSpec> kCancelFields = {{"clearQueue", FieldKind::Bool}};

std::optional<IpcError> validateSubscribe(const core::Map& record) {
    auto bad = invalidTopics(stringsOf(record, "topics"));
    if (!bad.empty())
        return ipcError("INVALID_PARAMS", "unsupported topics: " + renderList(bad),
                        core::Map{{"invalidTopics", topicList(bad)}});
    const std::string* mode = record.at("mode").asString();
    if (mode && !mode->empty() && *mode != "replace" && *mode != "add" && *mode != "remove")
        return ipcError("INVALID_PARAMS", "param 'mode' must be one of replace|add|remove",
                        core::Map{{"param", core::Value("mode")}});
    return std::nullopt;
}

}  // namespace

void Daemon::registerMethods() {
    registry_.add(Method{"oru.ping", false, {}, nullptr, [](Client&, const core::Map&) -> MethodResult {
                             return core::Value(core::Map{{"pong", core::Value(true)},
                                                          {"ts", core::Value(nowRfc3339Nano())}});
                         }});
    registry_.add(Method{"oru.getStatus", false, {}, nullptr, [this](Client&, const core::Map&) -> MethodResult {
                             return state_.StatusSnapshot();
                         }});
    registry_.add(Method{"oru.getCapabilities", false, {}, nullptr,
                         [this](Client&, const core::Map&) -> MethodResult { return capabilities(state_.ipc()); }});
    registry_.add(Method{"oru.subscribe", true, kSubscribeFields, validateSubscribe,
                         [](Client& c, const core::Map& record) -> MethodResult {
                             std::string mode = *record.at("mode").asString();
                             if (mode.empty()) mode = "replace";
                             auto topics = stringsOf(record, "topics");
                             std::vector<std::string> now;
                             if (mode == "add") now = c.filter().Add(topics);
                             else if (mode == "remove") now = c.filter().Remove(topics);
                             else now = c.filter().Set(topics);
                             return core::Value(core::Map{{"topics", topicList(now)}, {"mode", core::Value(mode)}});
                         }});
    registry_.add(Method{"oru.unsubscribe", true, kSubscribeFields, validateSubscribe,
                         [](Client& c, const core::Map& record) -> MethodResult {
                             auto now = c.filter().Remove(stringsOf(record, "topics"));
                             return core::Value(core::Map{{"topics", topicList(now)}});
                         }});
    registry_.add(Method{"oru.getSubscriptions", false, {}, nullptr, [](Client& c, const core::Map&) -> MethodResult {
                             return core::Value(core::Map{{"topics", topicList(c.filter().Current())}});
                         }});
    registry_.add(Method{"oru.cancel", true, kCancelFields, nullptr,
                         [this](Client&, const core::Map& record) -> MethodResult {
                             auto [active, cleared] = queue_->cancel(*record.at("clearQueue").asBool());
                             return core::Value(core::Map{{"ok", core::Value(true)},
                                                          {"canceledActive", core::Value(active)},
                                                          {"clearedQueued", core::Value(cleared)}});
                         }});
    registry_.add(Method{"oru.stop", false, {}, nullptr, [this](Client&, const core::Map&) -> MethodResult {
                             stopDaemon();
                             return core::Value(core::Map{{"stopping", core::Value(true)}});
                         }});

    methodState_ = std::make_shared<MethodState>();
    registerWorkflowMethods();  // "oru.analyze" and the workflow methods
    registerSignalMethods();    // "oru.validate", signals, index rebuild
    registerGraphMethods();     // parser and story graph
}

}  // namespace oru::daemon
