// Parsed JSON elements as generic values (core::Value). The one JSON-to-value
// reader of the product: protocol lines, tool output, events and entity data.
#include <simdjson.h>

#include "core/json_read.h"
#include "core/value.h"

namespace core::json {

Value toValue(Element e) {
    using T = simdjson::dom::element_type;
    // The get(out) forms copy the handle out of simdjson's result objects, so
    // nothing refers into a temporary.
    switch (e.type()) {
        case T::ARRAY: {
            simdjson::dom::array arr;
            if (e.get(arr)) return Value();
            List items;
            items.reserve(arr.size());
            for (Element item : arr) items.push_back(toValue(item));
            return Value(std::move(items));
        }
        case T::OBJECT: {
            simdjson::dom::object obj;
            if (e.get(obj)) return Value();
            Map members;
            // A later duplicate key wins, as for records.
            for (simdjson::dom::key_value_pair field : obj)
                members.insert_or_assign(std::string(field.key), toValue(field.value));
            return Value(std::move(members));
        }
        case T::INT64: {
            std::int64_t i = 0;
            if (e.get(i)) return Value();
            return Value(i);
        }
        case T::UINT64: {
            std::uint64_t u = 0;
            if (e.get(u)) return Value();
            return Value(u);
        }
        case T::DOUBLE: {
            double d = 0;
            if (e.get(d)) return Value();
            return Value(d);
        }
        case T::STRING: {
            std::string_view s;
            if (e.get(s)) return Value();
            return Value(s);
        }
        case T::BOOL: {
            bool b = false;
            if (e.get(b)) return Value();
            return Value(b);
        }
        default: return Value();
    }
}

Result<Value> parseValue(std::string_view text) {
    // One parser per thread: protocol lines and tool answers are parsed often.
    // Its buffers are given back after a large document so an idle thread does
    // not keep them.
    thread_local Parser parser;
    auto doc = parser.parse(text);
    if (!doc) return fail(doc.error());
    Value v = toValue(*doc);
    if (text.size() > (std::size_t{1} << 20)) parser.release();
    return v;
}

}  // namespace core::json
