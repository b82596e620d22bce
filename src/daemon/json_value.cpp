#include "daemon/json_value.h"

#include <simdjson.h>

#include "core/json_read.h"
#include "core/json_write.h"

namespace oru::daemon {

namespace {

core::Value fromElement(simdjson::dom::element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
    case T::NULL_VALUE: return core::Value();
    case T::BOOL: return core::Value(bool(e.get_bool().value_unsafe()));
    case T::INT64: return core::Value(std::int64_t(e.get_int64().value_unsafe()));
    case T::UINT64: return core::Value(std::uint64_t(e.get_uint64().value_unsafe()));
    case T::DOUBLE: return core::Value(double(e.get_double().value_unsafe()));
    case T::STRING: return core::Value(std::string_view(e.get_string().value_unsafe()));
    case T::ARRAY: {
        core::List l;
        simdjson::dom::array arr;
        if (e.get_array().get(arr) != simdjson::SUCCESS) return core::Value();
        for (auto item : arr) l.push_back(fromElement(item));
        return core::Value(std::move(l));
    }
    case T::OBJECT: {
        core::Map m;
        simdjson::dom::object obj;
        if (e.get_object().get(obj) != simdjson::SUCCESS) return core::Value();
        for (auto field : obj) m[std::string(field.key)] = fromElement(field.value);
        return core::Value(std::move(m));
    }
    }
    return core::Value();
}

}  // namespace

core::Result<core::Value> parseJsonValue(std::string_view text) {
    thread_local core::json::Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return core::fail(doc.error());
    return fromElement(*doc);
}

core::Result<std::string> encodeJsonValue(const core::Value& v) {
    core::JsonWriter w;
    core::WriteValue(w, v);
    if (!w.ok()) return core::fail("json: unsupported value: NaN or infinite number");
    return w.take();
}

}  // namespace oru::daemon
