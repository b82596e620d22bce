// The one place that binds daemon methods: a method names its request record
// (fields, required keys, its own check) and a typed handler; the binder
// decodes the envelope and the record, runs the checks, calls the handler and
// encodes its result. Every request line gets exactly one response.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "daemon/protocol.h"

namespace oru::daemon {

class Client;

using MethodResult = core::Expected<core::Value, IpcError>;

struct Method {
    std::string name;
    bool hasRecord = false;          // params are decoded into `fields`
    std::vector<FieldSpec> fields;
    std::function<std::optional<IpcError>(const core::Map& record)> validate;  // optional
    std::function<MethodResult(Client& client, const core::Map& record)> handle;
};

class Registry {
public:
    void add(Method m);
    const Method* find(std::string_view name) const;

private:
    std::map<std::string, Method, std::less<>> methods_;
};

// Handles one request line of `client` (called on its reader thread).
void handleLine(const Registry& registry, Client& client, std::string_view line);
// The response line for `line` (without sending it); used by handleLine and tests.
std::string dispatchLine(const Registry& registry, Client& client, std::string_view line);

}  // namespace oru::daemon
