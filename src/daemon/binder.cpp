/*
 * Turns one request line into one response line for its client. handleLine calls beginRequest,
 * gets the text from dispatchLine and passes it to finishRequest. dispatchLine decodes the
 * envelope, finds the method in the Registry and runs it with a fresh Call, turning each failure
 * into an error envelope.
 */
#include "daemon/binder.h"

#include <exception>

#include "daemon/transport.h"

namespace oru::daemon {

namespace {

class DaemonEnvelopes final : public Envelopes {
public:
    std::optional<EnvelopeError> decode(std::string_view line, Envelope& out) const override {
        return decodeEnvelope(line, out);
    }
    std::string result(const core::Value& id, const core::Value& result) const override {
        return encodeResponse(id, result);
    }
    std::string error(const core::Value& id, const IpcError& err) const override {
        return encodeErrorResponse(id, err);
    }
};

IpcError internalError(const std::exception& ex) {
    return ipcError("IO_ERROR", std::string("internal error: ") + ex.what());
}

}  // namespace

const Envelopes& daemonEnvelopes() {
    static const DaemonEnvelopes envelopes;
    return envelopes;
}

// Binding a name again replaces its handler but keeps its first place in order_, so names() lists
// it once.
void Registry::add(Method m) {
    std::string name = m.name;
    if (!methods_.contains(name)) order_.push_back(name);
    methods_[name] = std::move(m);
}

const Method* Registry::find(std::string_view name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
}

// Later calls return the same context. The reference is to a member, so copy the pointer if it
// must outlive the Call.
const std::shared_ptr<core::Context>& Call::ctx() {
    if (!ctx_) ctx_ = registry_.requestContext();
    return ctx_;
}

std::shared_ptr<core::Context> Registry::requestContext() const {
    return (parent_ ? parent_ : core::Context::background())->withCancel();
}

std::string dispatchLine(const Registry& registry, Client& client, std::string_view line) {
    const Envelopes& envelopes = registry.envelopes();
    Envelope env;
    // The id comes from the error, not from `env`, which may be incomplete after a failed decode.
    if (auto e = envelopes.decode(line, env)) return envelopes.error(e->id, e->error);
    const Method* m = registry.find(env.method);
    if (!m) return envelopes.error(env.id, ipcError("METHOD_NOT_FOUND", "unknown method '" + env.method + "'"));
    try {
        Call call(client, registry);
        MethodResult r = m->run(call, env);
        if (!r) return envelopes.error(env.id, r.error());
        return envelopes.result(env.id, *r);
    } catch (const std::exception& ex) {
        // A handler that throws still answers, once.
        return envelopes.error(env.id, internalError(ex));
    }
}

void handleLine(const Registry& registry, Client& client, std::string_view line) {
    client.beginRequest();
    std::string response;
    try {
        response = dispatchLine(registry, client, line);
    } catch (const std::exception& ex) {
        // Reached when something outside dispatchLine's own try block throws, such as decoding; no
        // id is known here, so the answer carries a null one.
        response = registry.envelopes().error(core::Value(), internalError(ex));
    }
    client.finishRequest(std::move(response));
}

}  // namespace oru::daemon
