#include "daemon/binder.h"

#include <exception>

#include "daemon/transport.h"

namespace oru::daemon {

void Registry::add(Method m) {
    std::string name = m.name;
    methods_[name] = std::move(m);
}

const Method* Registry::find(std::string_view name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
}

std::string dispatchLine(const Registry& registry, Client& client, std::string_view line) {
    Envelope env;
    if (auto e = decodeEnvelope(line, env)) return encodeErrorResponse(e->id, e->error);
    const Method* m = registry.find(env.method);
    if (!m) return encodeErrorResponse(env.id, ipcError("METHOD_NOT_FOUND", "unknown method '" + env.method + "'"));
    core::Map record;
    if (m->hasRecord) {
        if (auto e = decodeRecord(env, m->fields, record)) return encodeErrorResponse(env.id, *e);
        if (m->validate)
            if (auto e = m->validate(record)) return encodeErrorResponse(env.id, *e);
    }
    try {
        MethodResult r = m->handle(client, record);
        if (!r) return encodeErrorResponse(env.id, r.error());
        return encodeResponse(env.id, *r);
    } catch (const std::exception& ex) {
        // A handler that throws still answers, once.
        return encodeErrorResponse(env.id, ipcError("IO_ERROR", std::string("internal error: ") + ex.what()));
    }
}

void handleLine(const Registry& registry, Client& client, std::string_view line) {
    client.beginRequest();
    std::string response;
    try {
        response = dispatchLine(registry, client, line);
    } catch (const std::exception& ex) {
        response = encodeErrorResponse(core::Value(), ipcError("IO_ERROR", std::string("internal error: ") + ex.what()));
    }
    client.finishRequest(std::move(response));
}

}  // namespace oru::daemon
