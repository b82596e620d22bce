// The one place that binds daemon methods. A method names its params record
// (a struct with one field list) and a typed handler:
//
//   struct GetSignalsParams { std::string state; std::int64_t limit = 0; ... };
//   // static std::span<const ParamField<GetSignalsParams>> fields();
//   bind.method<GetSignalsParams>("oru.getSignals", handler);
//
// The binder decodes the params into the struct (keys without regard to case,
// unknown keys ignored, absent and null members left at their zero value),
// reports the first member of the wrong type, then the first required member
// left empty, runs the method's own check, calls the handler with the request's
// Call (client and a per-request cancellation context) and encodes its result.
// Every request line gets exactly one response.
//
// How a request line is framed and enveloped is not the binder's business: it
// reads and writes lines through an Envelopes adapter (the daemon's own
// {"v":1,"type":"req"...} shape by default), so another envelope (JSON-RPC 2.0)
// binds the same methods.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/member_ptr.h"
#include "core/value.h"
#include "daemon/protocol.h"

namespace oru::daemon {

class Client;

using MethodResult = core::Expected<core::Value, IpcError>;

class Registry;

// What a handler gets beside its params: the client that asked, and the
// request's own context, cancelled when the registry's context is (the
// daemon's run context). The context is made on first use, so a method that
// never waits on anything pays nothing for it.
class Call {
public:
    Call(Client& c, const Registry& registry) : client(c), registry_(registry) {}
    Client& client;
    const std::shared_ptr<core::Context>& ctx();

private:
    const Registry& registry_;
    std::shared_ptr<core::Context> ctx_;
};

// ---- params records ----

// One member of a params record: its key, its kind, whether it is required,
// and how a value of that kind is stored into the struct and tested for zero.
template <typename P>
struct ParamField {
    std::string_view key;
    FieldKind kind;
    bool required = false;
    void (*store)(P&, const core::Value&) = nullptr;
    bool (*zero)(const P&) = nullptr;
};

namespace param {

namespace detail {
template <auto M>
using ClassOf = core::MemberClass<M>;
}  // namespace detail

enum Need : bool { Optional = false, Required = true };

// Each kind takes the member it fills and, when that member is inherited, the
// params struct (param::text<&Base::name, Params>("name")).

template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> text(std::string_view key, Need need = Optional) {
    return {key, FieldKind::String, need, [](P& p, const core::Value& v) { p.*M = *v.asString(); },
            [](const P& p) { return (p.*M).empty(); }};
}

template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> boolean(std::string_view key) {
    return {key, FieldKind::Bool, false, [](P& p, const core::Value& v) { p.*M = *v.asBool(); },
            [](const P& p) { return !(p.*M); }};
}

template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> integer(std::string_view key, Need need = Optional) {
    return {key, FieldKind::Int, need, [](P& p, const core::Value& v) { p.*M = *v.asInt(); },
            [](const P& p) { return p.*M == 0; }};
}

template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> strings(std::string_view key, Need need = Optional) {
    return {key, FieldKind::StringList, need,
            [](P& p, const core::Value& v) {
                (p.*M).clear();
                for (const auto& s : *v.asList()) (p.*M).push_back(*s.asString());
            },
            [](const P& p) { return (p.*M).empty(); }};
}

// A JSON object, kept as a generic map (entity data, blackboard writes).
template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> object(std::string_view key, Need need = Optional) {
    return {key, FieldKind::Object, need, [](P& p, const core::Value& v) { p.*M = *v.asMap(); },
            [](const P& p) { return (p.*M).empty(); }};
}

// A JSON array of any values, kept as a generic list (the editor protocol's
// lists of records).
template <auto M, typename P = detail::ClassOf<M>>
constexpr ParamField<P> list(std::string_view key, Need need = Optional) {
    return {key, FieldKind::List, need, [](P& p, const core::Value& v) { p.*M = *v.asList(); },
            [](const P& p) { return (p.*M).empty(); }};
}

}  // namespace param

// A method that takes no params.
struct NoParams {
    static std::span<const ParamField<NoParams>> fields() { return {}; }
};

// Decodes the params map of a request into `out` with `fields` (see above).
template <typename P>
std::optional<IpcError> decodeParams(const core::Map* params, std::span<const ParamField<P>> fields, P& out) {
    if (params) {
        core::Value v;
        for (const auto& f : fields) {
            bool present = false;
            if (auto e = readParam(*params, f.key, f.kind, v, present)) return e;
            if (present) f.store(out, v);
        }
    }
    for (const auto& f : fields)
        if (f.required && f.kind != FieldKind::Bool && f.zero(out)) return missingParam(f.key);
    return std::nullopt;
}

// ---- envelopes ----

// The shape of request and answer lines around the bound methods.
class Envelopes {
public:
    virtual ~Envelopes() = default;
    // Decodes one request line; the error carries the id when it was read.
    virtual std::optional<EnvelopeError> decode(std::string_view line, Envelope& out) const = 0;
    virtual std::string result(const core::Value& id, const core::Value& result) const = 0;
    virtual std::string error(const core::Value& id, const IpcError& err) const = 0;
};
// The daemon's own envelopes ({"v":1,"id":...,"type":"req"|"res",...}).
const Envelopes& daemonEnvelopes();

// ---- the registry ----

struct Method {
    std::string name;
    std::function<MethodResult(Call&, const Envelope&)> run;  // decodes, checks, handles
};

class Registry {
public:
    explicit Registry(const Envelopes& envelopes = daemonEnvelopes()) : envelopes_(&envelopes) {}

    // Binds `name` to `handler`, with an optional check of the decoded params.
    template <typename P>
    void method(std::string name, std::function<MethodResult(Call&, const P&)> handler,
                std::optional<IpcError> (*check)(const P&) = nullptr) {
        add(Method{std::move(name), [handler = std::move(handler), check](Call& call, const Envelope& env) -> MethodResult {
                       P params{};
                       const core::Map* m = env.hasParams ? env.params.asMap() : nullptr;
                       if (auto e = decodeParams<P>(m, P::fields(), params)) return std::unexpected(std::move(*e));
                       if (check)
                           if (auto e = check(params)) return std::unexpected(std::move(*e));
                       return handler(call, params);
                   }});
    }

    const Method* find(std::string_view name) const;
    // The bound method names in the order they were bound.
    const std::vector<std::string>& names() const { return order_; }
    const Envelopes& envelopes() const { return *envelopes_; }
    // The context each request's own context is made from (background when unset).
    void setContext(std::shared_ptr<core::Context> parent) { parent_ = std::move(parent); }
    std::shared_ptr<core::Context> requestContext() const;

private:
    void add(Method m);
    const Envelopes* envelopes_;
    std::map<std::string, Method, std::less<>> methods_;
    std::vector<std::string> order_;
    std::shared_ptr<core::Context> parent_;
};

// Handles one request line of `client` (called on its reader thread).
void handleLine(const Registry& registry, Client& client, std::string_view line);
// The response line for `line` (without sending it); used by handleLine and tests.
std::string dispatchLine(const Registry& registry, Client& client, std::string_view line);

}  // namespace oru::daemon
