// Parsed JSON elements as generic values (core::Value).
#include <simdjson.h>

#include "core/json_read.h"
#include "core/value.h"

namespace core::json {

Value toValue(Element e) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
        case T::ARRAY: {
            List items;
            // A copy: value_unsafe() on a temporary result hands out a reference into it.
            const simdjson::dom::array arr = e.get_array().value_unsafe();
            for (Element item : arr) items.push_back(toValue(item));
            return Value(std::move(items));
        }
        case T::OBJECT: {
            Map members;
            // A later duplicate key wins, as for records.
            const simdjson::dom::object obj = e.get_object().value_unsafe();
            for (auto [k, v] : obj) members.insert_or_assign(std::string(k), toValue(v));
            return Value(std::move(members));
        }
        case T::INT64: return Value(e.get_int64().value_unsafe());
        case T::UINT64: return Value(e.get_uint64().value_unsafe());
        case T::DOUBLE: return Value(e.get_double().value_unsafe());
        case T::STRING: return Value(std::string(e.get_string().value_unsafe()));
        case T::BOOL: return Value(e.get_bool().value_unsafe());
        default: return Value();
    }
}

Result<Value> parseValue(std::string_view text) {
    Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return fail(doc.error());
    return toValue(*doc);
}

}  // namespace core::json
